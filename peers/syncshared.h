#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QString>

// What the window shares with the sync without loading the sync's network code (Qt Core only):
// where `morvane-db sync --setup` keeps the account, and the kind of a failed pass.
namespace morvane::peers::syncshared {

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

// The kind of a failed pass, for whoever tells a failure once per kind (the window's
// notification): made where the failure happens, never read back from its French words.
enum class FailureCause {
    Unreachable, // no answer from the server
    Password,    // the password refused, or the keyring that keeps it out of reach
    Certificate, // the server's certificate refused
    Deletions,   // the pass would have deleted most of the file or of the server
    Store,       // the window could not store what was typed before the pass
    Other,
};

// The one word that names `cause` between the command and the window (on the window's socket,
// peers/windowpass.h, and on the descriptor of failureDescriptorVariable).
inline QByteArray causeWord(FailureCause cause)
{
    switch (cause) {
    case FailureCause::Unreachable:
        return "unreachable";
    case FailureCause::Password:
        return "password";
    case FailureCause::Certificate:
        return "certificate";
    case FailureCause::Deletions:
        return "deletions";
    case FailureCause::Store:
        return "store";
    case FailureCause::Other:
        break;
    }
    return "other";
}

// The cause a word names; Other for a word no version of the command wrote.
inline FailureCause causeOfWord(QByteArrayView word)
{
    for (const FailureCause cause : {FailureCause::Unreachable,
                                     FailureCause::Password,
                                     FailureCause::Certificate,
                                     FailureCause::Deletions,
                                     FailureCause::Store})
        if (word == causeWord(cause))
            return cause;
    return FailureCause::Other;
}

// Set by the window that starts `morvane-db sync` to the number of a descriptor it inherits:
// the command writes there the word of its failure's cause, one line, when it fails.
inline constexpr char failureDescriptorVariable[] = "MORVANE_FAILURE_FD";

} // namespace morvane::peers::syncshared
