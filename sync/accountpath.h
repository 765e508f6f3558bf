#pragma once

#include <QDir>
#include <QString>

// Where `morvane-db sync --setup` keeps the account: Qt Core only, so that the window can tell
// whether one is saved without loading the sync's network code.
namespace morvane::sync::account {

inline QString configPath()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/morvane/sync.conf");
}

} // namespace morvane::sync::account
