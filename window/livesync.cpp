#include "window/livesync.h"

#include "contacts/contactdirectory.h"
#include "data/dataerror.h"
#include "data/lockwait.h"
#include "data/schema.h"
#include "peers/syncshared.h"
#include "peers/textmerge.h"
#include "view/logging.h"
#include "weekly/weeklymemobook.h"
#include "window/notifier.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace morvane::window {

namespace {

// A store before the pass waits for another program's lock no longer than this in all.
constexpr int storeTries = 20;
constexpr int storePauseMs = 100;
constexpr int processLookMs = 500;

// A memo typed into while the pass changed it keeps both texts; one the pass emptied (deleted
// on the server) keeps the typing alone, as a change wins over a deletion.
QString keepBoth(const QString &, const QString &typed, const QString &file)
{
    return file.isEmpty() ? typed : peers::mergeTexts(typed, file);
}

// False where the source's record is gone from the file; a failure to read is traced and
// taken as the record still there, shown as it was.
bool rereadAfterPass(data::DataSource *source, const data::DataSource::Resolve &resolve)
{
    try {
        return source->rereadAfterChangeElsewhere(resolve);
    } catch (const data::DataError &error) {
        data::traceDropped(view::lcWindow(), "reading the file again after a pass", error);
        return true;
    }
}

// "Ana (conflit 2)" is a copy of "Ana": copies of a copy are named after the person, as the
// sync names them.
QString plainName(QString name)
{
    static const QRegularExpression mark(QStringLiteral(" \\(conflit(?: \\d+)?\\)$"));
    for (QRegularExpressionMatch found = mark.match(name); found.hasMatch();
         found = mark.match(name))
        name.chop(found.capturedLength());
    return name;
}

QString withoutFinalStop(QString text)
{
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

} // namespace

PassPartner::PassPartner(const view::Controls &controls,
                         weekly::WeeklyMemoBook &weekly,
                         contacts::ContactDirectory &contacts)
    : m_controls(controls)
    , m_weekly(weekly)
    , m_contacts(contacts)
{}

QString PassPartner::begin()
{
    const std::pair<data::DataSource *, QString> sources[] = {
        {m_controls.data1, QStringLiteral("du bloc-notes")},
        {m_controls.data2, QStringLiteral("du mémo de la semaine")},
        {m_controls.data3, QStringLiteral("de la fiche du répertoire")},
    };
    for (const auto &[source, what] : sources) {
        for (int attempt = 1;; ++attempt) {
            try {
                source->storeInPlace();
                break;
            } catch (const data::DataError &error) {
                // The command ends its sentence itself.
                if (attempt == storeTries)
                    return QStringLiteral("les modifications %1 n'ont pas pu être enregistrées "
                                          "dans Morvane.mdb avant la synchronisation : %2")
                        .arg(what, withoutFinalStop(error.message()));
                data::LockWait::pause(storePauseMs);
            }
        }
    }
    // What is typed during the pass is stored as always; a record the pass changed meanwhile
    // is read again first, as at its end.
    for (data::DataSource *source : {m_controls.data1, m_controls.data2, m_controls.data3})
        source->watchChangesElsewhere([this, source] {
            follow(source);
            try {
                source->storeInPlace();
            } catch (const data::DataError &error) {
                data::traceDropped(view::lcWindow(), "storing after reading a record again", error);
            }
        });
    return {};
}

void PassPartner::end()
{
    for (data::DataSource *source : {m_controls.data1, m_controls.data2, m_controls.data3}) {
        source->watchChangesElsewhere({});
        follow(source);
    }
}

void PassPartner::follow(data::DataSource *source)
{
    if (source == m_controls.data1) {
        if (!rereadAfterPass(source, keepBoth)) {
            // The memo pad's record gone: one is begun, as at the opening, to keep what is
            // typed.
            try {
                source->addNew();
            } catch (const data::DataError &error) {
                data::traceDropped(view::lcWindow(), "memo pad begun after a pass", error);
            }
        }
    } else if (source == m_controls.data2) {
        followMemoBook(source);
    } else {
        followPersons(source);
    }
}

void PassPartner::followMemoBook(data::DataSource *source)
{
    if (rereadAfterPass(source, keepBoth))
        return;
    try {
        m_weekly.memoDeletedElsewhere();
    } catch (const data::DataError &error) {
        data::traceDropped(view::lcWindow(), "memo book after a pass", error);
    }
}

void PassPartner::followPersons(data::DataSource *source)
{
    // A person changed on both sides stays as typed, and the version the pass brought comes
    // beside it as a copy named "(conflit)", as the sync itself keeps a conflict.
    bool conflict = false;
    const bool personGone
        = !rereadAfterPass(source,
                           [&conflict](const QString &, const QString &typed, const QString &) {
                               conflict = true;
                               return typed;
                           });
    if (conflict)
        storeConflictCopy();
    // The name list exists once the form is whole; before that, activation fills it.
    if (QComboBox *list = m_controls.choixNom)
        refillNameList(list, personGone);
}

void PassPartner::refillNameList(QComboBox *list, bool personGone)
{
    // Filled again with the persons as they now are, the list keeps what it showed, so that it
    // opens at the person shown.
    const QString edited = list->currentText();
    const QString picked = list->currentIndex() >= 0 ? list->itemText(list->currentIndex())
                                                     : QString();
    try {
        m_contacts.personsChangedElsewhere(personGone);
    } catch (const data::DataError &error) {
        data::traceDropped(view::lcWindow(), "name list after a pass", error);
    }
    if (personGone)
        return;
    const QSignalBlocker quiet(list);
    if (list->currentIndex() < 0 && !picked.isEmpty())
        list->setCurrentIndex(list->findText(picked, Qt::MatchExactly));
    if (list->isEditable() && list->currentText() != edited)
        list->setEditText(edited);
}

void PassPartner::storeConflictCopy()
{
    data::DataSource *persons = m_controls.data3;
    try {
        const QString nameField = QString::fromUtf8(data::schema::personFields[0]);
        QVector<QPair<QString, QVariant>> copy;
        for (const char *field : data::schema::personFields) {
            const QString name = QString::fromUtf8(field);
            copy.push_back({name, persons->value(name)});
        }
        // Numbered as the sync numbers its own: a second conflict of the same person is
        // "(conflit 2)".
        const QString plain = plainName(persons->value(nameField).toString());
        QString name = plain + QStringLiteral(" (conflit)");
        for (int n = 2; persons->holdsOrderValue(name); ++n)
            name = plain + QStringLiteral(" (conflit %1)").arg(n);
        copy.first().second = name;
        persons->storeCopy(copy);
    } catch (const data::DataError &error) {
        data::traceDropped(view::lcWindow(), "conflict copy after a pass", error);
    }
}

LiveSync::LiveSync(PassPartner &partner, QObject *parent)
    : QObject(parent)
    , m_partner(partner)
{}

// The watchers are children of this object and go with it, but a pidfd is a bare descriptor that
// must be closed by hand. The partner's end() is not called here.
LiveSync::~LiveSync()
{
    for (const Pass &pass : std::as_const(m_passes)) {
        if (pass.processDescriptor >= 0)
            ::close(pass.processDescriptor);
    }
}

QByteArray LiveSync::begin(const QList<QByteArray> &arguments, const RequestPeer &peer)
{
    bool valid = false;
    const qint64 pid = arguments.size() == 1 ? arguments.at(0).toLongLong(&valid) : 0;
    if (!valid || pid <= 0 || ::kill(pid_t(pid), 0) != 0)
        return {};
    if (!isPassCommand(peer, pid))
        return QByteArrayLiteral("refused seul morvane-db, lancé par l'utilisateur de la fenêtre, "
                                 "peut synchroniser le fichier avec elle");
    if (m_passes.contains(pid))
        return QByteArrayLiteral("ready");
    if (m_passes.isEmpty()) {
        const QString refusal = m_partner.begin();
        if (!refusal.isEmpty()) {
            // Refused, the pass ends at once: the user hears of it as of any failed pass, since
            // a timer's passes would otherwise stop without a word.
            Q_EMIT passEnded(false, peers::syncshared::FailureCause::Store, refusal);
            return "refused " + refusal.toUtf8().replace('\n', ' ');
        }
    }
    // The command's end, however it comes: a pidfd is readable once the process has ended;
    // where the kernel has none, the process is looked for now and then.
    const int descriptor = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    Pass pass{descriptor, nullptr};
    if (descriptor >= 0) {
        auto *notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, pid] { finish(pid); });
        pass.watcher = notifier;
    } else {
        auto *timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, pid] {
            // Not while a statement waits for a lock: the next look comes after it.
            if (!data::LockWait::active() && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
                finish(pid);
        });
        timer->start(processLookMs);
        pass.watcher = timer;
    }
    m_passes.insert(pid, pass);
    return QByteArrayLiteral("ready");
}

