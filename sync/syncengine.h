#pragma once

#include "sync/davclient.h"

#include <QDate>
#include <QString>
#include <QTextStream>
#include <QUrl>

// One two-way pass between a Morvane.mdb and the user's CardDAV/CalDAV server: the persons to
// an address book "Morvane", the weekly memos and the memo pad's areas to a calendar
// "Morvane" of journal entries. What the last pass saw is in SyncState; the server's changes
// are all fetched before anything is written, the file's changes are one transaction.

namespace morvane::sync {

struct SyncOptions
{
    QString databasePath;
    QUrl url; // the server or the user's principal
    Credentials credentials;
    QString caFile;        // extra certificate authorities, PEM
    bool dryRun = false;   // say what would be done, change nothing anywhere
    bool progress = false; // items sent and received, on `err` (a terminal)
    QDate today;           // the current year of the week dates
    // The window that shows the file takes part in the pass (data/windowpass.h): it has stored
    // what was typed and reads the file again afterwards, so the pass writes beside it.
    bool windowTakesPart = false;
};

struct SyncSummary
{
    int sent = 0;     // items written to the server
    int received = 0; // items written to the file
    int deletedOnServer = 0;
    int deletedInFile = 0;
    int merged = 0;    // memos changed on both sides
    int conflicts = 0; // persons changed on both sides: "(conflit)" copies
    int skipped = 0;   // unreadable server items
    int requests = 0;  // HTTP requests made
    QString failure;   // why the pass failed, in French, as told on `err`
};

// Returns 0 when the pass is done, 1 when it failed (explained in French on `err`; the file is
// then as it was) or when a server item could not be read (named on `err`, the rest synced).
// The dry run's plan goes to `out`.
int synchronize(const SyncOptions &options,
                QTextStream &out,
                QTextStream &err,
                SyncSummary *summary = nullptr);

} // namespace morvane::sync
