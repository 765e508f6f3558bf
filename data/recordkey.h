#pragma once

#include <QString>
#include <QStringView>

#include <optional>

// A record of Morvane.mdb as the commands that write it name it, for the sync's state and the
// history alike: "p:ROWID" (a person), "w:ROWID" (a weekly memo), "pad:AREA" (an area of the
// memo pad, whose one record holds the four).

namespace morvane::data {

// The numbers are those the sync's state hashes its items with: never renumbered.
enum class RecordKind {
    Person = 0,     // name, telephone, e-mail, fax, mobile
    WeeklyMemo = 1, // week number, text
    PadArea = 2,    // area number (1 to 4), text
};

struct RecordKey
{
    RecordKind kind = RecordKind::Person;
    qint64 number = 0;

    QString text() const
    {
        const char *prefix = kind == RecordKind::Person    ? "p:"
                             : kind == RecordKind::PadArea ? "pad:"
                                                           : "w:";
        return QLatin1String(prefix) + QString::number(number);
    }
    // nullopt for a text that names no record.
    static std::optional<RecordKey> parse(const QString &key)
    {
        const qsizetype colon = key.indexOf(QLatin1Char(':'));
        bool ok = false;
        const qint64 number = key.mid(colon + 1).toLongLong(&ok);
        if (colon < 0 || !ok)
            return std::nullopt;
        const QStringView prefix = QStringView(key).left(colon);
        if (prefix == QLatin1String("p"))
            return RecordKey{RecordKind::Person, number};
        if (prefix == QLatin1String("w"))
            return RecordKey{RecordKind::WeeklyMemo, number};
        if (prefix == QLatin1String("pad"))
            return RecordKey{RecordKind::PadArea, number};
        return std::nullopt;
    }
    // The kind of the record `key` names; a text that names none is taken for a weekly memo,
    // which nothing of the file matches.
    static RecordKind kindOf(const QString &key)
    {
        const std::optional<RecordKey> parsed = parse(key);
        return parsed ? parsed->kind : RecordKind::WeeklyMemo;
    }
    bool operator==(const RecordKey &) const = default;
};

} // namespace morvane::data
