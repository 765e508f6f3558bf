#include "access/accessfile.h"

#include "access/accessvalues.h"
#include "data/filefailure.h"
#include "data/sqlite.h"
#include "newfile/messages.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <mdbtools.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane::access {

namespace {

using namespace accessvalues;

constexpr int rowOffsetMask = 0x1fff; // the flags of a row's offset are in its top bits

// What the format allows, against which every count of a table definition is checked before
// libmdb sizes or walks anything with it. Access allows 255 fields and 32 indexes per table;
// relationships add indexes of their own.
constexpr unsigned int maxColumns = MDB_MAX_COLS;
constexpr unsigned int maxRealIndexes = 64;
constexpr unsigned int maxIndexes = 256;

template<typename T>
T *element(GPtrArray *array, unsigned int index)
{
    return array && index < array->len ? static_cast<T *>(array->pdata[index]) : nullptr;
}

QString takeGString(char *text)
{
    const QString result = text ? QString::fromUtf8(text) : QString();
    g_free(text);
    return result;
}

// libmdb walks a table's pages through its usage map, which it takes as present and at least
// its 5-byte head long.
bool hasUsageMap(const MdbTableDef *table)
{
    return table && table->usage_map && table->map_sz >= 5;
}

// True when the pages a table's usage map gives it go past the end of the file: what is left
// of a file cut short. A map is either a bitmap of pages from a first one, or a list of the
// pages that hold such bitmaps.
bool reachesBeyondEnd(const MdbTableDef *table, qint64 pageCount)
{
    const unsigned char *map = table ? table->usage_map : nullptr;
    const size_t size = table ? table->map_sz : 0;
    if (!map || size < 5)
        return false;
    unsigned char word[4];
    const auto pageAt = [&](size_t at) {
        std::copy(map + at, map + at + 4, word);
        return qint64(guint32(mdb_get_int32(word, 0)));
    };
    if (map[0] == 0) {
        const qint64 first = pageAt(1);
        for (size_t byte = 5; byte < size; ++byte) {
            for (int bit = 0; bit < 8; ++bit) {
                if ((map[byte] & (1 << bit)) && first + qint64(byte - 5) * 8 + bit >= pageCount)
                    return true;
            }
        }
    } else if (map[0] == 1) {
        for (size_t at = 1; at + 4 <= size; at += 4) {
            if (pageAt(at) >= pageCount)
                return true;
        }
    }
    return false;
}

struct TableDefinition
{
    MdbTableDef *table = nullptr;
    ~TableDefinition()
    {
        if (table)
            mdb_free_tabledef(table);
    }
};

} // namespace

ReaderComplaints::ReaderComplaints()
{
    std::fflush(stderr);
    m_capture = ::memfd_create("morvane-reader-complaints", MFD_CLOEXEC);
    // Kernels without memfd: an unnamed file of the temporary folder.
    if (m_capture < 0)
        m_capture = ::open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    m_savedStandardError = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (m_capture >= 0)
        ::dup2(m_capture, STDERR_FILENO);
}

ReaderComplaints::~ReaderComplaints()
{
    std::fflush(stderr);
    if (m_savedStandardError >= 0) {
        ::dup2(m_savedStandardError, STDERR_FILENO);
        ::close(m_savedStandardError);
    }
    if (m_capture >= 0)
        ::close(m_capture);
}

QByteArray ReaderComplaints::takeNew()
{
    std::fflush(stderr);
    if (m_capture < 0)
        return {};
    const off_t end = ::lseek(m_capture, 0, SEEK_CUR);
    if (end <= m_seen)
        return {};
    // Enough to tell what went wrong; the rest is not read.
    QByteArray text(qsizetype(std::min<long long>(end - m_seen, 4096)), '\0');
    const ssize_t got = ::pread(m_capture, text.data(), size_t(text.size()), m_seen);
    text.truncate(got > 0 ? qsizetype(got) : 0);
    m_seen = end;
    return text.isEmpty() ? QByteArray("?") : text;
}

struct AccessFile::Private
{
    MdbHandle *mdb = nullptr;
    ReaderComplaints *complaints = nullptr;
    qint64 pageCount = 0;
    bool beyondEnd = false; // a page the file should have is past its end

