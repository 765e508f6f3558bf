#include "window/livesync.h"

#include "contacts/contactdirectory.h"
#include "data/dataerror.h"
#include "data/schema.h"
#include "data/textmerge.h"
#include "sync/accountpath.h"
#include "sync/failurecause.h"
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

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace morvane {

namespace {

// A store before the pass waits for another program's lock no longer than this in all.
constexpr int storeTries = 20;
constexpr int storePauseMs = 100;
constexpr qsizetype longestLine = 8192;

void sendLine(int descriptor, const QByteArray &line)
{
    qsizetype at = 0;
    while (at < line.size()) {
        const ssize_t sent = ::send(descriptor,
                                    line.constData() + at,
                                    std::size_t(line.size() - at),
                                    MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return;
        at += sent;
    }
}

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
    for (auto it = m_passes.begin(); it != m_passes.end(); ++it)
        ::close(it.key());
}

void LiveSync::take(int descriptor)
{
    if (m_passes.isEmpty()) {
        const QString refusal = m_partner.begin();
        if (!refusal.isEmpty()) {
            sendLine(descriptor, "refused " + refusal.toUtf8().replace('\n', ' ') + '\n');
            ::close(descriptor);
            return;
        }
    }
    auto *notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    m_passes.insert(descriptor, {notifier, {}});
    connect(notifier, &QSocketNotifier::activated, this, [this, descriptor] {
        readFrom(descriptor);
    });
    sendLine(descriptor, QByteArrayLiteral("ready\n"));
}

void LiveSync::readFrom(int descriptor)
{
    const auto found = m_passes.find(descriptor);
    if (found == m_passes.end())
        return;
    char buffer[1024];
    for (;;) {
        const ssize_t got = ::recv(descriptor, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (got <= 0) {
            // The command ended without a word: its pass is over all the same.
            finish(descriptor, false);
            return;
        }
        found->received.append(buffer, got);
        if (found->received.size() > longestLine) {
            finish(descriptor, false);
            return;
        }
    }
    const qsizetype end = found->received.indexOf('\n');
    if (end < 0)
        return;
    const QByteArray line = found->received.left(end);
    const qsizetype tab = line.indexOf('\t');
    const QList<QByteArray> words = line.left(tab < 0 ? line.size() : tab).split(' ');
    const QString message = tab < 0 ? QString() : QString::fromUtf8(line.mid(tab + 1));
    if (words.size() == 3 && words.at(0) == "done") {
        const bool succeeded = words.at(1) == "ok";
        const QByteArray &cause = words.at(2);
        finish(descriptor, true);
        Q_EMIT passEnded(succeeded, cause, message);
        return;
    }
    finish(descriptor, false);
}

void LiveSync::finish(int descriptor, bool told)
{
    const auto found = m_passes.find(descriptor);
    if (found == m_passes.end())
        return;
    found->notifier->setEnabled(false);
    found->notifier->deleteLater();
    m_passes.erase(found);
    if (m_passes.isEmpty())
        m_partner.end();
    if (told)
        sendLine(descriptor, QByteArrayLiteral("ok\n"));
    ::close(descriptor);
}

OwnPass::OwnPass(LiveSync &liveSync, Notifier &notifier, QObject *parent)
    : QObject(parent)
    , m_notifier(notifier)
{
    connect(&liveSync, &LiveSync::passEnded, this, &OwnPass::otherPassEnded);
}

void OwnPass::start()
{
    if (m_running || !QFileInfo::exists(sync::account::configPath()))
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
    m_notifier.passFailed(sync::failureCause(message), message);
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
