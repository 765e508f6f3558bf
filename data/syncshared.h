#pragma once

#include <QByteArray>
#include <QDir>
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
