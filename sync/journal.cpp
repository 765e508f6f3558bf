#include "sync/journal.h"

#include "peers/textmerge.h"

#include "calendar/weekcalendar.h"
#include "sync/davxml.h"
#include "vcard/vcard.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

namespace morvane::sync::journal {

namespace {

// One property after unfolding. The split parts serve to recognise a line and read it; raw is what
// write copies, so a line Morvane does not own keeps its own spelling of name and parameters.
struct ContentLine
{
    QString name;   // upper case
    QString params; // as spelled, without the leading ';'
    QString value;  // still escaped
    QString raw;    // the whole unfolded line
};

// Unfolds and splits `text` into content lines; false with *error on a line that has no
// value.
bool contentLines(const QByteArray &text, QList<ContentLine> *lines, QString *error)
{
    QString unfolded = QString::fromUtf8(text);
    unfolded.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    unfolded.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // Unfolding needs the line ends already reduced to \n. Only one space or tab goes with the
    // break: "DESCRIPTION:ab", then a line " cd", gives "DESCRIPTION:abcd", and a second leading
    // space would stay as text.
    unfolded.replace(QLatin1String("\n "), QString());
    unfolded.replace(QLatin1String("\n\t"), QString());
    // Counts unfolded lines, blank ones included, so the number in the error can be lower than the
    // line's place in the folded text.
    int number = 0;
    for (const QString &line : unfolded.split(QLatin1Char('\n'))) {
        ++number;
        if (line.trimmed().isEmpty())
            continue;
        // A colon or semicolon inside double quotes belongs to a parameter.
        // DTSTART;TZID="a:b":20240115 splits into the name DTSTART, the parameters TZID="a:b" and
        // the value 20240115.
        bool quoted = false;
        qsizetype colon = -1;
        qsizetype nameEnd = -1;
        for (qsizetype i = 0; i < line.size(); ++i) {
            const QChar c = line.at(i);
            if (c == QLatin1Char('"'))
                quoted = !quoted;
            else if (!quoted && c == QLatin1Char(';') && nameEnd < 0)
                nameEnd = i;
            else if (!quoted && c == QLatin1Char(':')) {
                colon = i;
                break;
            }
        }
        // -1 is a line without a colon, 0 one without a name; either refuses the whole text, not
        // just the line.
        if (colon <= 0) {
            *error = QStringLiteral("ligne %1 sans valeur").arg(number);
            return false;
        }
        // Without parameters the name runs up to the colon.
        if (nameEnd < 0 || nameEnd > colon)
            nameEnd = colon;
        ContentLine contentLine;
        contentLine.name = line.left(nameEnd).trimmed().toUpper();
        contentLine.params = nameEnd < colon ? line.mid(nameEnd + 1, colon - nameEnd - 1)
                                             : QString();
        contentLine.value = line.mid(colon + 1);
        contentLine.raw = line;
        *lines << contentLine;
    }
    return true;
}

// One pass from left to right, so an escaped backslash followed by n gives a backslash and an n,
// not a line break. Other escaped characters stand for themselves, and a lone backslash at the
// very end is kept.
QString unescape(const QString &value)
{
    QString text;
    text.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c == QLatin1Char('\\') && i + 1 < value.size()) {
            const QChar n = value.at(++i);
            if (n == QLatin1Char('n') || n == QLatin1Char('N'))
                text += QLatin1Char('\n');
            else
                text += n;
        } else {
            text += c;
        }
    }
    return text;
}

// Reads only the first eight characters, so a date with a time works too: 20240115T090000Z gives
// 15 January 2024, with no time zone conversion. Other text gives an invalid date, which the
// caller must test.
QDate parseDate(const QString &value)
{
    return QDate::fromString(value.left(8), QStringLiteral("yyyyMMdd"));
}

