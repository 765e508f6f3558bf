#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <functional>
#include <memory>

// Reading a genuine Access database (Jet 3, Jet 4, ACE) through libmdb, never writing to it.
// Values come out as SQLite will store them: whole numbers as qint64, floating numbers as
// double, texts as QString with CR LF turned into "\n", dates as ISO 8601 text, binary data as
// QByteArray, Null as a null QVariant.
//
// The file may be damaged or made to harm: every size and count it gives is checked against
// what the format and the file can hold before anything is read with it, and a value that
// cannot be read whole is an error, never an empty or a shortened value.

namespace morvane::access {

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

// libmdb reports what it finds wrong only as English lines on standard error, and goes on with
// what it could read. While it lives, this sends standard error into memory, so that each
// line counts as a failure of the read it came from and never reaches the user raw.
class ReaderComplaints
{
public:
    ReaderComplaints();
    ReaderComplaints(const ReaderComplaints &) = delete;
    ReaderComplaints &operator=(const ReaderComplaints &) = delete;
    ~ReaderComplaints();

    // What was written since the last call.
    QByteArray takeNew();

private:
    int m_capture = -1;
    int m_savedStandardError = -1;
    long long m_seen = 0;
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

    // Why `path` cannot be read as an Access file, in French, or an empty string: it must be a
    // readable file with an Access signature. Looks at nothing beyond the first bytes.
    static QString refusalToRead(const QString &path);

    // Lines libmdb writes on standard error are read from `complaints` after every step, which
    // then fails.
    void setComplaints(ReaderComplaints *complaints);

    // Opens `path` for reading and reads its header. Returns false with *error in French.
    bool open(const QString &path, QString *error);
    // Reads the list of tables; open() first.
    bool readCatalog(QString *error);

    // "Jet 3", "Jet 4", "ACE (Access 2007)", ...
    QString formatName() const;

    // The user tables (not the system ones), as the file spells them.
    QStringList tableNames() const;

    // The fields of a table, in the file's order, without reading its records.
    bool readFields(const QString &name, QVector<AccessField> *fields, QString *error);

    // Reads every record of a table, handing each to `takeRow` as it is read; a false from
    // `takeRow` stops the read. Returns false with *error in French.
    using RowSink = std::function<bool(const QVariantList &row)>;
    bool readRows(const QString &name, const RowSink &takeRow, QString *error);

    // The fields and every record of a table. Returns false with *error in French.
    bool readTable(const QString &name, AccessTable *result, QString *error);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace morvane::access
