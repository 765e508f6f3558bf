#pragma once

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QString>

// What the window shares with the sync without loading the sync's network code (Qt Core only):
// where `morvane-db sync --setup` keeps the account, and the kind of a failed pass.
namespace morvane::data::syncshared {

inline QString accountConfigPath()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/morvane/sync.conf");
}

// The one Morvane.mdb the saved account syncs, as `morvane-db sync --setup` bound it in that
// file's folder; kept under this key of the account's file.
inline const char accountFileKey[] = "server/file";

// A Morvane.mdb as the binding names it: its canonical path, or (a file not there yet) its
// folder's canonical path and its name.
inline QString boundName(const QString &databasePath)
{
    const QFileInfo info(databasePath);
    if (const QString canonical = info.canonicalFilePath(); !canonical.isEmpty())
        return canonical;
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return folder.isEmpty() ? info.absoluteFilePath() : folder + QLatin1Char('/') + info.fileName();
}

// The file the saved account is bound to; empty without an account or a binding.
inline QString accountFile()
{
    if (!QFileInfo::exists(accountConfigPath()))
        return {};
    const QSettings settings(accountConfigPath(), QSettings::IniFormat);
    return settings.value(QLatin1String(accountFileKey)).toString();
}

// Whether a saved account syncs the file at `databasePath`: only the one it was set up for.
inline bool accountSyncs(const QString &databasePath)
{
    const QString bound = accountFile();
    return !bound.isEmpty() && bound == boundName(databasePath);
}

// One word for whoever tells a failure once per kind (the window's notification): the server
// out of reach, the password refused, the certificate refused, too many deletions refused, or
// another cause; from the pass's French words for it.
inline QByteArray failureCause(const QString &failure)
{
    if (failure.contains(QLatin1String("certificat")))
        return "certificate";
    if (failure.contains(QLatin1String("mot de passe refusé"))
        || failure.contains(QLatin1String("trousseau")))
        return "password";
    if (failure.contains(QLatin1String("injoignable")))
        return "unreachable";
    if (failure.contains(QLatin1String("supprimerait")))
        return "deletions";
    return "other";
}

} // namespace morvane::data::syncshared
