/*
 * Opens an Access database with libmdb and turns its table definitions and records into
 * AccessField and AccessTable values. open must succeed before a table is read, because it fills
 * the handle and the catalogue that the table methods search by name. Both readers load a table's
 * columns and indices and let fieldsOf describe them; readTable then fetches record by record and
 * has Private::value decode each field. Decoding works mainly on the handle's single page buffer,
 * so a record must be turned into values before the next fetch replaces the page.
 */
#include "tools/accessfile.h"

#include "data/sqlite.h"
#include "tools/messages.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QTime>

#include <mdbtools.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace morvane::tools {

namespace {

using Storage = AccessField::Storage;

constexpr int rowOffsetMask = 0x1fff; // the flags of a row's offset are in its top bits
constexpr int memoHeaderSize = MDB_MEMO_OVERHEAD;
constexpr int oleChunkBuffer = 2 * MDB_BIND_SIZE; // an LVAL chunk is at most one page

struct Mapping
{
    Storage storage;
    const char *typeName;
};

// The storage given here has to agree with the kind of QVariant that Private::value returns for
// the same type. The names are labels for messages.
Mapping mappingOf(int accessType)
{
    switch (accessType) {
    case MDB_BOOL:
        return {Storage::Integer, "Oui/Non"};
    case MDB_BYTE:
        return {Storage::Integer, "Octet"};
    case MDB_INT:
        return {Storage::Integer, "Entier"};
    case MDB_LONGINT:
        return {Storage::Integer, "Entier long"};
    case MDB_COMPLEX:
        return {Storage::Integer, "Valeurs multiples"};
    // Money and decimals leave Private::value as decimal text, not double, so an amount such as
    // 0.1 is not rounded to binary on the way.
    case MDB_MONEY:
        return {Storage::Numeric, "Monétaire"};
    case MDB_NUMERIC:
        return {Storage::Numeric, "Décimal"};
    case MDB_FLOAT:
        return {Storage::Real, "Réel simple"};
    case MDB_DOUBLE:
        return {Storage::Real, "Réel double"};
    case MDB_DATETIME:
        return {Storage::Text, "Date/Heure"};
    case MDB_TEXT:
        return {Storage::Text, "Texte"};
    case MDB_MEMO:
        return {Storage::Text, "Mémo"};
    case MDB_REPID:
        return {Storage::Text, "N° de réplication"};
    case MDB_BINARY:
        return {Storage::Blob, "Binaire"};
    case MDB_OLE:
        return {Storage::Blob, "Objet OLE"};
    // An unlisted type is kept as raw bytes, as in the default case of Private::value.
    default:
        return {Storage::Blob, "inconnu"};
    }
}

// Narrower than Storage::Integer: Yes/No and MDB_COMPLEX columns are stored as integers too but
// cannot become a key.
bool isWholeNumberKeyType(int accessType)
{
    return accessType == MDB_BYTE || accessType == MDB_INT || accessType == MDB_LONGINT;
}

// The array holds untyped pointers, so the caller must name the right T and keep index below len;
// neither is checked.
template<typename T>
T *element(GPtrArray *array, unsigned int index)
{
    return static_cast<T *>(array->pdata[index]);
}

// Takes ownership of a string allocated by libmdb and frees it with g_free. A null pointer gives a
// null QString.
QString takeGString(char *text)
{
    const QString result = text ? QString::fromUtf8(text) : QString();
    g_free(text);
    return result;
}

// A CR or LF standing alone is left as it is.
QString withUnixLineBreaks(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return text;
}

// Access keeps a date as days since 30 December 1899, the fraction being the time of day; for
// dates before 1899 the whole part goes back in time but the fraction still goes forward.
QString isoDateTime(double stored)
{
    static const QDate epoch(1899, 12, 30);
    // Three million days is about 8200 years either side of the epoch. Beyond that, or for NaN and
    // infinity, the cast to qint64 and the calendar make no sense, so the number itself is
    // returned, with the 17 digits that identify a double exactly.
    if (!std::isfinite(stored) || std::fabs(stored) > 3.0e6)
        return QString::number(stored, 'g', 17);
    // trunc rounds towards zero, which is what dates before the epoch need: -1.25 gives whole = -1
    // (29 December 1899) and a fraction of 0.25, that is 21600 seconds, hence 1899-12-29T06:00:00.
    // floor would give the 28th.
    const double whole = std::trunc(stored);
    long long seconds = std::llround(std::fabs(stored - whole) * 86400.0);
    QDate date = epoch.addDays(static_cast<qint64>(whole));
    // Rounding can reach a full day: 1.999999 leaves 86399.91 seconds, rounded to 86400. QTime
    // would wrap to midnight of the same day, so the day is carried by hand, giving
    // 1900-01-01T00:00:00.
    if (seconds >= 86400) {
        date = date.addDays(1);
        seconds -= 86400;
    }
    const QTime time = QTime(0, 0).addSecs(static_cast<int>(seconds));
    return date.toString(Qt::ISODate) + QLatin1Char('T')
           + time.toString(QStringLiteral("HH:mm:ss"));
}

// A single-precision number as the decimal that the user typed (1.1, not 1.100000023841858).
double shortestDouble(float value)
{
    // Without a precision, to_chars writes the shortest decimal that reads back as the same float;
    // widening the float directly would expose its binary error.
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminating zero; the std::string supplies the one that strtod needs.
    return std::strtod(std::string(text, written.ptr).c_str(), nullptr);
}

// libmdb turns a memo into text in a buffer of the handle's bind size and silently cuts what
// does not fit; the size is raised to what this memo needs, in the worst case of UTF-8.
size_t memoBindSize(MdbHandle *mdb, int start, int size)
{
    // Too short to hold the header, so there is no length to read.
    if (size < memoHeaderSize)
        return MDB_BIND_SIZE;
    // The top bit of the first word says that the text follows the header inside the field, so its
    // length is what remains of the field. Otherwise the low 24 bits give the length of text kept
    // elsewhere.
    const guint32 header = static_cast<guint32>(mdb_get_int32(mdb->pg_buf, start));
    const size_t stored = (header & 0x80000000u) ? size_t(size - memoHeaderSize)
                                                 : size_t(header & 0x00ffffffu);
    // One stored byte can grow to three in UTF-8, as the euro sign of a one-byte code page does;
    // the 16 leaves room for the terminator. A memo of 20000 bytes asks for 60016.
    return std::max<size_t>(MDB_BIND_SIZE, 3 * stored + 16);
}

} // namespace