    // True when libmdb has written anything since the last look. Its words are never read:
    // whether the read went past the end of the file is told by the page libmdb last asked for
    // (mdb_read_pg records it, read or not) and by the file's size now, which a file cut while
    // it is read makes smaller than at open().
    bool complained()
    {
        if (!complaints || complaints->takeNew().isEmpty())
            return false;
        if (mdb && pageCount > 0 && qint64(mdb->cur_pg) >= pageCount)
            beyondEnd = true;
        if (mdb && mdb->f && mdb->f->stream && mdb->fmt) {
            // The descriptor libmdb reads: the confined reader may not look a path up.
            struct stat status
            {};
            if (::fstat(::fileno(mdb->f->stream), &status) == 0
                && qint64(status.st_size) < pageCount * qint64(mdb->fmt->pg_size))
                beyondEnd = true;
        }
        return true;
    }

    // The French refusal of a file in which `what` went wrong, reading `table` if given.
    QString problem(const QString &what, const MdbTableDef *table = nullptr)
    {
        if (table && reachesBeyondEnd(table, pageCount))
            beyondEnd = true;
        return (beyondEnd ? QStringLiteral("le fichier Access est tronqué : ")
                          : QStringLiteral("le fichier Access est endommagé : "))
               + what;
    }

    MdbCatalogEntry *entry(const QString &table) const
    {
        GPtrArray *catalog = mdb ? mdb->catalog : nullptr;
        for (unsigned int i = 0; catalog && i < catalog->len; ++i) {
            MdbCatalogEntry *e = element<MdbCatalogEntry>(catalog, i);
            if (e && e->object_type == MDB_TABLE && mdb_is_user_table(e)
                && QString::fromUtf8(e->object_name) == table)
                return e;
        }
        return nullptr;
    }

    // Right after mdb_read_table, while the definition page is still in pg_buf: whether the
    // pages its usage maps are said to be on are past the end of the file.
    void checkMapPages(const MdbCatalogEntry *e)
    {
        if (beyondEnd || mdb->cur_pg != e->table_pg)
            return;
        for (const int offset :
             {int(mdb->fmt->tab_usage_map_offset), int(mdb->fmt->tab_free_map_offset)}) {
            if (qint64(guint32(mdb_get_int32(mdb->pg_buf, offset)) >> 8) >= pageCount)
                beyondEnd = true;
        }
    }

    // Reads and checks the definition of a table: its counts, its fields, their names.
    bool load(const QString &name, TableDefinition *definition, QString *error)
    {
        const auto unreadable = [&] {
            *error = problem(QStringLiteral("la définition de la table « %1 » est illisible.")
                                 .arg(name),
                             definition->table);
            return false;
        };
        MdbCatalogEntry *e = entry(name);
        if (e && qint64(e->table_pg) >= pageCount)
            beyondEnd = true;
        definition->table = e && !beyondEnd ? mdb_read_table(e) : nullptr;
        if (e)
            checkMapPages(e);
        MdbTableDef *table = definition->table;
        if (!hasUsageMap(table) || complained() || reachesBeyondEnd(table, pageCount)
            || table->num_cols == 0 || table->num_cols > maxColumns
            || table->num_var_cols > table->num_cols || table->num_real_idxs > maxRealIndexes
            || table->num_idxs > maxIndexes) {
            return unreadable();
        }
        if (!mdb_read_columns(table) || complained() || !table->columns
            || table->columns->len != table->num_cols) {
            return unreadable();
        }
        // Two fields never share a name, a bit of the null mask, a slot among the variable
        // fields or bytes among the fixed ones: a definition where they do would give one
        // field's value to another.
        QSet<QString> names;
        QSet<int> numbers;
        QSet<unsigned int> variableSlots;
        QList<std::pair<int, int>> fixedRanges;
        for (unsigned int i = 0; i < table->num_cols; ++i) {
            const MdbColumn *column = element<MdbColumn>(table->columns, i);
            const QString field = column ? QString::fromUtf8(column->name) : QString();
            if (field.isEmpty() || names.contains(field.toCaseFolded()) || column->col_num < 0
                || column->col_num >= int(maxColumns) || numbers.contains(column->col_num)) {
                return unreadable();
            }
            names.insert(field.toCaseFolded());
            numbers.insert(column->col_num);
            if (!column->is_fixed) {
                if (variableSlots.contains(column->var_col_num))
                    return unreadable();
                variableSlots.insert(column->var_col_num);
            } else if (column->col_size > 0) {
                const std::pair<int, int> range{column->fixed_offset,
                                                column->fixed_offset + column->col_size};
                for (const auto &[start, end] : std::as_const(fixedRanges)) {
                    if (range.first < end && start < range.second)
                        return unreadable();
                }
                fixedRanges << range;
            }
        }
        // Indexes only tell which field is the key; a table whose indexes are unreadable
        // still has its records.
        mdb_read_indices(table);
        return complained() ? unreadable() : true;
    }