QByteArray LiveSync::end(const QList<QByteArray> &arguments)
{
    if (arguments.size() != 4)
        return {};
    const qint64 pid = arguments.at(0).toLongLong();
    const bool succeeded = arguments.at(1) == "ok";
    const peers::syncshared::FailureCause cause = peers::syncshared::causeOfWord(arguments.at(2));
    const QString message = arguments.at(3) == "-"
                                ? QString()
                                : QString::fromUtf8(QByteArray::fromBase64(arguments.at(3)));
    if (!m_passes.contains(pid))
        return {};
    finish(pid);
    Q_EMIT passEnded(succeeded, cause, message);
    return QByteArrayLiteral("ok");
}

bool LiveSync::isPassCommand(const RequestPeer &peer, qint64 pid)
{
    // The kernel's word on who connected: this user, and the process the request names, so
    // that no process can make another's life or death the end of a pass.
    if (!peer.known || peer.uid != uint(::getuid()) || peer.pid != pid)
        return false;
    // And a morvane-db, the only program that writes the file with the window. Any program of
    // the user could run one, so this keeps out mistakes rather than the user's own programs;
    // what a pass may do to the window (have it store and read the file again) harms nothing.
    char target[4096];
    const QByteArray link = "/proc/" + QByteArray::number(pid) + "/exe";
    const ssize_t size = ::readlink(link.constData(), target, sizeof(target) - 1);
    if (size <= 0)
        return false;
    QByteArray program(target, size);
    // A program replaced on disk since it started (an upgrade) reads so.
    if (program.endsWith(" (deleted)"))
        program.chop(10);
    return program.mid(program.lastIndexOf('/') + 1) == "morvane-db";
}