struct AccessFile::Private
{
    // Owned here: null until open succeeds, closed by the destructor of AccessFile.
    MdbHandle *mdb = nullptr;

    // Needs an open handle. The comparison is exact, including case, and the entry returned still
    // belongs to the handle, so callers must not free it. Null when no user table has that name.
    MdbCatalogEntry *entry(const QString &table) const
    {
        GPtrArray *catalog = mdb->catalog;
        for (unsigned int i = 0; catalog && i < catalog->len; ++i) {
            MdbCatalogEntry *e = element<MdbCatalogEntry>(catalog, i);
            if (e->object_type == MDB_TABLE && mdb_is_user_table(e)
                && QString::fromUtf8(e->object_name) == table)
                return e;
        }
        return nullptr;
    }

    // field.start is an offset into pg_buf, so this works only while the page holding the field's
    // record is still loaded there.
    QVariant value(MdbColumn *column, const MdbField &field)
    {
        const int type = column->col_type;
        // Yes/No fields keep their value in the null mask and are never Null.
        if (type == MDB_BOOL)
            return QVariant::fromValue<qint64>(field.is_null ? 0 : 1);
        if (field.is_null)
            return {};
        const int start = field.start;
        unsigned char *page = mdb->pg_buf;
        switch (type) {
        case MDB_BYTE:
            return QVariant::fromValue<qint64>(mdb_get_byte(page, start));
        case MDB_INT:
            // The cast makes the 16 bits signed: 0xFFFF becomes -1, not 65535.
            return QVariant::fromValue<qint64>(static_cast<qint16>(mdb_get_int16(page, start)));
        case MDB_LONGINT:
        case MDB_COMPLEX:
            return QVariant::fromValue<qint64>(static_cast<qint32>(mdb_get_int32(page, start)));
        case MDB_FLOAT:
            return shortestDouble(mdb_get_single(page, start));
        case MDB_DOUBLE:
            return mdb_get_double(page, start);
        case MDB_DATETIME:
            return isoDateTime(mdb_get_double(page, start));
        case MDB_MONEY:
            return takeGString(mdb_money_to_string(mdb, start));
        case MDB_NUMERIC:
            // Scale and precision belong to the column; the record holds only the digits and the
            // sign.
            return takeGString(
                mdb_numeric_to_string(mdb, start, column->col_scale, column->col_prec));
        case MDB_REPID:
            return takeGString(mdb_uuid_to_string(page, start));
        case MDB_TEXT:
            return withUnixLineBreaks(
                takeGString(mdb_col_to_string(mdb, page, start, MDB_TEXT, field.siz)));
        case MDB_MEMO: {
            // The bind size is a setting of the whole handle, not of one call, so it is put back
            // as soon as the memo is converted.
            mdb_set_bind_size(mdb, memoBindSize(mdb, start, field.siz));
            QString text = takeGString(mdb_col_to_string(mdb, page, start, MDB_MEMO, field.siz));
            mdb_set_bind_size(mdb, MDB_BIND_SIZE);
            return withUnixLineBreaks(std::move(text));
        }
        case MDB_OLE: {
            // The fetch left the field's 12-byte header in the bound buffer.
            size_t size = 0;
            void *data = mdb_ole_read_full(mdb, column, &size);
            // Copies the bytes, zeros included since the size is explicit, so the buffer can be
            // released. It comes from malloc, hence free and not g_free.
            QByteArray bytes(static_cast<const char *>(data), qsizetype(size));
            std::free(data);
            return bytes;
        }
        default:
            // A deep copy, as the next page read overwrites the buffer.
            return QByteArray(reinterpret_cast<const char *>(page) + start, field.siz);
        }
    }
};