// The properties Morvane writes in an entry of its own; in another program's entry, whose
// title, start (with any RRULE counted from it) and marks are that program's or an earlier
// pass's, only the text and the stamp.
bool ownedName(const QString &name, bool foreign)
{
    static const QStringList always = {
        QStringLiteral("DESCRIPTION"),
        QStringLiteral("DTSTAMP"),
        QStringLiteral("LAST-MODIFIED"),
    };
    static const QStringList own = {
        QStringLiteral("SUMMARY"),
        QStringLiteral("DTSTART"),
        QStringLiteral("X-MORVANE-WEEK"),
        QStringLiteral("X-MORVANE-PAD"),
    };
    return always.contains(name) || (!foreign && own.contains(name));
}

QString ownSummary(const ItemContent &content)
{
    const int number = content.values.value(MemoPlace).toInt();
    return content.kind == ItemKind::PadArea ? QStringLiteral("Mémo %1").arg(number)
                                             : QStringLiteral("Semaine %1").arg(number);
}

QByteArray line(const QString &text)
{
    return vcard::foldLine(text.toUtf8());
}

// Whether the first journal entry of `lines` is another program's: Morvane's own carry its
// mark (X-MORVANE-WEEK or X-MORVANE-PAD) and the title Morvane gives `content`. An entry
// another program titled "Semaine 30" is its own, and so is one Morvane marked in an earlier
// version while keeping its title.
bool foreignEntry(const QList<ContentLine> &lines, const ItemContent &content)
{
    QStringList open;
    bool marked = false;
    bool titled = false;
    for (const ContentLine &contentLine : lines) {
        if (contentLine.name == QLatin1String("BEGIN")) {
            open << contentLine.value.trimmed().toUpper();
        } else if (contentLine.name == QLatin1String("END")) {
            if (open.size() == 2 && open.last() == QLatin1String("VJOURNAL"))
                break;
            if (!open.isEmpty())
                open.removeLast();
        } else if (open.size() == 2 && open.last() == QLatin1String("VJOURNAL")) {
            if (contentLine.name == QLatin1String("SUMMARY"))
                titled = titled || unescape(contentLine.value) == ownSummary(content);
            else if (contentLine.name == QLatin1String("X-MORVANE-WEEK")
                     || contentLine.name == QLatin1String("X-MORVANE-PAD"))
                marked = true;
        }
    }
    return !(marked && titled);
}

// What a calendar object must hold and another program's may lack: VERSION and PRODID of the
// calendar, the UID of its first journal entry.
struct Required
{
    bool version = false;
    bool prodid = false;
    bool uid = false;
};

// Needs its own pass before anything is written: write adds a missing VERSION or PRODID right
// after BEGIN:VCALENDAR, when it cannot yet know whether one comes further down.
Required requiredFound(const QList<ContentLine> &lines)
{
    Required found;
    QStringList open;
    bool journalSeen = false;
    for (const ContentLine &contentLine : lines) {
        if (contentLine.name == QLatin1String("BEGIN")) {
            open << contentLine.value.trimmed().toUpper();
        } else if (contentLine.name == QLatin1String("END")) {
            // Tested before the stack is popped, while the closing entry is still on it. From then
            // on a UID belongs to a later entry and no longer counts.
            journalSeen = journalSeen
                          || (open.size() == 2 && open.last() == QLatin1String("VJOURNAL"));
            if (!open.isEmpty())
                open.removeLast();
        } else if (open.size() == 1) {
            found.version = found.version || contentLine.name == QLatin1String("VERSION");
            found.prodid = found.prodid || contentLine.name == QLatin1String("PRODID");
        } else if (open.size() == 2 && open.last() == QLatin1String("VJOURNAL") && !journalSeen) {
            found.uid = found.uid || contentLine.name == QLatin1String("UID");
        }
    }
    return found;
}

// The week of an entry: the number Morvane marked it with, whatever it is (0, 53, 99: the file
// takes any), so that it travels as it is; else the number of a title "Semaine N", as another
// program or a hand may name a week; else the week of its start (another program's entry, in
// the year it has); else this week, `undated`.
int weekOf(
    const QString &mark, const QString &summary, const QString &dtstart, QDate today, bool *undated)
{
    static const QRegularExpression weekSummary(QStringLiteral("^Semaine (-?\\d{1,9})$"));
    bool ok = false;
    const int marked = mark.toInt(&ok);
    if (ok)
        return marked;
    const QRegularExpressionMatch match = weekSummary.match(summary);
    if (match.hasMatch())
        return match.captured(1).toInt();
    const QDate date = parseDate(dtstart);
    *undated = !date.isValid();
    return calendar::weekNumber(date.isValid() ? date : today);
}

