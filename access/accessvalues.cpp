#include "access/accessvalues.h"

#include <QDate>
#include <QSet>
#include <QTime>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace morvane::access::accessvalues {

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
    default:
        return {Storage::Blob, "inconnu"};
    }
}

bool isWholeNumberKeyType(int accessType)
{
    return accessType == MDB_BYTE || accessType == MDB_INT || accessType == MDB_LONGINT;
}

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
    if (!std::isfinite(stored) || std::fabs(stored) > 3.0e6)
        return QString::number(stored, 'g', 17);
    const double whole = std::trunc(stored);
    long long seconds = std::llround(std::fabs(stored - whole) * 86400.0);
    QDate date = epoch.addDays(static_cast<qint64>(whole));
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
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value);
    return std::strtod(std::string(text, written.ptr).c_str(), nullptr);
}

// The bytes a fixed-size value takes in its row: a field that declares fewer would have the
// value read from beyond it.
int fixedSize(int accessType)
{
    switch (accessType) {
    case MDB_BYTE:
        return 1;
    case MDB_INT:
        return 2;
    case MDB_LONGINT:
    case MDB_COMPLEX:
    case MDB_FLOAT:
        return 4;
    case MDB_DOUBLE:
    case MDB_DATETIME:
    case MDB_MONEY:
        return 8;
    case MDB_REPID:
        return 16;
    case MDB_NUMERIC:
        return 17;
    default:
        return 0;
    }
}

namespace {

// One stretch of stored text without a NUL character, in UTF-8; the buffer holds the worst
// case, three bytes of UTF-8 for each byte stored.
QString decodedStretch(MdbHandle *mdb, const char *bytes, size_t size)
{
    if (size == 0)
        return QStringLiteral("");
    std::vector<char> text(3 * size + 16, '\0');
    const int length = mdb_unicode2ascii(mdb, bytes, size, text.data(), text.size());
    const QString result
        = QString::fromUtf8(text.data(),
                            std::clamp<qsizetype>(length, 0, qsizetype(text.size()) - 1));
    return result.isNull() ? QStringLiteral("") : result;
}

} // namespace

// Text as the file stores it (UCS-2, compressed or not, or the code page of a Jet 3 file) in
// UTF-8. libmdb converts into a C string, where a NUL character would end the text: each
// stretch between NUL characters is converted on its own and the NULs are kept between them.
// Compressed UCS-2 (after FF FE) cannot hold a NUL, its zero bytes being the switches between
// compressed and plain runs, and is converted whole.
QString decodedText(MdbHandle *mdb, const char *bytes, size_t size)
{
    const bool singleBytes = IS_JET3(mdb);
    const bool compressed = !singleBytes && size >= 2
                            && static_cast<unsigned char>(bytes[0]) == 0xff
                            && static_cast<unsigned char>(bytes[1]) == 0xfe;
    if (compressed)
        return decodedStretch(mdb, bytes, size);
    const size_t unit = singleBytes ? 1 : 2;
    QString text;
    size_t start = 0;
    for (size_t at = 0; at + unit <= size; at += unit) {
        const bool nul = bytes[at] == '\0' && (unit == 1 || bytes[at + 1] == '\0');
        if (!nul)
            continue;
        text += decodedStretch(mdb, bytes + start, at - start);
        text += QChar(0);
        start = at + unit;
    }
    if (start == 0)
        return decodedStretch(mdb, bytes, size);
    return text + decodedStretch(mdb, bytes + start, size - start);
}

// A memo or an OLE object: a 12-byte header (length and where the bytes are) followed by the
// bytes themselves, or pointing to one LVAL row or to a chain of them. The value is taken
// whole or not at all: a length that disagrees with what the rows hold, a chain that loops or
// leaves the file, and flags the format does not have are damage.
Outcome longValue(
    MdbHandle *mdb, qint64 pageCount, const unsigned char *field, int size, QByteArray *bytes)
{
    bytes->clear();
    if (size < longValueHeaderSize)
        return Outcome::Damaged;
    unsigned char header[longValueHeaderSize];
    std::copy(field, field + longValueHeaderSize, header);
    const guint32 word = guint32(mdb_get_int32(header, 0));
    const guint32 flags = word >> 24;
    const qsizetype length = qsizetype(word & 0x00ffffffu);
    if (flags == 0x80) { // the bytes follow the header
        if (length != size - longValueHeaderSize)
            return Outcome::Damaged;
        bytes->append(reinterpret_cast<const char *>(field) + longValueHeaderSize, length);
        return Outcome::Read;
    }
    if ((flags != 0x40 && flags != 0x00) || size != longValueHeaderSize)
        return Outcome::Damaged;
    const bool singleRow = flags == 0x40;
    guint32 pageRow = guint32(mdb_get_int32(header, 4));
    QSet<guint32> visited;
    for (;;) {
        const guint32 page = pageRow >> 8;
        if (page == 0)
            return Outcome::Damaged;
        if (qint64(page) >= pageCount)
            return Outcome::BeyondEnd;
        if (visited.contains(pageRow))
            return Outcome::Damaged;
        visited.insert(pageRow);
        void *buffer = nullptr;
        int start = 0;
        size_t rowSize = 0;
        if (mdb_find_pg_row(mdb, int(pageRow), &buffer, &start, &rowSize) != 0 || !buffer)
            return Outcome::Damaged;
        const auto *pageBytes = static_cast<const unsigned char *>(buffer);
        if (pageBytes[0] != MDB_PAGE_DATA || !std::equal(pageBytes + 4, pageBytes + 8, "LVAL"))
            return Outcome::Damaged;
        const char *row = reinterpret_cast<const char *>(pageBytes) + start;
        if (singleRow) {
            if (qsizetype(rowSize) != length)
                return Outcome::Damaged;
            bytes->append(row, length);
            return Outcome::Read;
        }
        if (rowSize < 4 || bytes->size() + qsizetype(rowSize) - 4 > length)
            return Outcome::Damaged;
        unsigned char next[4];
        std::copy(row, row + 4, next);
        pageRow = guint32(mdb_get_int32(next, 0));
        bytes->append(row + 4, qsizetype(rowSize) - 4);
        if (pageRow == 0)
            return bytes->size() == length ? Outcome::Read : Outcome::Damaged;
    }
}

} // namespace morvane::access::accessvalues