AccessFile::AccessFile()
    : d(std::make_unique<Private>())
{}

// Has to be defined where Private is complete, or unique_ptr could not delete it.
AccessFile::~AccessFile()
{
    if (d->mdb)
        mdb_close(d->mdb);
}

bool AccessFile::hasAccessSignature(const QString &path)
{
    return data::hasAccessSignature(data::fileHead(path));
}

// The checks go from the general to the specific so that each failure gets its own message; error
// must not be null.
bool AccessFile::open(const QString &path, QString *error)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        *error = QStringLiteral("le fichier « %1 » n'existe pas.").arg(shownPath(path));
        return false;
    }
    QFile file(path);
    // A directory exists but is no file, and since it is never opened there is no errorString to
    // add for it. The trial opening catches missing permissions.
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("le fichier « %1 » ne peut pas être lu%2.")
                     .arg(shownPath(path),
                          info.isFile() ? QStringLiteral(" : ") + file.errorString() : QString());
        return false;
    }
    file.close();
    // Comes after the trial opening because an unreadable file also gives false here and would be
    // reported as not being an Access database.
    if (!hasAccessSignature(path)) {
        *error = QStringLiteral(
                     "le fichier « %1 » n'est pas une base Access (Jet 3, Jet 4 ou ACE).")
                     .arg(shownPath(path));
        if (data::hasSqliteHeader(data::fileHead(path)))
            *error += QStringLiteral("\nC'est une base SQLite : si c'est un Morvane.mdb, Morvane "
                                     "l'ouvre tel quel (« morvane-db check » le vérifie).");
        return false;
    }

    // libmdb converts texts into the character set that MDB_ICONV names; SQLite wants UTF-8.
    const QByteArray charset = qgetenv("MDB_ICONV");
    // An unset or empty variable is left alone, since libmdb then uses UTF-8 by itself.
    const bool overrideCharset = !charset.isEmpty() && charset.toUpper() != "UTF-8";
    if (overrideCharset)
        qputenv("MDB_ICONV", "UTF-8");
    // The environment belongs to the whole process, so the override lasts for this call only and
    // is undone whether or not it succeeds.
    d->mdb = mdb_open(QFile::encodeName(path).constData(), MDB_NOFLAGS);
    if (overrideCharset)
        qputenv("MDB_ICONV", charset);

    if (!d->mdb || !mdb_read_catalog(d->mdb, MDB_TABLE)) {
        if (d->mdb)
            mdb_close(d->mdb);
        // Cleared so that the destructor does not close the handle a second time.
        d->mdb = nullptr;
        *error = QStringLiteral("le fichier « %1 » a l'en-tête d'une base Access mais son contenu "
                                "est illisible (fichier abîmé ou d'un format inconnu).")
                     .arg(shownPath(path));
        return false;
    }
    return true;
}

