#include "tools/synccommand.h"

#include "newfile/messages.h"
#include "newfile/sqlitefile.h"
#include "peers/syncshared.h"
#include "peers/windowpass.h"
#include "sync/account.h"
#include "sync/passlock.h"
#include "sync/syncengine.h"
#include "sync/syncstate.h"
#include "tools/exitstatus.h"
#include "tools/inputfile.h"

#include <QDir>
#include <QFile>

#include <cstdio>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace morvane::tools {

namespace {

const QString prefix = QStringLiteral("morvane-db sync : ");

// A password file others may read is still used, since a script's pass should not stop on
// it, but the user is told to close it.
bool readPasswordFile(const QString &path, QString *password, QString *error, QTextStream &err)
{
    QByteArray line;
    if (const auto unread = readInputFile(path, 4096, &line)) {
        *error = describeInputFailure(*unread);
        return false;
    }
    struct stat status
    {};
    if (::stat(QFile::encodeName(path).constData(), &status) == 0 && (status.st_mode & 077) != 0)
        err << prefix
            << QStringLiteral("attention : « %1 » peut être lu par d'autres que vous (droits %2) ; "
                              "le mot de passe qu'il contient est utilisé, mais rendez-le privé : "
                              "chmod 600 « %1 ».")
                   .arg(newfile::shownPath(path))
                   .arg(status.st_mode & 0777, 4, 8, QLatin1Char('0'))
            << Qt::endl;
    // The first line alone, without its end.
    if (const qsizetype end = line.indexOf('\n'); end >= 0)
        line.truncate(end);
    if (line.endsWith('\r'))
        line.chop(1);
    *password = QString::fromUtf8(line);
    return true;
}

// From the terminal without echo, else the first line of standard input.
bool promptPassword(QString *password, QTextStream &err)
{
    const bool terminal = isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        // The prompt goes to `err`, so redirected results stay free of it, and is flushed because
        // no line end follows it.
        err << QStringLiteral("Mot de passe : ");
        err.flush();
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // TCSAFLUSH also drops what was typed before the echo went off.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    QFile input;
    const bool opened = input.open(stdin, QIODevice::ReadOnly);
    QByteArray line = opened ? input.readLine(4096) : QByteArray();
    if (terminal) {
        // Put back right after the read, before any result is judged, so both outcomes leave the
        // terminal with its former settings.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The Enter key was not echoed, so the cursor is still on the prompt's line.
        err << Qt::endl;
    }
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    *password = QString::fromUtf8(line);
    // An empty password counts as none. `error` is not touched here; setupSync() supplies the
    // message for this case.
    return !password->isEmpty();
}

const QString urlPasswordNotice = QStringLiteral(
    "attention : ni --password-file ni le trousseau ne donnent de mot de passe, celui de "
    "l'adresse --url est donc utilisé ; les autres utilisateurs de cette machine peuvent le lire "
    "dans la liste des processus : préférez --password-file ou « morvane-db sync --setup » (il "
    "n'est gardé dans aucun fichier)");

bool checkUrl(const QUrl &url, QString *error)
{
    const QString scheme = url.scheme().toLower();
    // Plain http passes this test and is judged by safeForPassword() next. Both messages leave out
    // the user part of the address, which can hold a password.
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
        *error = QStringLiteral("adresse de serveur incorrecte « %1 » : il faut https://...")
                     .arg(url.toString(QUrl::RemoveUserInfo));
        return false;
    }
    if (!sync::DavClient::safeForPassword(url)) {
        *error = QStringLiteral("« %1 » : le mot de passe n'est envoyé qu'en HTTPS (ou en HTTP "
                                "à cette machine) ; utilisez https://")
                     .arg(url.toString(QUrl::RemoveUserInfo));
        return false;
    }
    return true;
}

// "1 envoyé", "2 envoyés": French takes the singular for 0 and 1.
QString counted(int count, const char *singular, const char *plural)
{
    return QStringLiteral("%1 %2").arg(count).arg(QString::fromUtf8(count > 1 ? plural : singular));
}

// The one line a pass done on a terminal ends with.
QString whatWasDone(const sync::SyncSummary &summary)
{
    return QStringLiteral("Synchronisation faite : %1, %2, %3 sur le serveur et %4 dans le "
                          "fichier, %5.")
        .arg(counted(summary.sent, "envoyé", "envoyés"),
             counted(summary.received, "reçu", "reçus"),
             counted(summary.deletedOnServer, "supprimé", "supprimés"),
             QString::number(summary.deletedInFile),
             counted(summary.merged + summary.conflicts, "conflit", "conflits"));
}

using peers::syncshared::FailureCause;