// Safe to call twice for one process: the second call finds no entry. With passes 100 and 200
// open, finishing 100 leaves the stores held, and finishing 200 calls the partner's end().
void LiveSync::finish(qint64 pid)
{
    const auto found = m_passes.find(pid);
    if (found == m_passes.end())
        return;
    // Deletion is deferred because this may be running inside the watcher's own signal. The
    // notifier therefore has to be disabled at once, before its descriptor is closed.
    found->watcher->deleteLater();
    if (auto *notifier = qobject_cast<QSocketNotifier *>(found->watcher))
        notifier->setEnabled(false);
    if (found->processDescriptor >= 0)
        ::close(found->processDescriptor);
    m_passes.erase(found);
    if (m_passes.isEmpty())
        m_partner.end();
}

OwnPass::OwnPass(LiveSync &liveSync, Notifier &notifier, QObject *parent)
    : QObject(parent)
    , m_notifier(notifier)
{
    connect(&liveSync, &LiveSync::passEnded, this, &OwnPass::otherPassEnded);
}

void OwnPass::start()
{
    // The saved account syncs only the file it was set up for, never whatever file a window
    // is opened on.
    if (m_running
        || !peers::syncshared::accountSyncs(
            QDir::current().filePath(QStringLiteral("Morvane.mdb"))))
        return;
    // The installed pair lies side by side; elsewhere the one on the PATH.
    QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/morvane-db");
    if (!QFileInfo(program).isExecutable())
        program = QStandardPaths::findExecutable(QStringLiteral("morvane-db"));
    if (program.isEmpty()) {
        m_notifier.passFailed(peers::syncshared::FailureCause::Other,
                              QStringLiteral("morvane-db est introuvable : la fenêtre ne peut pas "
                                             "synchroniser le fichier."));
        return;
    }
    auto *process = new QProcess(this);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardInputFile(QProcess::nullDevice());
    connect(process,
            &QProcess::finished,
            this,
            [this, process](int exitCode, QProcess::ExitStatus status) {
                finished(exitCode, status == QProcess::CrashExit, process->readAllStandardError());
                process->deleteLater();
            });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        m_running = false;
        if (m_causeDescriptor >= 0) {
            ::close(m_causeDescriptor);
            m_causeDescriptor = -1;
        }
        m_notifier.passFailed(peers::syncshared::FailureCause::Other,
                              QStringLiteral("morvane-db n'a pas pu être lancé : %1")
                                  .arg(process->errorString()));
        process->deleteLater();
    });
    // A pipe for the cause of a failure, its writing end left open only in the command.
    int cause[2];
    int writing = -1;
    if (::pipe2(cause, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_causeDescriptor = cause[0];
        writing = cause[1];
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(peers::syncshared::failureDescriptorVariable),
                           QString::number(writing));
        process->setProcessEnvironment(environment);
        process->setChildProcessModifier([writing] { ::fcntl(writing, F_SETFD, 0); });
    }
    m_running = true;
    process->start(program, {QStringLiteral("sync"), QDir::currentPath()});
    if (writing >= 0)
        ::close(writing);
}

