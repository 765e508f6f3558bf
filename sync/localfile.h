#pragma once

#include "data/namedconnection.h"
#include "sync/syncitem.h"

#include <QList>
#include <QString>

class QSqlError;
class QSqlQuery;

namespace morvane::history {
struct KeyedChange;
}

// Morvane.mdb as the sync sees it: its persons, weekly memos and memo pad areas as items
// keyed by record ("p:ROWID", "w:ROWID", "pad:N"), read at once, and changes written back in
// one transaction that skips any record changed by someone else since it was read.

namespace morvane::sync {

struct LocalItem
{
    QString key;
    ItemContent content;
};

struct LocalChange
{
    enum class Op { Insert, Update, Delete };
    Op op = Op::Update;
    QString key;             // Update, Delete; an Insert of a pad area names its area
    ItemContent content;     // Insert, Update
    QByteArray expectedHash; // Update, Delete: the record as it was read; empty for none
    // Filled by apply():
    bool applied = false;
    QString resultKey; // the record written (an Insert's new one)
};

class LocalFile
{
public:
    LocalFile() = default;
    LocalFile(const LocalFile &) = delete;
    LocalFile &operator=(const LocalFile &) = delete;
    ~LocalFile();

    // Opens DIR/Morvane.mdb once the window's checks pass. False with *error in French.
    bool open(const QString &path, QString *error);

    // Persons; weekly memos (a Null memo is no item: the window deletes it) and the memo
    // pad's non-empty areas.
    bool read(QList<LocalItem> *persons, QList<LocalItem> *memos, QString *error);

    // All of `changes` in one transaction; a change whose record no longer holds what was
    // read is left out (applied false) and left to the next sync.
    bool apply(QList<LocalChange> *changes, QString *error);

    // A consistent copy of the file at `path` (a file that does not exist or is empty).
    bool copyTo(const QString &path, QString *error);

    // What tells this file from another at the same place, kept in SQLite's header (its
    // application id and user version, which Morvane uses for nothing else) so that it travels
    // with every copy: the id of the file's line of copies, and how many passes changed it. A
    // file the sync never marked reads {0, 0}.
    struct Mark
    {
        qint32 id = 0;
        qint32 generation = 0;
        bool operator==(const Mark &) const = default;
    };
    bool readMark(Mark *mark, QString *error);
    bool writeMark(const Mark &mark, QString *error);

private:
    bool findNames(QString *error);
    // False with SQLite's refusal in *refused.
    bool readRow(const QString &key, ItemContent *content, bool *exists, QSqlError *refused) const;
    QString selectOf(const RecordKey &record) const;
    static bool contentOf(const RecordKey &record, const QSqlQuery &query, ItemContent *content);
    bool findPadRow(QSqlError *refused);
    // apply()'s steps, each false with SQLite's refusal in *refused.
    bool beginWrite(QSqlError *refused);
    bool applyOne(LocalChange *change, QList<history::KeyedChange> *versions, QSqlError *refused);
    bool readAsRead(LocalChange *change,
                    QStringList *before,
                    bool *asRead,
                    QSqlError *refused) const;
    bool prepareAreaWrite(QSqlQuery *write, const LocalChange &change) const;
    bool prepareRowWrite(QSqlQuery *write, const LocalChange &change) const;
    bool keepVersionsAndCommit(const QList<history::KeyedChange> &versions, QSqlError *refused);
    // The person's fields as the file spells them, quoted, between `separator`s.
    QString personColumns(QStringView separator) const;

    QString m_path;
    data::NamedConnection m_connection;
    QString m_personTable, m_memoTable, m_padTable;
    QStringList m_personFields; // Nom_pers, Tph, E_mail, Fax, Portable as the file spells them
    QString m_weekField, m_commentField;
    QStringList m_padFields; // mémo1 .. Mémo4
    qint64 m_padRow = -1;
};

} // namespace morvane::sync