FailureCause causeOf(sync::SyncFailure::Kind kind)
{
    using Kind = sync::SyncFailure::Kind;
    switch (kind) {
    case Kind::Unreachable:
        return FailureCause::Unreachable;
    case Kind::CertificateRefused:
        return FailureCause::Certificate;
    case Kind::PasswordRefused:
        return FailureCause::Password;
    case Kind::TooManyDeletions:
        return FailureCause::Deletions;
    case Kind::None:
    case Kind::ForeignAddress:
    case Kind::AnswerTooLarge:
    case Kind::Refused:
    case Kind::StateNotKept:
    case Kind::WindowHasFile:
    case Kind::CopyNotMade:
    case Kind::DeletedNotKept:
    case Kind::NoAccount:
    case Kind::NoAddressBook:
    case Kind::BookNotMade:
    case Kind::ServerKeepsChanging:
    case Kind::Other:
        break;
    }
    return FailureCause::Other;
}

// The cause of a failed command, for the window that started it and named a descriptor for
// it; nothing elsewhere. What stands at that number must be a pipe, so that a stray value
// writes into no file of the user's.
void tellCause(FailureCause cause)
{
    bool given = false;
    const int descriptor = qEnvironmentVariableIntValue(peers::syncshared::failureDescriptorVariable,
                                                        &given);
    struct stat seen = {};
    if (!given || descriptor <= STDERR_FILENO || ::fstat(descriptor, &seen) != 0
        || !S_ISFIFO(seen.st_mode))
        return;
    const QByteArray line = peers::syncshared::causeWord(cause) + '\n';
    [[maybe_unused]] const ssize_t written = ::write(descriptor,
                                                     line.constData(),
                                                     size_t(line.size()));
}

// One pass at a time, with the window that shows the file taking part rather than blocking it.
// A pass waits for another as long as that one runs (a first pass of thousands of persons takes
// half an hour, and gives up by itself when its server stops answering); the timer's leaves the
// work to the one running.
int passBesideWindow(sync::SyncOptions options,
                     const sync::account::Account &account,
                     bool ifIdle,
                     QTextStream &out,
                     QTextStream &err)
{
    sync::PassLock lock;
    QString error;
    const auto waiting = [&](qint64 pid) {
        if (options.progress) {
            err << QStringLiteral("Une autre synchronisation est en cours (processus %1) : "
                                  "celle-ci attend qu'elle finisse (Ctrl+C pour ne pas "
                                  "attendre).")
                       .arg(pid)
                << Qt::endl;
        }
    };
    switch (lock.take(options.databasePath,
                      account.url,
                      account.user,
                      ifIdle ? sync::PassLock::Wait::NotAtAll : sync::PassLock::Wait::UntilFree,
                      waiting,
                      &error)) {
    case sync::PassLock::Taken::Yes:
        break;
    case sync::PassLock::Taken::Busy:
        err << QStringLiteral("Une autre synchronisation est en cours (processus %1) : elle "
                              "fait ce travail, celle-ci n'a pas lieu.")
                   .arg(lock.holder())
            << Qt::endl;
        return Success;
    case sync::PassLock::Taken::Failed:
        err << prefix << newfile::sentence(error) << Qt::endl;
        return Failure;
    }
    peers::WindowPass window;
    switch (window.begin(options.databasePath)) {
    case peers::WindowPass::Start::Refused:
        err << prefix << newfile::sentence(window.refusal()) << Qt::endl;
        return Failure;
    case peers::WindowPass::Start::Joined:
        options.windowTakesPart = true;
        break;
    case peers::WindowPass::Start::NoWindow:
        break;
    }
    sync::SyncSummary summary;
    const int status = sync::synchronize(options, out, err, &summary);
    if (status == 0 && options.progress && !options.dryRun)
        err << whatWasDone(summary) << Qt::endl;
    const sync::SyncFailure &failure = summary.failure;
    const bool failed = failure.kind != sync::SyncFailure::Kind::None;
    if (failed)
        tellCause(causeOf(failure.kind));
    window.done(!failed,
                failed ? peers::syncshared::causeWord(causeOf(failure.kind)) : QByteArray(),
                sync::describe(failure));
    return status == 0 ? Success : Failure;
}

// The saved account syncs only the file it was set up for. One saved before accounts were
// bound takes, at its first pass from the command line, a file it has synced before, and
// never one it has not: a window opened on an old copy could otherwise have made it sync
// that copy.
bool accountSyncsFile(sync::account::Account *account, const QString &databasePath, QString *error)
{
    const QString file = peers::syncshared::boundName(databasePath);
    if (account->file == file)
        return true;
    const QString setup = QStringLiteral("pour le lier à ce fichier-ci, lancez « morvane-db sync "
                                         "--setup URL NOM » dans son dossier");
    if (!account->file.isEmpty()) {
        *error = QStringLiteral("le compte enregistré synchronise « %1 », pas « %2 » ; %3 (il ne "
                                "synchronisera plus que lui), ou donnez --url et --user")
                     .arg(QDir::toNativeSeparators(account->file),
                          QDir::toNativeSeparators(file),
                          setup);
        return false;
    }
    if (!sync::SyncState::holdsItemsFor(databasePath)) {
        *error = QStringLiteral("le compte enregistré n'est encore lié à aucun fichier, et "
                                "« %1 » n'a jamais été synchronisé ; %2")
                     .arg(QDir::toNativeSeparators(file), setup);
        return false;
    }
    account->file = file;
    return sync::account::save(*account, error);
}

} // namespace

