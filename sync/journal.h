#pragma once

#include "sync/syncitem.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>

// The memos as iCalendar journal entries (RFC 5545 VJOURNAL): a weekly memo is "Semaine N"
// dated with the week date of N in the current year, a memo pad area is "Mémo 1" to "Mémo 4".

namespace morvane::sync::journal {

// The longest calendar object read.
inline constexpr qsizetype maxObjectBytes = 1024 * 1024;

struct Parsed
{
    enum class Outcome {
        Memo,       // `content` holds a weekly memo or a memo pad area
        NotJournal, // a well-formed calendar object with no journal entry (an event...)
        Malformed,  // `error` says why, in French
    };
    Outcome outcome = Outcome::Malformed;
    ItemContent content;
    QString error;
    // A weekly memo whose entry names no week (no mark, no "Semaine N", no DTSTART): its week
    // is `today`'s only until the pass finds the one this side gave it.
    bool undated = false;
};

// Reads the first VJOURNAL of `ics`. Its memo is found by X-MORVANE-PAD or X-MORVANE-WEEK
// (any whole number, as the file's week may be 0 or 99), else by a SUMMARY "Semaine N" or
// "Mémo N", else by the week number of its DTSTART, else it is a memo of the week of `today`,
// `undated`. Its text is its DESCRIPTION (several are joined by line breaks).
Parsed parse(const QByteArray &ics, QDate today);

// The calendar object for `content`. Over `previous` (the server's last text of the item),
// only the properties Morvane owns are rewritten; every other line, the UID among them, stays.
// An entry of Morvane's own carries its mark (X-MORVANE-WEEK or X-MORVANE-PAD) and its title
// ("Semaine N", "Mémo N"): its title, DTSTART (the week date in the year of `today`) and mark
// are written anew. Any other entry is another program's, whatever its title: only its
// DESCRIPTION and DTSTAMP are written, and its SUMMARY (or the lack of one), DTSTART and
// RRULE stay as they are, so that its week stays the one they give.
// Without a usable `previous`, a new object with `uid`. DTSTAMP is `stamp` (invalid: the
// clock's now).
QByteArray write(const ItemContent &content,
                 const QString &uid,
                 QDate today,
                 const QByteArray &previous = {},
                 const QDateTime &stamp = {});

// The line between the two texts of a memo changed on both sides.
QString conflictSeparator();

// The file's text, then the separator and the server's text; the server's text alone when it
// is already such a merge of this file's text (a merge sent up by an earlier, interrupted
// sync), the file's when both are equal.
QString mergeTexts(const QString &fileText, const QString &serverText);

} // namespace morvane::sync::journal
