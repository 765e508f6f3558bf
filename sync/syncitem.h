#pragma once

#include "data/recordkey.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>
#include <QStringList>

// What the sync carries for one item, on either side: the fields Morvane owns, as texts.

namespace morvane::sync {

// The kinds of items are the kinds of the file's records.
using ItemKind = data::RecordKind;
using data::RecordKey;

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

} // namespace morvane::sync
