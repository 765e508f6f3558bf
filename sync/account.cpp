/*
 * Keeps one sync account in two places: address, user and bound file go through QSettings into the
 * INI file at configPath(), while the password goes through QtKeychain into the desktop's keyring.
 * The two halves are joined only by the key built from the account's user and address, so a
 * password is found again only with the same pair. Keyring calls first probe the session bus, then
 * run an asynchronous job to its end in a local event loop. Failures come back as false with a
 * French text in *error, which must not be null.
 */
#include "sync/account.h"

#include <qt6keychain/keychain.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QSettings>

namespace morvane::sync::account {

namespace {

const QString service = QStringLiteral("morvane-sync");

// The name of the account's keyring entry: user, '@', then the address without its user info. As
// save() strips the user info too, an account gives the same key before saving and after loading.
// Changing this format would orphan the passwords already stored.
QString keyOf(const Account &account)
{
    return account.user + QLatin1Char('@') + account.url.toString(QUrl::RemoveUserInfo);
}

const QString noKeyring = QStringLiteral(
    "aucun trousseau de mots de passe ne répond (GNOME Keyring, KWallet...) sur le bus de "
    "session ; pour un script, utilisez --password-file");

// The services through which QtKeychain reaches a keyring on Linux.
const char *const keyringServices[] = {"org.freedesktop.secrets",
                                       "org.kde.kwalletd6",
                                       "org.kde.kwalletd5"};

// Whether a keyring can answer at all: a session bus, and on it a Secret Service or a KWallet
// running or startable. Asked first, since QtKeychain would otherwise report a missing one in
// the English of D-Bus, or try to start a bus of its own.
bool keyringReachable()
{
    // Without the variable, the bus may still listen on its usual socket in the runtime directory;
    // only when both are absent is there no bus to try.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")
        && !QFileInfo::exists(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/bus")))
        return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    // A keyring that is not running yet counts too, when D-Bus can start it on demand.
    const QStringList activatable = bus.interface()->activatableServiceNames();
    for (const char *keyring : keyringServices) {
        const QString name = QString::fromLatin1(keyring);
        if (bus.interface()->isServiceRegistered(name) || activatable.contains(name))
            return true;
    }
    return false;
}

// Called only after a job failed, since QKeychain::NoError would fall into the default text.
QString keyringError(QKeychain::Job &job)
{
    switch (job.error()) {
    case QKeychain::EntryNotFound:
        return QStringLiteral("le trousseau ne contient pas de mot de passe pour ce compte ; "
                              "lancez « morvane-db sync --setup URL NOM »");
    case QKeychain::NoBackendAvailable:
        return noKeyring;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return QStringLiteral("le trousseau refuse l'accès au mot de passe");
    default:
        // A keyring that answers but cannot open its collection: locked, with no prompt to
        // unlock it (no desktop session), or without a default collection.
        return QStringLiteral("le trousseau de mots de passe n'a pas pu être ouvert (verrouillé, "
                              "ou sans trousseau par défaut) ; ouvrez-le depuis le bureau, ou, "
                              "pour un script, utilisez --password-file");
    }
}

// Turns the asynchronous job into a blocking call. The connection comes before start() so that the
// end of the job cannot be missed; other events of this thread are still handled meanwhile.
void wait(QKeychain::Job &job)
{
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
}

} // namespace

// Opens nothing: a locked keyring passes here and fails only in the later job.
bool keyringAnswers(QString *error)
{
    if (keyringReachable())
        return true;
    *error = noKeyring;
    return false;
}

bool load(Account *account, QString *error)
{
    if (!QFileInfo::exists(configPath())) {
        *error = QStringLiteral("aucun serveur n'est configuré ; lancez « morvane-db sync "
                                "--setup URL NOM » ou donnez --url et --user");
        return false;
    }
    QSettings settings(configPath(), QSettings::IniFormat);
    account->url = QUrl(settings.value(QStringLiteral("server/url")).toString());
    account->user = settings.value(QStringLiteral("server/user")).toString();
    // Not checked below: an empty value is accepted, as older accounts have none.
    account->file = settings.value(QLatin1String(peers::syncshared::accountFileKey)).toString();
    // The fields of *account are already overwritten here, so a caller must not use them after
    // false.
    if (settings.status() != QSettings::NoError || !account->url.isValid() || account->url.isEmpty()
        || account->user.isEmpty()) {
        *error = QStringLiteral("« %1 » est illisible ; relancez « morvane-db sync --setup "
                                "URL NOM »")
                     .arg(configPath());
        return false;
    }
    return true;
}

bool save(const Account &account, QString *error)
{
    if (!QDir().mkpath(QFileInfo(configPath()).path())) {
        *error = QStringLiteral("impossible de créer « %1 »").arg(QFileInfo(configPath()).path());
        return false;
    }
    QSettings settings(configPath(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("server/url"), account.url.toString(QUrl::RemoveUserInfo));
    settings.setValue(QStringLiteral("server/user"), account.user);
    settings.setValue(QLatin1String(peers::syncshared::accountFileKey), account.file);
    // Writes now rather than at destruction, so that status() below reports a failed write.
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        *error = QStringLiteral("impossible d'écrire « %1 »").arg(configPath());
        return false;
    }
    return true;
}

bool readPassword(const Account &account, QString *password, QString *error)
{
    if (!keyringReachable()) {
        *error = noKeyring;
        return false;
    }
    QKeychain::ReadPasswordJob job(service);
    // The job lives on the stack; left to delete itself when finished, it would be destroyed
    // twice.
    job.setAutoDelete(false);
    // Fails when no keyring can be used, rather than falling back to storage in plain text.
    job.setInsecureFallback(false);
    job.setKey(keyOf(account));
    wait(job);
    if (job.error() != QKeychain::NoError) {
        *error = keyringError(job);
        return false;
    }
    *password = job.textData();
    return true;
}

bool writePassword(const Account &account, const QString &password, QString *error)
{
    if (!keyringReachable()) {
        *error = noKeyring;
        return false;
    }
    QKeychain::WritePasswordJob job(service);
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(keyOf(account));
    job.setTextData(password);
    wait(job);
    if (job.error() != QKeychain::NoError) {
        *error = keyringError(job);
        return false;
    }
    return true;
}

} // namespace morvane::sync::account