QByteArray ownedLines(const ItemContent &content, QDate today, bool foreign, const QDateTime &at)
{
    const QString stamp = (at.isValid() ? at.toUTC() : QDateTime::currentDateTimeUtc())
                              .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QByteArray text = line(QStringLiteral("DTSTAMP:") + stamp);
    const int number = content.values.value(MemoPlace).toInt();
    if (!foreign)
        text += line(QStringLiteral("SUMMARY:") + vcard::escapeText(ownSummary(content)));
    if (foreign) {
        // Its week stays where its own lines put it.
    } else if (content.kind == ItemKind::PadArea) {
        text += line(QStringLiteral("X-MORVANE-PAD:%1").arg(number));
    } else {
        const QDate date = calendar::weekDate(number, today.year());
        if (date.isValid())
            text += line(QStringLiteral("DTSTART;VALUE=DATE:")
                         + date.toString(QStringLiteral("yyyyMMdd")));
        text += line(QStringLiteral("X-MORVANE-WEEK:%1").arg(number));
    }
    text += line(QStringLiteral("DESCRIPTION:") + vcard::escapeText(content.values.value(MemoText)));
    return text;
}

} // namespace

QString conflictSeparator()
{
    return peers::conflictSeparator();
}

QString mergeTexts(const QString &fileText, const QString &serverText)
{
    return peers::mergeTexts(fileText, serverText);
}

namespace {

// What the first VJOURNAL of an object says of its memo.
struct JournalFields
{
    bool found = false;
    QString pad, week, summary, dtstart;
    QStringList descriptions;
};

// A line of a journal entry that says something of its memo.
void takeField(const ContentLine &contentLine, JournalFields *fields)
{
    if (contentLine.name == QLatin1String("X-MORVANE-PAD"))
        fields->pad = contentLine.value.trimmed();
    else if (contentLine.name == QLatin1String("X-MORVANE-WEEK"))
        fields->week = contentLine.value.trimmed();
    else if (contentLine.name == QLatin1String("SUMMARY"))
        fields->summary = unescape(contentLine.value).trimmed();
    else if (contentLine.name == QLatin1String("DTSTART"))
        fields->dtstart = contentLine.value.trimmed();
    else if (contentLine.name == QLatin1String("DESCRIPTION"))
        fields->descriptions << unescape(contentLine.value);
}

// The lines of the first VJOURNAL among `lines`, with the object's components checked as they
// nest; false with `error` for an object that does not.
bool readFirstJournal(const QList<ContentLine> &lines, JournalFields *fields, QString *error)
{
    QStringList open;
    bool inJournal = false;
    for (const ContentLine &contentLine : lines) {
        const bool begin = contentLine.name == QLatin1String("BEGIN");
        const QString component = begin || contentLine.name == QLatin1String("END")
                                      ? contentLine.value.trimmed().toUpper()
                                      : QString();
        if (begin) {
            open << component;
            if (open.size() > 16) {
                *error = QStringLiteral("composants trop imbriqués");
                return false;
            }
            inJournal = inJournal
                        || (component == QLatin1String("VJOURNAL") && open.size() == 2
                            && !fields->found);
        } else if (contentLine.name == QLatin1String("END")) {
            if (open.isEmpty() || open.last() != component) {
                *error = QStringLiteral("END:%1 sans BEGIN correspondant").arg(component);
                return false;
            }
            open.removeLast();
            if (inJournal && open.size() == 1) {
                inJournal = false;
                fields->found = true;
            }
        } else if (inJournal && open.size() == 2) {
            takeField(contentLine, fields);
        }
    }
    if (!open.isEmpty()) {
        *error = QStringLiteral("BEGIN:%1 sans END").arg(open.last());
        return false;
    }
    return true;
}

// The memo a journal entry is: a pad area by its mark, else by a title "Mémo N" without a
// week's mark; else a weekly memo (weekOf()).
ItemContent memoOf(const JournalFields &fields, QDate today, bool *undated)
{
    static const QRegularExpression padSummary(QStringLiteral("^Mémo ([1-4])$"));
    bool ok = false;
    int number = fields.pad.toInt(&ok);
    ItemKind kind = ItemKind::PadArea;
    if (!ok || number < 1 || number > 4) {
        const QRegularExpressionMatch match = padSummary.match(fields.summary);
        number = match.hasMatch() ? match.captured(1).toInt() : 0;
        ok = match.hasMatch() && fields.week.isEmpty();
    }
    if (!ok) {
        kind = ItemKind::WeeklyMemo;
        number = weekOf(fields.week, fields.summary, fields.dtstart, today, undated);
    }
    return {kind, {QString::number(number), fields.descriptions.join(QLatin1Char('\n'))}};
}

} // namespace

