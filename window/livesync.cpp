#include "window/livesync.h"

#include "contacts/contactdirectory.h"
#include "data/dataerror.h"
#include "data/schema.h"
#include "data/syncshared.h"
#include "data/textmerge.h"
#include "view/logging.h"
#include "weekly/weeklymemobook.h"
#include "window/notifier.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace morvane {

namespace {

// A store before the pass waits for another program's lock no longer than this in all.
constexpr int storeTries = 20;
constexpr int storePauseMs = 100;
constexpr int processLookMs = 500;

QString keepBoth(const QString &, const QString &typed, const QString &file)
{
    return data::mergeTexts(typed, file);
}

} // namespace

PassPartner::PassPartner(const Controls &controls,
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
                if (attempt == storeTries)
                    return QStringLiteral("les modifications %1 n'ont pas pu être enregistrées "
                                          "dans Morvane.mdb avant la synchronisation : %2")
                        .arg(what, error.message());
                QThread::msleep(storePauseMs);
            }
        }
    }
    for (data::DataSource *source : {m_controls.data1, m_controls.data2, m_controls.data3})
        source->holdStores();
    return {};
}

void PassPartner::end()
{
    const auto reread = [](data::DataSource *source, const data::DataSource::Resolve &resolve) {
        try {
            return source->rereadAfterChangeElsewhere(resolve);
        } catch (const data::DataError &error) {
            data::traceDropped(lcWindow(), "reading the file again after a pass", error);
            return true;
        }
    };
    if (!reread(m_controls.data1, keepBoth)) {
        // The memo pad's record gone: one is begun, as at the opening, to keep what is typed.
        try {
            m_controls.data1->addNew();
        } catch (const data::DataError &error) {
            data::traceDropped(lcWindow(), "memo pad begun after a pass", error);
        }
    }
    if (!reread(m_controls.data2, keepBoth)) {
        try {
            m_weekly.memoDeletedElsewhere();
        } catch (const data::DataError &error) {
            data::traceDropped(lcWindow(), "memo book after a pass", error);
        }
    }
    // A person changed on both sides stays as typed, and the version the pass brought comes
    // beside it as a copy named "(conflit)", as the sync itself keeps a conflict.
    bool conflict = false;
    const bool personGone
        = !reread(m_controls.data3,
                  [&conflict](const QString &, const QString &typed, const QString &) {
                      conflict = true;
                      return typed;
                  });
    if (conflict) {
        try {
            QVector<QPair<QString, QVariant>> copy;
            for (const char *field : schema::personFields) {
                const QString name = QString::fromUtf8(field);
                QVariant value = m_controls.data3->value(name);
                if (name == QLatin1String(schema::personFields[0]))
                    value = value.toString() + QStringLiteral(" (conflit)");
                copy.push_back({name, value});
            }
            m_controls.data3->storeCopy(copy);
        } catch (const data::DataError &error) {
            data::traceDropped(lcWindow(), "conflict copy after a pass", error);
        }
    }
    // The name list exists once the form is whole; before that, activation fills it.
    if (m_controls.choixNom) {
        try {
            m_contacts.personsChangedElsewhere(personGone);
        } catch (const data::DataError &error) {
            data::traceDropped(lcWindow(), "name list after a pass", error);
        }
    }
    for (data::DataSource *source : {m_controls.data1, m_controls.data2, m_controls.data3})
        source->releaseStores();
}

LiveSync::LiveSync(PassPartner &partner, QObject *parent)
    : QObject(parent)
    , m_partner(partner)
{}

LiveSync::~LiveSync()
{
    for (const Pass &pass : std::as_const(m_passes)) {
        if (pass.processDescriptor >= 0)
            ::close(pass.processDescriptor);
    }
}

QByteArray LiveSync::begin(const QList<QByteArray> &arguments)
{
    bool valid = false;
    const qint64 pid = arguments.size() == 1 ? arguments.at(0).toLongLong(&valid) : 0;
    if (!valid || pid <= 0 || ::kill(pid_t(pid), 0) != 0)
        return {};
    if (m_passes.contains(pid))
        return QByteArrayLiteral("ready");
    if (m_passes.isEmpty()) {
        const QString refusal = m_partner.begin();
        if (!refusal.isEmpty())
            return "refused " + refusal.toUtf8().replace('\n', ' ');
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
            if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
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
    const QByteArray cause = arguments.at(2) == "-" ? QByteArray() : arguments.at(2);
    const QString message = arguments.at(3) == "-"
                                ? QString()
                                : QString::fromUtf8(QByteArray::fromBase64(arguments.at(3)));
    if (!m_passes.contains(pid))
        return {};
    finish(pid);
    Q_EMIT passEnded(succeeded, cause, message);
    return QByteArrayLiteral("ok");
}

void LiveSync::finish(qint64 pid)
{
    const auto found = m_passes.find(pid);
    if (found == m_passes.end())
        return;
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
        || !data::syncshared::accountSyncs(QDir::current().filePath(QStringLiteral("Morvane.mdb"))))
        return;
    // The installed pair lies side by side; elsewhere the one on the PATH.
    QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/morvane-db");
    if (!QFileInfo(program).isExecutable())
        program = QStandardPaths::findExecutable(QStringLiteral("morvane-db"));
    if (program.isEmpty()) {
        m_notifier.passFailed("other",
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
        m_notifier.passFailed("other",
                              QStringLiteral("morvane-db n'a pas pu être lancé : %1")
                                  .arg(process->errorString()));
        process->deleteLater();
    });
    m_running = true;
    process->start(program, {QStringLiteral("sync"), QDir::currentPath()});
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
    m_notifier.passFailed(data::syncshared::failureCause(message), message);
}

void OwnPass::otherPassEnded(bool succeeded, const QByteArray &cause, const QString &message)
{
    if (m_running)
        return; // its end is told when the process ends
    if (succeeded)
        m_notifier.passSucceeded();
    else
        m_notifier.passFailed(cause, message);
}

} // namespace morvane