    // The record mdb_fetch_row just fetched, which it left in pg_buf with cur_row just past it.
    // False where it cannot be read, with the field that could not (none where the record
    // itself could not).
    bool readRecord(MdbTableDef *table,
                    std::vector<MdbField> &cracked,
                    QVariantList *values,
                    QString *field)
    {
        int start = 0;
        size_t size = 0;
        const int row = int(table->cur_row) - 1;
        if (complained() || row < 0 || mdb_find_row(mdb, row, &start, &size) != 0)
            return false;
        start &= rowOffsetMask;
        std::fill(cracked.begin(), cracked.end(), MdbField{});
        if (mdb_crack_row(table, start, size, cracked.data()) < 0 || complained())
            return false;
        values->resize(table->num_cols);
        for (unsigned int i = 0; i < table->num_cols; ++i) {
            const MdbColumn *column = element<MdbColumn>(table->columns, i);
            const Outcome outcome = value(column, cracked[i], start, size, &(*values)[i]);
            if (outcome == Outcome::BeyondEnd)
                beyondEnd = true;
            if (outcome != Outcome::Read || complained()) {
                *field = QString::fromUtf8(column->name);
                return false;
            }
        }
        return true;
    }

    // The refusal of the count-th record of the table, or of one of its fields.
    QString unreadableRecord(const QString &name,
                             const MdbTableDef *table,
                             qint64 count,
                             const QString &field)
    {
        const QString record
            = QStringLiteral("l'enregistrement %1 de la table « %2 »").arg(count).arg(name);
        return problem(field.isEmpty() ? record + QStringLiteral(" est illisible.")
                                       : QStringLiteral("le champ « %1 » de %2 est illisible.")
                                             .arg(field, record),
                       table);
    }

    // Once the records are read, count of them: the refusal of a table whose reading ended in
    // a complaint, or that holds another number of them than it says; empty where all is well.
    QString afterLastRecord(const QString &name, const MdbTableDef *table, qint64 count)
    {
        if (complained()) {
            return problem(count == 0
                               ? QStringLiteral(
                                     "les enregistrements de la table « %1 » sont illisibles.")
                                     .arg(name)
                               : QStringLiteral(
                                     "la table « %1 » est illisible après son enregistrement %2.")
                                     .arg(name)
                                     .arg(count),
                           table);
        }
        if (count == qint64(table->num_rows))
            return {};
        const QString found = count == 0 ? QStringLiteral("on n'en trouve aucun")
                              : count < qint64(table->num_rows)
                                  ? QStringLiteral("on n'en trouve que %1").arg(count)
                                  : QStringLiteral("on en trouve %1").arg(count);
        return problem(QStringLiteral("la table « %1 » annonce %2, mais %3.")
                           .arg(name, newfile::recordCount(table->num_rows), found),
                       table);
    }

    // One value of the row the page holds between rowStart and rowStart + rowSize.
    Outcome value(const MdbColumn *column,
                  const MdbField &field,
                  int rowStart,
                  size_t rowSize,
                  QVariant *result)
    {
        const int type = column->col_type;
        // Yes/No fields keep their value in the null mask and are never Null.
        if (type == MDB_BOOL) {
            *result = QVariant::fromValue<qint64>(field.is_null ? 0 : 1);
            return Outcome::Read;
        }
        if (field.is_null) {
            *result = QVariant();
            return Outcome::Read;
        }
        const int start = field.start;
        const int size = field.siz;
        if (start < rowStart || size < 0
            || qint64(start) + size > qint64(rowStart) + qint64(rowSize) || size < fixedSize(type))
            return Outcome::Damaged;
        if (type == MDB_MEMO || type == MDB_OLE)
            return longField(type, start, size, result);
        *result = inRow(column, start, size);
        return Outcome::Read;
    }