QString AccessFile::formatName() const
{
    // With no open database the name is that of Jet 4.
    switch (d->mdb ? d->mdb->f->jet_version : guint32(MDB_VER_JET4)) {
    case MDB_VER_JET3:
        return QStringLiteral("Jet 3 (Access 97)");
    case MDB_VER_JET4:
        return QStringLiteral("Jet 4 (Access 2000 à 2003)");
    case MDB_VER_ACCDB_2007:
        return QStringLiteral("ACE (Access 2007)");
    case MDB_VER_ACCDB_2010:
        return QStringLiteral("ACE (Access 2010)");
    default:
        return QStringLiteral("ACE (Access 2013 ou plus récent)");
    }
}

QStringList AccessFile::tableNames() const
{
    QStringList names;
    GPtrArray *catalog = d->mdb ? d->mdb->catalog : nullptr;
    for (unsigned int i = 0; catalog && i < catalog->len; ++i) {
        MdbCatalogEntry *entry = element<MdbCatalogEntry>(catalog, i);
        // The same test as in Private::entry; they must stay alike for every name listed here to
        // be found by readFields and readTable.
        if (entry->object_type == MDB_TABLE && mdb_is_user_table(entry))
            names << QString::fromUtf8(entry->object_name);
    }
    return names;
}

namespace {

// Frees the definition on every way out of a reader, early errors included. Never copy one: both
// copies would free the same table.
struct TableDefinition
{
    MdbTableDef *table = nullptr;
    ~TableDefinition()
    {
        if (table)
            mdb_free_tabledef(table);
    }
};

// Expects mdb_read_columns and mdb_read_indices to have been called on the table.
QVector<AccessField> fieldsOf(MdbTableDef *table)
{
    // Stays -1, which matches no column, when there is no primary key or it spans several columns.
    int primaryKeyColumn = -1;
    for (unsigned int i = 0; table->indices && i < table->indices->len; ++i) {
        const MdbIndex *index = element<MdbIndex>(table->indices, i);
        // key_col_num counts from 1, the columns array from 0: a key on the third column gives 2.
        if (index->index_type == 1 && index->num_keys == 1)
            primaryKeyColumn = index->key_col_num[0] - 1;
    }
    QVector<AccessField> fields;
    for (unsigned int i = 0; i < table->num_cols; ++i) {
        const MdbColumn *column = element<MdbColumn>(table->columns, i);
        const Mapping mapping = mappingOf(column->col_type);
        AccessField field{QString::fromUtf8(column->name),
                          mapping.storage,
                          QString::fromUtf8(mapping.typeName)};
        // An autonumber counts even when it is not the primary key, so one table can have two such
        // fields, for instance an autonumber beside a Byte primary key. The choice is left to the
        // caller.
        field.key = (column->is_long_auto && column->col_type == MDB_LONGINT)
                    || (int(i) == primaryKeyColumn && isWholeNumberKeyType(column->col_type));
        fields << field;
    }
    return fields;
}

} // namespace