void OwnPass::finished(int exitCode, bool crashed, const QByteArray &errors)
{
    m_running = false;
    if (exitCode == 0 && !crashed) {
        m_notifier.passSucceeded();
        return;
    }
    // The command's own first words, without its name: what the timer would have printed.
    const QString prefix = QStringLiteral("morvane-db sync : ");
    QString message;
    for (const QString &line : QString::fromUtf8(errors).split(QLatin1Char('\n'))) {
        if (line.startsWith(prefix)) {
            message = line.mid(prefix.size()).trimmed();
            break;
        }
    }
    if (message.isEmpty())
        message = crashed ? QStringLiteral("morvane-db s'est arrêté en cours de synchronisation")
                          : QString::fromUtf8(errors).trimmed();
    m_notifier.passFailed(readCause(), message);
}

peers::syncshared::FailureCause OwnPass::readCause()
{
    if (m_causeDescriptor < 0)
        return peers::syncshared::FailureCause::Other;
    // The command has ended: what it wrote is all there, and the read ends at once.
    char word[64];
    const ssize_t size = ::read(m_causeDescriptor, word, sizeof(word));
    ::close(m_causeDescriptor);
    m_causeDescriptor = -1;
    if (size <= 0)
        return peers::syncshared::FailureCause::Other;
    return peers::syncshared::causeOfWord(QByteArrayView(word, size).trimmed());
}

void OwnPass::otherPassEnded(bool succeeded,
                             peers::syncshared::FailureCause cause,
                             const QString &message)
{
    if (m_running)
        return; // its end is told when the process ends
    if (succeeded)
        m_notifier.passSucceeded();
    else
        m_notifier.passFailed(cause, message);
}

} // namespace morvane::window