    // A value held whole in the row, at start in the page: a number, a date, a text, bytes.
    QVariant inRow(const MdbColumn *column, int start, int size)
    {
        unsigned char *page = mdb->pg_buf;
        const char *bytes = reinterpret_cast<const char *>(page) + start;
        switch (column->col_type) {
        case MDB_BYTE:
            return QVariant::fromValue<qint64>(mdb_get_byte(page, start));
        case MDB_INT:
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
            return takeGString(
                mdb_numeric_to_string(mdb, start, column->col_scale, column->col_prec));
        case MDB_REPID:
            return takeGString(mdb_uuid_to_string(page, start));
        case MDB_TEXT:
            return withUnixLineBreaks(decodedText(mdb, bytes, size_t(size)));
        default:
            return QByteArray(bytes, size);
        }
    }

    // A memo or an OLE object, whose row holds a header pointing at pages of its own.
    Outcome longField(int type, int start, int size, QVariant *result)
    {
        // An empty memo is stored without a header.
        if (size == 0) {
            *result = type == MDB_MEMO ? QVariant(QStringLiteral("")) : QVariant(QByteArray(""));
            return Outcome::Read;
        }
        const auto *header = reinterpret_cast<const unsigned char *>(mdb->pg_buf) + start;
        QByteArray stored;
        const Outcome outcome = longValue(mdb, pageCount, header, size, &stored);
        if (outcome != Outcome::Read)
            return outcome;
        if (type == MDB_MEMO)
            *result = withUnixLineBreaks(
                decodedText(mdb, stored.constData(), size_t(stored.size())));
        else
            *result = stored;
        return Outcome::Read;
    }
};

AccessFile::AccessFile()
    : d(std::make_unique<Private>())
{}

AccessFile::~AccessFile()
{
    if (d->mdb)
        mdb_close(d->mdb);
}

bool AccessFile::hasAccessSignature(const QString &path)
{
    return data::hasAccessSignature(data::fileHead(path));
}

QString AccessFile::refusalToRead(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("le fichier « %1 » n'existe pas.").arg(newfile::shownPath(path));
    if (!info.isFile())
        return QStringLiteral("le fichier « %1 » ne peut pas être lu.").arg(newfile::shownPath(path));
    // The system's reason in French: QFile words it in English.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int cause = errno;
        const data::FileFailure failure = data::fileFailureOfErrno(cause);
        return QStringLiteral("le fichier « %1 » ne peut pas être lu : %2.")
            .arg(newfile::shownPath(path),
                 failure == data::FileFailure::Other
                     ? QStringLiteral("erreur système n° %1").arg(cause)
                     : data::fileFailureCause(failure));
    }
    ::close(fd);
    const QByteArray head = data::fileHead(path);
    if (data::hasAccessSignature(head))
        return QString();
    QString error = QStringLiteral(
                        "le fichier « %1 » n'est pas une base Access (Jet 3, Jet 4 ou ACE).")
                        .arg(newfile::shownPath(path));
    if (data::hasSqliteHeader(head))
        error += QStringLiteral("\nC'est une base SQLite : si c'est un Morvane.mdb, Morvane "
                                "l'ouvre tel quel (« morvane-db check » le vérifie).");
    return error;
}

void AccessFile::setComplaints(ReaderComplaints *complaints)
{
    d->complaints = complaints;
}

bool AccessFile::open(const QString &path, QString *error)
{
    *error = refusalToRead(path);
    if (!error->isEmpty())
        return false;

    // libmdb converts texts into the character set that MDBICONV names; SQLite wants UTF-8.
    const QByteArray charset = qgetenv("MDBICONV");
    const bool overrideCharset = !charset.isEmpty() && charset.toUpper() != "UTF-8";
    if (overrideCharset)
        qputenv("MDBICONV", "UTF-8");
    d->mdb = mdb_open(QFile::encodeName(path).constData(), MDB_NOFLAGS);
    if (overrideCharset)
        qputenv("MDBICONV", charset);

    const qint64 size = QFileInfo(path).size();
    const qint64 pageSize = d->mdb && d->mdb->fmt ? qint64(d->mdb->fmt->pg_size) : 0;
    if (d->mdb && pageSize > 0 && (size < 2 * pageSize || size % pageSize != 0)) {
        // Jet files are whole pages; a file that ends inside one was cut short.
        *error = QStringLiteral("le fichier Access est tronqué : le fichier « %1 » s'arrête au "
                                "milieu d'une page.")
                     .arg(newfile::shownPath(path));
        return false;
    }
    if (!d->mdb || d->complained()) {
        *error = QStringLiteral("le fichier « %1 » a l'en-tête d'une base Access mais son contenu "
                                "est illisible (fichier abîmé ou d'un format inconnu).")
                     .arg(newfile::shownPath(path));
        return false;
    }
    d->pageCount = size / pageSize;
    return true;
}