bool AccessFile::readFields(const QString &name, QVector<AccessField> *fields, QString *error)
{
    MdbCatalogEntry *entry = d->entry(name);
    // An unknown table and an unreadable definition both end as a null table and share one
    // message. *fields is then untouched.
    TableDefinition definition{entry ? mdb_read_table(entry) : nullptr};
    if (!definition.table) {
        *error = QStringLiteral("la définition de la table « %1 » est illisible.").arg(name);
        return false;
    }
    mdb_read_columns(definition.table);
    mdb_read_indices(definition.table);
    *fields = fieldsOf(definition.table);
    return true;
}

// Keeps the whole table in memory. On failure *result may already hold the fields and some of the
// rows, so it is to be used only when this returns true.
bool AccessFile::readTable(const QString &name, AccessTable *result, QString *error)
{
    MdbCatalogEntry *entry = d->entry(name);
    TableDefinition definition{entry ? mdb_read_table(entry) : nullptr};
    MdbTableDef *table = definition.table;
    if (!table) {
        *error = QStringLiteral("la définition de la table « %1 » est illisible.").arg(name);
        return false;
    }
    mdb_read_columns(table);
    mdb_read_indices(table);
    result->name = name;
    result->fields = fieldsOf(table);
    // The final count compares rows with this table's total, so rows from an earlier read must not
    // remain.
    result->rows.clear();

    // OLE objects are read through a bound buffer; other values straight from the page, which
    // keeps Null apart from an empty text and memos whole.
    std::vector<std::vector<char>> oleBuffers;
    for (unsigned int i = 0; i < table->num_cols; ++i) {
        if (element<MdbColumn>(table->columns, i)->col_type == MDB_OLE) {
            oleBuffers.emplace_back(oleChunkBuffer);
            // libmdb numbers columns from 1 here. The pointer stays valid as oleBuffers grows,
            // because moving an inner vector keeps its storage, and the buffers must live as long
            // as rows are fetched.
            mdb_bind_column(table, int(i) + 1, oleBuffers.back().data(), nullptr);
        }
    }

    MdbHandle *mdb = d->mdb;
    // At least one element, so that data() is usable even for a table without columns.
    std::vector<MdbField> cracked(std::max(1u, table->num_cols));
    mdb_rewind_table(table);
    while (mdb_fetch_row(table)) {
        // mdb_fetch_row leaves the row's page in pg_buf and cur_row just past it.
        int start = 0;
        size_t size = 0;
        const int row = int(table->cur_row) - 1;
        // mdb_find_row returns 0 on success and leaves the flags in start: 0x4F80 masked gives the
        // offset 0x0F80. A failure of either call ends as a negative count.
        const int count = mdb_find_row(mdb, row, &start, &size) == 0
                              ? mdb_crack_row(table, start & rowOffsetMask, size, cracked.data())
                              : -1;
        // One bad record fails the whole table; it is not skipped, so no incomplete copy passes
        // for a full one.
        if (count < 0) {
            *error
                = QStringLiteral("un enregistrement de la table « %1 » est illisible.").arg(name);
            return false;
        }
        // Starts with every value Null, so a column that the record does not mention stays Null
        // and rows keep one value per field.
        QVariantList values(table->num_cols);
        for (int i = 0; i < count; ++i) {
            // The slot comes from the field's own column number, not from its position in cracked.
            const int column = cracked[size_t(i)].colnum;
            if (column < 0 || column >= int(table->num_cols))
                continue;
            values[column] = d->value(element<MdbColumn>(table->columns, unsigned(column)),
                                      cracked[size_t(i)]);
        }
        result->rows << values;
    }
    // Catches a fetch loop that ended early without an error: if the definition announces 120
    // records and 118 were read, the table is refused.
    if (result->rows.size() != qsizetype(table->num_rows)) {
        *error = QStringLiteral("la table « %1 » annonce %2 enregistrements mais %3 seulement ont "
                                "pu être lus.")
                     .arg(name)
                     .arg(table->num_rows)
                     .arg(result->rows.size());
        return false;
    }
    return true;
}

} // namespace morvane::tools
