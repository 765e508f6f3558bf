#pragma once

#include <QList>
#include <QString>

// What a data source tells of its stores and deletions to whoever keeps the texts' earlier
// versions: it is told after SQLite took a store, and before a record goes. Nothing it does
// may throw into the data source or make a store wait.

namespace morvane::data {

struct StoredText
{
    QString field;  // as the file spells it
    QString before; // the field's text before the store (or, deleting, as the file holds it)
    QString after;  // the text stored (or, deleting, as its box shows it)
};

class StoreObserver
{
public:
    virtual ~StoreObserver() = default;
    // `inserted`: the record is new in the file (begun by addNew or by typing).
    virtual void stored(const QString &table,
                        qint64 rowId,
                        const QList<StoredText> &texts,
                        bool inserted)
        = 0;
    virtual void deleting(const QString &table, qint64 rowId, const QList<StoredText> &texts) = 0;
};

} // namespace morvane::data
