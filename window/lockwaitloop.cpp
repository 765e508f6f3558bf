#include "window/lockwaitloop.h"

#include "data/database.h"
#include "data/lockwait.h"
#include "view/dialogs.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWidget>

namespace morvane::window {

namespace {

// A key that only edits the text box it goes to, or moves the focus: nothing a handler hears.
bool onlyEdits(QObject *target, const QKeyEvent *key)
{
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Escape)
        return false;
    if (const auto *plain = qobject_cast<QPlainTextEdit *>(target))
        return !plain->isReadOnly();
    if (const auto *line = qobject_cast<QLineEdit *>(target))
        return !line->isReadOnly();
    return false;
}

} // namespace

LockWaitLoop::LockWaitLoop(view::Dialogs &dialogs, QObject *parent)
    : QObject(parent)
    , m_dialogs(dialogs)
{
    data::LockWait::setSlice(
        [this](int milliseconds, int waitedMs) { slice(milliseconds, waitedMs); });
}

LockWaitLoop::~LockWaitLoop()
{
    data::LockWait::setSlice({});
}

bool LockWaitLoop::eventFilter(QObject *target, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        if (onlyEdits(target, static_cast<QKeyEvent *>(event)))
            return false;
        break;
    case QEvent::ShortcutOverride:
        return false; // asked before a key press, which is what is kept
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
        break;
    case QEvent::Close: {
        // Closing stores what was typed: it comes once the wait is over.
        auto *window = qobject_cast<QWidget *>(target);
        if (!window || !window->isWindow())
            return false;
        event->ignore();
        m_toClose.push_back(window);
        return true;
    }
    default:
        return false;
    }
    m_kept.push_back(Kept{target, std::unique_ptr<QEvent>(event->clone())});
    return true;
}

void LockWaitLoop::slice(int milliseconds, int waitedMs)
{
    if (waitedMs < m_lastWaitedMs)
        m_told = false; // a wait of its own
    m_lastWaitedMs = waitedMs;
    if (!m_told && waitedMs >= noticeAfterMs) {
        m_told = true;
        const QString notice = QStringLiteral("Morvane.mdb est verrouillé par un autre programme : "
                                              "Morvane attend qu'il le libère, %1 secondes au "
                                              "plus, pour lire ou écrire dans le fichier. Vous "
                                              "pouvez continuer à taper ; vos clics suivront.")
                                   .arg(data::busyTimeoutMs / 1000);
        m_dialogs.notify(notice);
        // Once the handler is over the wait is too, whether the lock was let go or not: what
        // failed then says so in its own words.
        afterWait(this, [this, notice] {
            m_told = false;
            m_dialogs.withdraw(notice);
        });
    }
    qApp->installEventFilter(this);
    {
        // Sockets wait too: a request read now would use the connection that waits.
        QEventLoop loop;
        QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeSocketNotifiers);
    }
    qApp->removeEventFilter(this);
    deliverKept();
}

void LockWaitLoop::deliverKept()
{
    // Posted, they come after the wait: a slice that follows keeps them again, in order.
    std::vector<Kept> kept = std::move(m_kept);
    m_kept.clear();
    for (Kept &each : kept) {
        if (each.target)
            QCoreApplication::postEvent(each.target, each.event.release());
    }
    for (const QPointer<QWidget> &window : std::as_const(m_toClose))
        afterWait(window, [window] {
            if (window)
                window->close();
        });
    m_toClose.clear();
}

void afterWait(QObject *context, const std::function<void()> &work)
{
    // Tried again a slice later, not at once: a slice's event loop would spin on it.
    QTimer::singleShot(data::LockWait::active() ? data::LockWait::sliceMs : 0,
                       context,
                       [context, work] {
                           if (data::LockWait::active())
                               afterWait(context, work);
                           else
                               work();
                       });
}

} // namespace morvane::window
