/*
 * Writes each failed pass to standard error, but shows the user one message per cause until a pass
 * succeeds. passFailed() sends that message over the session bus without waiting, and hands it to
 * fallBack() when the bus is not connected or the reply is an error. The set of causes already
 * told links passFailed() to passSucceeded(), which empties it.
 */
#include "window/notifier.h"

#include "view/dialogs.h"
#include "view/logging.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <cstdio>

namespace morvane::window {

namespace {

const QString summary = QStringLiteral("Morvane : la synchronisation a échoué");

} // namespace

Notifier::Notifier(view::Dialogs &dialogs, QObject *parent)
    : QObject(parent)
    , m_dialogs(dialogs)
{}

void Notifier::passSucceeded()
{
    m_told.clear();
}

void Notifier::passFailed(peers::syncshared::FailureCause cause, const QString &message)
{
    std::fprintf(stderr, "morvane : synchronisation : %s\n", qPrintable(message));
    std::fflush(stderr);
    if (m_told.contains(cause))
        return;
    // Marked before the outcome is known: a refused notification falls back once, and the next
    // failure of the same cause tries neither way again.
    m_told.insert(cause);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        fallBack(message);
        return;
    }
    QDBusMessage call
        = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                         QStringLiteral("/org/freedesktop/Notifications"),
                                         QStringLiteral("org.freedesktop.Notifications"),
                                         QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("morvane"));
    // The urgency hint has to travel as a D-Bus byte, hence uchar; a plain int would be sent as
    // another type.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(1)));
    call << QStringLiteral("Morvane") << uint(0) << QStringLiteral("morvane") << summary << message
         << QStringList() << hints << int(-1);
    // Asked without waiting: a slow notification service never holds the window back.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    // The message is captured by value, because the reply comes after passFailed() has returned.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, message] {
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError()) {
            qCWarning(view::lcWindow(),
                      "notification refused: %s",
                      qPrintable(reply.error().message()));
            fallBack(message);
        }
        watcher->deleteLater();
    });
}

void Notifier::fallBack(const QString &text)
{
    m_dialogs.notify(summary + QStringLiteral(" :\n") + text);
}

} // namespace morvane::window
