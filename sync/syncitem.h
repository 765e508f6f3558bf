#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>
#include <QStringList>

#include <optional>

// What the sync carries for one item, on either side: the fields Morvane owns, as texts.

namespace morvane::sync {

enum class ItemKind {
    Person,     // name, telephone, e-mail, fax, mobile
    WeeklyMemo, // week number, text
    PadArea,    // area number (1 to 4), text
};

struct ItemContent
{
    ItemKind kind = ItemKind::Person;
    QStringList values;

    // What the last sync saw is compared through this: equal contents, equal hashes.
    QByteArray hash() const
    {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(QByteArrayView(QByteArray::number(static_cast<int>(kind))));
        for (const QString &value : values) {
            hash.addData(QByteArrayView("\x1f"));
            hash.addData(value.toUtf8());
        }
        return hash.result().toHex().left(32);
    }
    bool operator==(const ItemContent &other) const = default;
};

enum PersonField { Name, Telephone, Email, Fax, Mobile, PersonFieldCount };
// A memo's fields: where it sits (its week's number, or the pad's area 1 to 4), and its text.
enum MemoField { MemoPlace, MemoText, MemoFieldCount };

// The record of the file an item is, as the state keeps it: "p:ROWID" (a person), "w:ROWID"
// (a weekly memo), "pad:AREA" (an area of the memo pad).
struct RecordKey
{
    ItemKind kind = ItemKind::Person;
    qint64 number = 0;

    QString text() const
    {
        const char *prefix = kind == ItemKind::Person    ? "p:"
                             : kind == ItemKind::PadArea ? "pad:"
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
            return RecordKey{ItemKind::Person, number};
        if (prefix == QLatin1String("w"))
            return RecordKey{ItemKind::WeeklyMemo, number};
        if (prefix == QLatin1String("pad"))
            return RecordKey{ItemKind::PadArea, number};
        return std::nullopt;
    }
    // The kind of the record `key` names; a text that names none is taken for a weekly memo,
    // which nothing of the file matches.
    static ItemKind kindOf(const QString &key)
    {
        const std::optional<RecordKey> parsed = parse(key);
        return parsed ? parsed->kind : ItemKind::WeeklyMemo;
    }
};

} // namespace morvane::sync
