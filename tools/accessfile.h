#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <memory>

// Reading a genuine Access database (Jet 3, Jet 4, ACE) through libmdb, never writing to it.
// Values come out as SQLite will store them: whole numbers as qint64, floating numbers as
// double, texts as QString with CR LF turned into "\n", dates as ISO 8601 text, binary data as
// QByteArray, Null as a null QVariant.

namespace morvane::tools {

struct AccessField
{
    enum class Storage { Integer, Real, Numeric, Text, Blob };

    QString name;     // as the file spells it
    Storage storage;  // what SQLite holds the values as
    QString typeName; // the Access type, for messages
    // An autonumber, or the whole primary key, of a whole-number type: a candidate for
    // INTEGER PRIMARY KEY.
    bool key = false;
};

struct AccessTable
{
    QString name;
    QVector<AccessField> fields;
    QList<QVariantList> rows; // one value per field, in the order of `fields`
};

class AccessFile
{
public:
    AccessFile();
    AccessFile(const AccessFile &) = delete;
    AccessFile &operator=(const AccessFile &) = delete;
    ~AccessFile();

    // True when the first bytes of `path` are those of a Jet or ACE database. Unreadable files
    // give false.
    static bool hasAccessSignature(const QString &path);

    // Opens `path` for reading. Returns false with *error in French.
    bool open(const QString &path, QString *error);

    // "Jet 3", "Jet 4", "ACE (Access 2007)", ...
    QString formatName() const;

    // The user tables (not the system ones), as the file spells them.
    QStringList tableNames() const;

    // The fields of a table, in the file's order, without reading its records.
    bool readFields(const QString &table, QVector<AccessField> *fields, QString *error);

    // The fields and every record of a table. Returns false with *error in French.
    bool readTable(const QString &table, AccessTable *result, QString *error);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace morvane::tools
