#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>
#include <QStringList>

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

} // namespace morvane::sync