int syncDatabase(const SyncArguments &arguments, QDate today, QTextStream &out, QTextStream &err)
{
    sync::account::Account account;
    QString error;
    QString urlPassword;
    if (!arguments.url.isEmpty()) {
        account.url = QUrl::fromUserInput(arguments.url);
        urlPassword = account.url.password();
        account.url = account.url.adjusted(QUrl::RemoveUserInfo);
        account.user = arguments.user;
    } else if (!sync::account::load(&account, &error)
               || !accountSyncsFile(&account, newfile::databasePath(arguments.dir), &error)) {
        err << prefix << newfile::sentence(error) << Qt::endl;
        return Failure;
    }
    if (!checkUrl(account.url, &error)) {
        err << prefix << newfile::sentence(error) << Qt::endl;
        return Failure;
    }
    sync::SyncOptions options;
    options.databasePath = newfile::databasePath(arguments.dir);
    options.url = account.url;
    options.credentials.user = account.user;
    options.caFile = arguments.caFile;
    options.dryRun = arguments.dryRun;
    options.acceptDeletions = arguments.acceptDeletions;
    options.progress = arguments.progress;
    options.today = today;
    // A password written in the address shows in the list of processes and in the shell's
    // history: it is the last of the sources, taken only where the others give none.
    bool read = arguments.passwordFile.isEmpty()
                    ? sync::account::readPassword(account, &options.credentials.password, &error)
                    : readPasswordFile(arguments.passwordFile,
                                       &options.credentials.password,
                                       &error,
                                       err);
    if (!read && arguments.passwordFile.isEmpty() && !urlPassword.isEmpty()) {
        options.credentials.password = urlPassword;
        read = true;
        err << prefix << newfile::sentence(urlPasswordNotice) << Qt::endl;
    }
    if (!read) {
        err << prefix << newfile::sentence(error) << Qt::endl;
        // The keyring that keeps the password out of reach is told as a refused password:
        // the user mends both in the same place.
        if (arguments.passwordFile.isEmpty())
            tellCause(FailureCause::Password);
        return Failure;
    }
    return passBesideWindow(options, account, arguments.ifIdle, out, err);
}

int setupSync(const QString &url,
              const QString &user,
              const QString &dir,
              const QString &passwordFile,
              QTextStream &out,
              QTextStream &err)
{
    sync::account::Account account{QUrl::fromUserInput(url),
                                   user,
                                   peers::syncshared::boundName(newfile::databasePath(dir))};
    const QString urlPassword = account.url.password();
    account.url = account.url.adjusted(QUrl::RemoveUserInfo);
    QString error;
    if (!checkUrl(account.url, &error)) {
        err << prefix << newfile::sentence(error) << Qt::endl;
        return Failure;
    }
    // The keyring is looked for before the password is asked: one typed for a keyring that is
    // not there is typed for nothing.
    if (passwordFile.isEmpty() && urlPassword.isEmpty() && !sync::account::keyringAnswers(&error)) {
        err << prefix << newfile::sentence(error) << Qt::endl;
        return Failure;
    }
    // A password in the address goes to the keyring as one asked for would, and to no file.
    QString password = urlPassword;
    if (!passwordFile.isEmpty() ? !readPasswordFile(passwordFile, &password, &error, err)
                                : password.isEmpty() && !promptPassword(&password, err)) {
        err << prefix
            << newfile::sentence(error.isEmpty() ? QStringLiteral("aucun mot de passe donné")
                                                 : error)
            << Qt::endl;
        return Failure;
    }
    if (!sync::account::writePassword(account, password, &error)
        || !sync::account::save(account, &error)) {
        err << prefix << newfile::sentence(error) << Qt::endl;
        return Failure;
    }
    out << QStringLiteral("Serveur enregistré : %1 (utilisateur %2), mot de passe dans le "
                          "trousseau.")
               .arg(account.url.toString(QUrl::RemoveUserInfo), account.user)
        << Qt::endl
        << QStringLiteral("Ce compte synchronise « %1 », et aucun autre fichier.")
               .arg(QDir::toNativeSeparators(account.file))
        << Qt::endl;
    return Success;
}

} // namespace morvane::tools
