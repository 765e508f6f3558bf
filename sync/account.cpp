#include "sync/account.h"

#include <qt6keychain/keychain.h>

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QSettings>

namespace morvane::sync::account {

namespace {

const QString service = QStringLiteral("morvane-sync");

QString keyOf(const Account &account)
{
    return account.user + QLatin1Char('@') + account.url.toString(QUrl::RemoveUserInfo);
}

QString keyringError(QKeychain::Job &job)
{
    switch (job.error()) {
    case QKeychain::EntryNotFound:
        return QStringLiteral("le trousseau ne contient pas de mot de passe pour ce compte ; "
                              "lancez « morvane-db sync --setup URL UTILISATEUR »");
    case QKeychain::NoBackendAvailable:
        return QStringLiteral("aucun trousseau de mots de passe ne répond (GNOME Keyring, "
                              "KWallet...) ; pour un script, utilisez --password-file");
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return QStringLiteral("le trousseau refuse l'accès au mot de passe");
    default:
        return QStringLiteral("trousseau de mots de passe : %1").arg(job.errorString());
    }
}

void wait(QKeychain::Job &job)
{
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
}

} // namespace

QString configPath()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/morvane/sync.conf");
}

bool load(Account *account, QString *error)
{
    if (!QFileInfo::exists(configPath())) {
        *error = QStringLiteral("aucun serveur n'est configuré ; lancez « morvane-db sync "
                                "--setup URL UTILISATEUR » ou donnez --url et --user");
        return false;
    }
    QSettings settings(configPath(), QSettings::IniFormat);
    account->url = QUrl(settings.value(QStringLiteral("server/url")).toString());
    account->user = settings.value(QStringLiteral("server/user")).toString();
    if (settings.status() != QSettings::NoError || !account->url.isValid() || account->url.isEmpty()
        || account->user.isEmpty()) {
        *error = QStringLiteral("« %1 » est illisible ; relancez « morvane-db sync --setup "
                                "URL UTILISATEUR »")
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
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        *error = QStringLiteral("impossible d'écrire « %1 »").arg(configPath());
        return false;
    }
    return true;
}

bool readPassword(const Account &account, QString *password, QString *error)
{
    QKeychain::ReadPasswordJob job(service);
    job.setAutoDelete(false);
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