Parsed parse(const QByteArray &ics, QDate today)
{
    Parsed parsed;
    if (ics.size() > maxObjectBytes) {
        parsed.error = QStringLiteral("objet iCalendar trop long");
        return parsed;
    }
    QList<ContentLine> lines;
    if (!contentLines(ics, &lines, &parsed.error))
        return parsed;
    if (lines.isEmpty() || lines.first().name != QLatin1String("BEGIN")
        || lines.first().value.trimmed().toUpper() != QLatin1String("VCALENDAR")) {
        parsed.error = QStringLiteral("pas de BEGIN:VCALENDAR au début");
        return parsed;
    }
    JournalFields fields;
    if (!readFirstJournal(lines, &fields, &parsed.error))
        return parsed;
    if (!fields.found) {
        parsed.outcome = Parsed::Outcome::NotJournal;
        return parsed;
    }
    parsed.outcome = Parsed::Outcome::Memo;
    parsed.content = memoOf(fields, today, &parsed.undated);
    return parsed;
}

QByteArray write(const ItemContent &content,
                 const QString &uid,
                 QDate today,
                 const QByteArray &previous,
                 const QDateTime &stamp)
{
    QList<ContentLine> lines;
    QString ignored;
    if (!previous.isEmpty() && contentLines(previous, &lines, &ignored)
        && parse(previous, today).outcome == Parsed::Outcome::Memo) {
        const bool foreign = foreignEntry(lines, content);
        const Required found = requiredFound(lines);
        QByteArray text;
        QStringList open;
        bool inJournal = false;
        bool written = false;
        for (const ContentLine &contentLine : lines) {
            if (contentLine.name == QLatin1String("BEGIN")) {
                open << contentLine.value.trimmed().toUpper();
                inJournal = open.size() == 2 && open.last() == QLatin1String("VJOURNAL")
                            && !written;
                if (open.size() == 1) {
                    text += line(contentLine.raw);
                    // What another program left out, a strict reader refuses the object for.
                    if (!found.version)
                        text += "VERSION:2.0\r\n";
                    if (!found.prodid)
                        text += "PRODID:" + davxml::productId() + "\r\n";
                    continue;
                }
            } else if (contentLine.name == QLatin1String("END")) {
                if (inJournal && open.size() == 2) {
                    if (!found.uid)
                        text += line(QStringLiteral("UID:") + uid);
                    text += ownedLines(content, today, foreign, stamp);
                    written = true;
                    inJournal = false;
                }
                if (!open.isEmpty())
                    open.removeLast();
            } else if (inJournal && open.size() == 2 && ownedName(contentLine.name, foreign)) {
                continue;
            }
            text += line(contentLine.raw);
        }
        return text;
    }
    QByteArray text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:" + davxml::productId()
                      + "\r\nBEGIN:VJOURNAL\r\n";
    text += line(QStringLiteral("UID:") + uid);
    text += ownedLines(content, today, false, stamp);
    text += "END:VJOURNAL\r\nEND:VCALENDAR\r\n";
    return text;
}

} // namespace morvane::sync::journal