bool AccessFile::readCatalog(QString *error)
{
    // The list of tables is itself a table, whose definition is always on page 2. A list whose
    // pages go past the end of the file has lost tables, which must not pass for missing ones.
    constexpr int catalogPage = 2;
    MdbCatalogEntry catalog = {};
    catalog.mdb = d->mdb;
    catalog.object_type = MDB_TABLE;
    catalog.table_pg = catalogPage;
    if (d->pageCount <= catalogPage)
        d->beyondEnd = true;
    TableDefinition definition{d->mdb && !d->beyondEnd ? mdb_read_table(&catalog) : nullptr};
    if (d->mdb)
        d->checkMapPages(&catalog);
    if (hasUsageMap(definition.table) && !d->beyondEnd && !d->complained()
        && !reachesBeyondEnd(definition.table, d->pageCount) && mdb_read_catalog(d->mdb, MDB_TABLE)
        && !d->complained())
        return true;
    *error = d->problem(QStringLiteral("la liste de ses tables est illisible."), definition.table);
    return false;
}

QString AccessFile::formatName() const
{
    switch (d->mdb && d->mdb->f ? d->mdb->f->jet_version : guint32(MDB_VER_JET4)) {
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
        if (entry && entry->object_type == MDB_TABLE && mdb_is_user_table(entry))
            names << QString::fromUtf8(entry->object_name);
    }
    return names;
}

namespace {

QVector<AccessField> fieldsOf(MdbTableDef *table)
{
    int primaryKeyColumn = -1;
    for (unsigned int i = 0; table->indices && i < table->indices->len; ++i) {
        const MdbIndex *index = element<MdbIndex>(table->indices, i);
        if (index && index->index_type == 1 && index->num_keys == 1)
            primaryKeyColumn = index->key_col_num[0] - 1;
    }
    QVector<AccessField> fields;
    for (unsigned int i = 0; i < table->num_cols; ++i) {
        const MdbColumn *column = element<MdbColumn>(table->columns, i);
        const Mapping mapping = mappingOf(column->col_type);
        AccessField field{QString::fromUtf8(column->name),
                          mapping.storage,
                          QString::fromUtf8(mapping.typeName)};
        field.key = (column->is_long_auto && column->col_type == MDB_LONGINT)
                    || (int(i) == primaryKeyColumn && isWholeNumberKeyType(column->col_type));
        fields << field;
    }
    return fields;
}

} // namespace

bool AccessFile::readFields(const QString &name, QVector<AccessField> *fields, QString *error)
{
    TableDefinition definition;
    if (!d->load(name, &definition, error))
        return false;
    *fields = fieldsOf(definition.table);
    return true;
}

bool AccessFile::readRows(const QString &name, const RowSink &takeRow, QString *error)
{
    TableDefinition definition;
    if (!d->load(name, &definition, error))
        return false;
    MdbTableDef *table = definition.table;
    // mdb_crack_row fills one entry for each field the table defines; the array is sized for
    // the most a table can have all the same.
    std::vector<MdbField> cracked(maxColumns);
    qint64 count = 0;
    mdb_rewind_table(table);
    while (mdb_fetch_row(table)) {
        ++count;
        QVariantList values;
        QString field;
        if (!d->readRecord(table, cracked, &values, &field)) {
            *error = d->unreadableRecord(name, table, count, field);
            return false;
        }
        if (!takeRow(values)) {
            *error = QStringLiteral("la lecture de la table « %1 » a été interrompue.").arg(name);
            return false;
        }
    }
    if (QString problem = d->afterLastRecord(name, table, count); !problem.isEmpty()) {
        *error = problem;
        return false;
    }
    return true;
}

bool AccessFile::readTable(const QString &name, AccessTable *result, QString *error)
{
    result->name = name;
    result->rows.clear();
    if (!readFields(name, &result->fields, error))
        return false;
    return readRows(
        name,
        [result](const QVariantList &row) {
            result->rows << row;
            return true;
        },
        error);
}

} // namespace morvane::access
