#pragma once

#include <QDate>
#include <QString>
#include <QTextStream>

namespace morvane::tools {

struct SyncArguments
{
    QString dir;
    QString url;
    QString user;
    QString passwordFile;
    QString caFile;
    bool dryRun = false;
    bool acceptDeletions = false; // even most of the file
    bool progress = false;        // standard error is a terminal
    bool ifIdle = false;          // no pass at all while another runs (the timer's)
};

// `morvane-db sync [DIR]`: one two-way pass between DIR/Morvane.mdb and the user's server,
// given by --url and --user or saved by --setup; the password from --password-file or the
// desktop's keyring.
int syncDatabase(const SyncArguments &arguments, QDate today, QTextStream &out, QTextStream &err);

// `morvane-db sync --setup URL USER [DIR]`: saves the server and the user, bound to
// DIR/Morvane.mdb (the only file the saved account then syncs), and the password (read from
// `passwordFile`, else from the terminal) in the desktop's keyring.
int setupSync(const QString &url,
              const QString &user,
              const QString &dir,
              const QString &passwordFile,
              QTextStream &out,
              QTextStream &err);

} // namespace morvane::tools
