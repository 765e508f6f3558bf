#pragma once

#include "sync/davclient.h"

#include <QDate>
#include <QString>
#include <QStringList>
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
    QString caFile;               // extra certificate authorities, PEM
    bool dryRun = false;          // say what would be done, change nothing anywhere
    bool progress = false;        // items sent and received, on `err` (a terminal)
    bool acceptDeletions = false; // a pass that deletes most of the file or of the server goes on
    QDate today;                  // the current year of the week dates
    DavLimits limits;
    // The window that shows the file takes part in the pass (peers/windowpass.h): it has stored
    // what was typed and reads the file again afterwards, so the pass writes beside it.
    bool windowTakesPart = false;
};

// Where the server gave an address the pass would have gone to.
enum class AddressSource {
    Redirect,        // a redirect's Location
    Principal,       // current-user-principal
    AddressBookHome, // addressbook-home-set
    CalendarHome,    // calendar-home-set
    Collection,      // a collection's href in its home
    Other,           // any other address taken from an answer
};

// Why a pass stopped, for a caller that shows it its own way.
struct SyncFailure
{
    enum class Kind {
        None,
        TooManyDeletions, // the pass would delete most of the file or of the server: nothing done
        // An address from the server off the account's scheme, host and port: nothing, and
        // no password, was sent there.
        ForeignAddress,
        Unreachable,        // no answer from the server, or none that HTTP could read
        CertificateRefused, // the server's certificate was refused: no answer
        PasswordRefused,    // the server answered 401
        // The server answered `status` at `address`, a status the pass cannot go on from.
        Refused,
        AnswerTooLarge, // an answer longer than any the pass holds whole
        // The state refused a write (a disk full, a read-only file system): what the batch
        // held is rolled back, and the next pass starts from the last batch kept.
        StateNotKept,
        WindowHasFile,       // a window showed the file at `path` (process `pid`): nothing written
        CopyNotMade,         // the copy of the file before the pass, at `path`, could not be made
        DeletedNotKept,      // the copy of what the server deleted, at `path`, could not be made
        NoAccount,           // nothing at `address` answered as a CardDAV or CalDAV account
        NoAddressBook,       // the account has no address book home
        BookNotMade,         // the address book "Morvane" made, yet not there
        ServerKeepsChanging, // the items sent kept changing on the server, round after round
        Other,               // `cause` alone, or the client's refusal in `dav`
    };
    Kind kind = Kind::None;
    QString message; // describe() of it, as printed on `err`
    int persons = 0; // TooManyDeletions: the deletions refused in the file
    int memos = 0;
    int status = 0; // Refused, PasswordRefused: the HTTP status of the answer
    QUrl address;   // ForeignAddress: where the server pointed, and the account's own; Refused,
                    // PasswordRefused: what was asked
    QUrl account;
    AddressSource source = AddressSource::Other;
    int serverPersons = 0; // TooManyDeletions: and on the server
    int serverMemos = 0;
    QString asked;  // Refused, AnswerTooLarge: what the pass asked, as its step names it
    DavFailure dav; // Unreachable, CertificateRefused, Other: why no answer came
    QString path;   // WindowHasFile, CopyNotMade, DeletedNotKept
    qint64 pid = 0; // WindowHasFile
    QString cause;  // the lower layer's own words (the state, the file, a reader), if any
};

// The failure in French, once, where it is told.
QString describe(const SyncFailure &failure);

// Why the weekly memos and the memo pad stay out of a pass: the account has no calendar
// that holds journal entries (VJOURNAL), and Morvane makes none beside the one it made.
struct JournalsRefused
{
    enum class Kind {
        None,
        CalendarTakesNone, // the calendar "Morvane" holds only `components`
        MadeWithout,       // made just now, the server gave it only `components`
        MakingRefused,     // MKCALENDAR answered `status`
        NotMade,           // MKCALENDAR answered a success, yet no such calendar is there
        NoCalendars,       // the account has no calendar home: CardDAV alone
    };
    Kind kind = Kind::None;
    QUrl calendar;
    QStringList components;
    int status = 0;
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
    JournalsRefused journals;
    SyncFailure failure;
};

// Returns 0 when the pass is done, 1 when it failed (explained in French on `err` and in
// SyncSummary::failure; the file is then as it was) or when a server item could not be read
// (named on `err`, the rest synced).
// The dry run's plan goes to `out`.
int synchronize(const SyncOptions &options,
                QTextStream &out,
                QTextStream &err,
                SyncSummary *summary = nullptr);

} // namespace morvane::sync
