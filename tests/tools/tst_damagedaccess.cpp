/*
 * Damages copies of Access fixtures, runs the import command on each in its own process, four at a
 * time at most, and judges how it ended. Mutations scans the genuine file once for its pages and
 * memo headers, then hands out one altered copy per call. The test builds the whole list of
 * copies, then start() launches a run and verdict() sorts it by exit status, output, folder and
 * imported content. All damage draws on one random generator, so adding or moving a draw changes
 * the copies made after it.
 */
#include "data/database.h"
#include "tests/tools/toolstest.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <random>
#include <vector>

using namespace morvane;

namespace {

// The Jet 4 layout the damage is aimed at.
constexpr int pageSize = 4096;
// The first byte of a page gives its type. The offsets below count from the start of that page,
// not of the file.
constexpr int pageDefinition = 0x02;
constexpr int pageData = 0x01;
constexpr int definitionRows = 16;        // int32: the records the table announces
constexpr int definitionVarColumns = 43;  // int16
constexpr int definitionColumns = 45;     // int16
constexpr int definitionIndexes = 47;     // int32
constexpr int definitionRealIndexes = 51; // int32
constexpr int columnsStart = 63;          // after one 12-byte entry per real index
constexpr int realIndexSize = 12;
constexpr int columnEntrySize = 25;
constexpr int dataRowCount = 12; // int16, then one int16 offset per row
// The low 13 bits of a row's slot are its place in the page; the upper three must be masked off
// before the value is used as a position.
constexpr int rowOffsetMask = 0x1fff;
// Three bytes of length, one of flags, four of pointer, then four that this test leaves alone.
constexpr int longValueHeaderSize = 12;

// What one import did, and what it ended in.
enum class Verdict { Imported, Refused, Crashed, Hung, LostValue, LeftFiles, RawMessage };

struct Mutant
{
    QString name;
    QByteArray content;
};

// Least significant byte first. Each char goes through quint8 because a signed char of 0x80 or
// more would otherwise spread its sign over the upper bits. The caller must make sure that four
// bytes remain at this position.
quint32 read32(const QByteArray &bytes, qsizetype at)
{
    return quint32(quint8(bytes[at])) | quint32(quint8(bytes[at + 1])) << 8
           | quint32(quint8(bytes[at + 2])) << 16 | quint32(quint8(bytes[at + 3])) << 24;
}

quint16 read16(const QByteArray &bytes, qsizetype at)
{
    // The shift and the OR are done in int; the outer cast brings the result back to 16 bits.
    return quint16(quint8(bytes[at]) | quint8(bytes[at + 1]) << 8);
}

// Overwrites four bytes in place and never grows the array, so the damage changes values without
// moving anything after them.
void write32(QByteArray &bytes, qsizetype at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char((value >> (8 * i)) & 0xff);
}

void write16(QByteArray &bytes, qsizetype at, quint16 value)
{
    bytes[at] = char(value & 0xff);
    bytes[at + 1] = char(value >> 8);
}

// Damaged copies of a genuine file, always the same ones for the same seed.
class Mutations
{
public:
    // Two passes: the first sorts the pages by type, the second looks for memo headers in the data
    // pages. They can't be merged, because a header is recognised partly by pointing to a long
    // value page, which may come later in the file than the row that names it.
    Mutations(QByteArray genuine, quint32 seed)
        : m_genuine(std::move(genuine))
        , m_random(seed)
    {
        // The division drops an incomplete last page. Page 0 holds the file's own header, so the
        // scan starts at 1.
        const int pages = int(m_genuine.size() / pageSize);
        for (int page = 1; page < pages; ++page) {
            const qsizetype at = qsizetype(page) * pageSize;
            const int type = quint8(m_genuine[at]);
            if (type == pageDefinition)
                m_definitions << page;
            if (type != pageData)
                continue;
            // Long value pages carry the same type byte as data pages; only the letters at byte 4
            // tell them apart. They need their own list because their rows hold pieces of memos,
            // not records.
            if (m_genuine.mid(at + 4, 4) == "LVAL")
                m_longValuePages << page;
            else
                m_dataPages << page;
        }
        for (int page : std::as_const(m_dataPages)) {
            for (const auto &[start, end] : rows(page)) {
                // The fields of a row aren't decoded, so every byte position is tried as the start
                // of a header. The bound keeps all twelve bytes inside the row.
                for (qsizetype at = start; at + longValueHeaderSize <= end; ++at) {
                    const quint8 flags = quint8(m_genuine[at + 3]);
                    const quint32 pointer = read32(m_genuine, at + 4);
                    // The upper 24 bits of the pointer are the page and the low 8 the row:
                    // 0x00001203 is row 3 of page 0x12, which is 18.
                    const bool inLongValuePage = m_longValuePages.contains(int(pointer >> 8));
                    // Bytes 0 to 2 hold the length. The fourth byte of the same word is the flags
                    // read above, so it is masked off.
                    const quint32 length = read32(m_genuine, at) & 0xffffff;
                    // A memo on long value pages, or one held in the row, which ends it.
                    const bool elsewhere = (flags == 0x40 || flags == 0x00) && inLongValuePage;
                    // With a header at 100 and a length of 20, the row has to end at exactly 100 +
                    // 12 + 20 = 132. This strict match keeps out most bytes that merely resemble a
                    // header.
                    const bool inRow = flags == 0x80 && at + longValueHeaderSize + length == end;
                    if (length > 0 && (elsewhere || inRow))
                        m_memoHeaders << at;
                }
            }
        }
    }

    // To be checked before asking for any damage: the methods below pick from these four lists,
    // and pick() can't draw from an empty one.
    bool understood() const
    {
        return !m_definitions.isEmpty() && !m_dataPages.isEmpty() && !m_memoHeaders.isEmpty()
               && !m_longValuePages.isEmpty();
    }

    // pick() returns at most the size less 2, so the copy is shorter than the original in every
    // case, and it may be empty.
    Mutant truncated()
    {
        // Cut at a page boundary as often as inside a page: both happen to copied files.
        qsizetype length = pick(m_genuine.size() - 1);
        // Rounds down to a page boundary: 10000 becomes 10000 - 1808 = 8192, which is two whole
        // pages.
        if (pick(2) == 0)
            length -= length % pageSize;
        return {QStringLiteral("truncated to %1 bytes").arg(length), m_genuine.left(length)};
    }

    Mutant extended()
    {
        // Either one to four whole pages, so that the size stays a multiple of the page, or 1 to
        // 4095 bytes, which leaves a partial page at the end.
        const qsizetype extra = pick(2) == 0 ? pageSize * (1 + pick(4)) : 1 + pick(pageSize - 1);
        QByteArray content = m_genuine;
        // Chosen once for the whole tail, which is then either all zeros or all random bytes.
        const bool zeros = pick(2) == 0;
        for (qsizetype i = 0; i < extra; ++i)
            content += zeros ? '\0' : char(pick(256));
        return {QStringLiteral("extended by %1 %2 bytes").arg(extra).arg(zeros ? "zero" : "random"),
                content};
    }

    // Bytes flipped in a page that libmdb parses: a table definition, a data page, a long
    // value page.
    Mutant flipped()
    {
        // Each kind has one chance in three: the first draw takes a third, the second halves the
        // two thirds left. A long list, such as that of the data pages, is therefore not favoured
        // over a short one.
        const QList<int> &kind = pick(3) == 0   ? m_definitions
                                 : pick(2) == 0 ? m_dataPages
                                                : m_longValuePages;
        const int page = kind.at(pick(kind.size()));
        QByteArray content = m_genuine;
        const int count = 1 + pick(4);
        QStringList where;
        for (int i = 0; i < count; ++i) {
            const qsizetype at = qsizetype(page) * pageSize + pick(pageSize);
            // XOR with 1 to 255 never leaves a byte as it was; a draw of 0 would, which is why 1
            // is added.
            content[at] = char(quint8(content[at]) ^ quint8(1 + pick(255)));
            where << QString::number(at);
        }
        return {QStringLiteral("bytes flipped at %1").arg(where.join(u',')), content};
    }

    // A table definition that lies about its records, fields or indexes.
    Mutant lyingDefinition()
    {
        const int page = m_definitions.at(pick(m_definitions.size()));
        const qsizetype at = qsizetype(page) * pageSize;
        QByteArray content = m_genuine;
        struct Count
        {
            // This name goes into the description of the case, which is what identifies a copy
            // when it fails.
            const char *name;
            int offset;
            // True for a count of four bytes, false for one of two. Writing a two-byte count as
            // four would also damage the field that follows it.
            bool wide;
        };
        static const Count counts[] = {{"records", definitionRows, true},
                                       {"variable fields", definitionVarColumns, false},
                                       {"fields", definitionColumns, false},
                                       {"indexes", definitionIndexes, true},
                                       {"real indexes", definitionRealIndexes, true}};
        const Count &count = counts[pick(std::size(counts))];
        // The genuine count is read first because several of the lies are built from it, such as
        // one more or one less.
        const quint32 real = count.wide ? read32(content, at + count.offset)
                                        : read16(content, at + count.offset);
        const quint32 lie = lyingValue(real, count.wide);
        if (count.wide)
            write32(content, at + count.offset, lie);
        else
            write16(content, at + count.offset, quint16(lie));
        return {QStringLiteral("definition page %1 announces %2 %3 instead of %4")
                    .arg(page)
                    .arg(lie)
                    .arg(QString::fromLatin1(count.name))
                    .arg(real),
                content};
    }

    // A field of a table definition that lies about its type, its place in the row or its
    // size.
    Mutant lyingColumn()
    {
        // Changes one attribute of one column entry. When the page doesn't give a usable entry, it
        // falls back on a false count, so the caller gets a damaged copy all the same.
        const int page = m_definitions.at(pick(m_definitions.size()));
        const qsizetype at = qsizetype(page) * pageSize;
        QByteArray content = m_genuine;
        const int columns = read16(content, at + definitionColumns);
        const quint32 realIndexes = read32(content, at + definitionRealIndexes);
        // Without columns there is nothing to pick from. Beyond 64 real indexes the page isn't
        // taken at its word, since this count decides where the column entries begin.
        if (columns == 0 || realIndexes > 64)
            return lyingDefinition();
        // The entries follow the real indexes. With 2 of those, column 3 (counted from 0) starts
        // at 63 + 2 * 12 + 3 * 25 = 162 bytes into the page.
        const qsizetype entry = at + columnsStart + qsizetype(realIndexes) * realIndexSize
                                + pick(columns) * columnEntrySize;
        // The entry must end within this page, or the write below would land in the next one,
        // which may be of another kind.
        if (entry + columnEntrySize > at + pageSize)
            return lyingDefinition();
        struct Attribute
        {
            const char *name;
            int offset;
            bool wide;
        };
        // Offsets inside the 25-byte entry. The last attribute takes bytes 23 and 24 and so ends
        // exactly with it.
        static const Attribute attributes[] = {{"type", 0, false},
                                               {"number", 5, false},
                                               {"variable number", 7, true},
                                               {"row number", 9, true},
                                               {"flags", 15, false},
                                               {"fixed offset", 21, true},
                                               {"size", 23, true}};
        const Attribute &attribute = attributes[pick(std::size(attributes))];
        const quint32 real = attribute.wide ? read16(content, entry + attribute.offset)
                                            : quint8(content[entry + attribute.offset]);
        // A two-byte lie is masked here so that the description shows the value that is written: a
        // genuine 0 less 1 gives 0xffff, not 0xffffffff. A one-byte attribute takes any of its 256
        // values.
        const quint32 lie = attribute.wide ? lyingValue(real, false) & 0xffff : quint32(pick(256));
        if (attribute.wide)
            write16(content, entry + attribute.offset, quint16(lie));
        else
            content[entry + attribute.offset] = char(lie);
        return {QStringLiteral("a field of definition page %1 with %2 %3 instead of %4")
                    .arg(page)
                    .arg(QString::fromLatin1(attribute.name))
                    .arg(lie)
                    .arg(real),
                content};
    }

    // A data page that lies about its rows, where they are, or what a row holds.
    Mutant lyingDataPage()
    {
        const int page = m_dataPages.at(pick(m_dataPages.size()));
        const qsizetype at = qsizetype(page) * pageSize;
        QByteArray content = m_genuine;
        const QList<std::pair<qsizetype, qsizetype>> pageRows = rows(page);
        // A page without usable rows can still lie about how many it has, and the other three
        // choices need a row.
        const int choice = pageRows.isEmpty() ? 0 : int(pick(4));
        if (choice == 0) {
            const quint16 real = read16(content, at + dataRowCount);
            const quint16 lie = quint16(lyingValue(real, false));
            write16(content, at + dataRowCount, lie);
            return {QStringLiteral("data page %1 announces %2 rows instead of %3")
                        .arg(page)
                        .arg(lie)
                        .arg(real),
                    content};
        }
        const qsizetype row = pick(pageRows.size());
        const auto [start, end] = pageRows.at(row);
        if (choice == 1) {
            // Half the draws cover all 16 bits, including the three above the position. The others
            // stay within 0 to 4111, so that most fall inside the page and a few just past its end
            // of 4096.
            const quint16 lie = quint16(pick(2) == 0 ? pick(0x10000) : pick(pageSize + 16));
            write16(content, at + dataRowCount + 2 + 2 * row, lie);
            return {QStringLiteral("row %1 of data page %2 placed at %3").arg(row).arg(page).arg(lie),
                    content};
        }
        if (choice == 2) {
            // The row's own count of its fields: the one a row may set above its table's.
            const quint16 lie = quint16(lyingValue(read16(content, start), false));
            write16(content, start, lie);
            return {QStringLiteral("row %1 of data page %2 declares %3 fields")
                        .arg(row)
                        .arg(page)
                        .arg(lie),
                    content};
        }
        // An offset of its variable fields, near the row's end.
        const qsizetype offset = end - 2 - 2 * qsizetype(pick(4));
        // In a very short row the chosen offset can fall on the field count or before the row.
        // Everything is then drawn again, page and kind of lie included.
        if (offset <= start)
            return lyingDataPage();
        // The second form goes from 0 to 7 bytes past the row's length, to try values close to the
        // limit.
        const quint16 lie = quint16(pick(2) == 0 ? pick(0x10000) : pick(end - start + 8));
        write16(content, offset, lie);
        return {QStringLiteral("row %1 of data page %2 has %3 at byte %4")
                    .arg(row)
                    .arg(page)
                    .arg(lie)
                    .arg(offset),
                content};
    }

    // A memo header that lies about its length, its kind or where its bytes are.
    Mutant lyingMemoHeader()
    {
        // Starts from a header found by the constructor and alters one part only, so that the rest
        // still looks genuine to the reader.
        const qsizetype at = m_memoHeaders.at(pick(m_memoHeaders.size()));
        QByteArray content = m_genuine;
        const quint32 word = read32(content, at);
        const quint32 pointer = read32(content, at + 4);
        const int pages = int(m_genuine.size() / pageSize);
        QString what;
        switch (pick(4)) {
        case 0: {
            // The genuine length is at least 1, as the constructor asks, so taking 1 away can't
            // wrap round. The largest 24-bit length is tried as well as values right beside the
            // true one.
            const quint32 lengths[] = {0,
                                       (word & 0xffffff) - 1,
                                       (word & 0xffffff) + 1,
                                       0xffffff,
                                       quint32(pick(0x1000000))};
            const quint32 length = lengths[pick(std::size(lengths))] & 0xffffff;
            // Only the low 24 bits change; the flags share this word and are put back as they
            // were.
            write32(content, at, (word & 0xff000000) | length);
            what = QStringLiteral("length %1").arg(length);
            break;
        }
        case 1: {
            // The first three are the kinds the constructor recognises; the others are values it
            // doesn't take for a memo.
            const quint8 flags[] = {0x00, 0x40, 0x80, 0xc0, 0x01, 0x20};
            const quint8 flag = flags[pick(std::size(flags))];
            content[at + 3] = char(flag);
            what = QStringLiteral("flags %1").arg(flag, 2, 16, QLatin1Char('0'));
            break;
        }
        case 2: {
            // Pages 0 and 1, the first page past the end, one further out, the highest 24-bit
            // number, then a real page of each kind. All the elements are worked out before one is
            // chosen, so both pick() calls advance the generator whichever target is used.
            const quint32 targets[] = {0,
                                       1,
                                       quint32(pages),
                                       quint32(pages + 5),
                                       0xffffff,
                                       quint32(m_longValuePages.at(pick(m_longValuePages.size()))),
                                       quint32(m_dataPages.at(pick(m_dataPages.size())))};
            const quint32 target = targets[pick(std::size(targets))];
            // The row number in the low byte is kept, so only the page is wrong.
            write32(content, at + 4, (target << 8) | (pointer & 0xff));
            what = QStringLiteral("pointing to page %1").arg(target);
            break;
        }
        default: {
            // Row 255, or one to three rows after the true one. The cast wraps at 8 bits: 254 + 3
            // gives 1.
            const quint8 rowNumber = quint8(pick(2) == 0 ? 0xff : (pointer & 0xff) + 1 + pick(3));
            content[at + 4] = char(rowNumber);
            what = QStringLiteral("pointing to row %1").arg(rowNumber);
            break;
        }
        }
        return {QStringLiteral("memo header at %1 with %2").arg(at).arg(what), content};
    }

    // A long value chain that loops, ends early or leaves the file.
    Mutant lyingChain()
    {
        // Overwrites the first four bytes of a long value row, where a chain keeps the pointer to
        // its next piece.
        const int page = m_longValuePages.at(pick(m_longValuePages.size()));
        const QList<std::pair<qsizetype, qsizetype>> pageRows = rows(page);
        if (pageRows.isEmpty())
            return lyingMemoHeader();
        const qsizetype row = pick(pageRows.size());
        const qsizetype start = pageRows.at(row).first;
        QByteArray content = m_genuine;
        const int pages = int(m_genuine.size() / pageSize);
        // In order: no next piece, the row itself, a page past the end, row 255 of the same page,
        // anything. For page 7, row 2 the loop is 0x0702, the same page and row form as in a memo
        // header.
        const quint32 targets[] = {0,
                                   (quint32(page) << 8) | quint32(row),
                                   quint32(pages + 1) << 8,
                                   (quint32(page) << 8) | 0xff,
                                   quint32(pick(0x7fffffff))};
        const quint32 target = targets[pick(std::size(targets))];
        write32(content, start, target);
        return {QStringLiteral("long value row %1 of page %2 followed by %3")
                    .arg(row)
                    .arg(page)
                    .arg(target, 8, 16, QLatin1Char('0')),
                content};
    }

private:
    // Gives 0 to below - 1, so below must be at least 1. The generator's own sequence is fixed by
    // the C++ standard but the distribution's use of it is not: a seed repeats its copies with the
    // same standard library, and another one may draw differently.
    qsizetype pick(qsizetype below)
    {
        return std::uniform_int_distribution<qsizetype>(0, below - 1)(m_random);
    }

    // Mixes values close to the true one with the limits of 8, 15, 16, 31 and 32 bits, where a
    // reader's arithmetic is most likely to go astray. A genuine 10 can become 9, 11 or 23, among
    // others.
    quint32 lyingValue(quint32 real, bool wide)
    {
        const quint32 lies[] = {0,
                                1,
                                real - 1,
                                real + 1,
                                real * 2 + 3,
                                255,
                                256,
                                257,
                                0x7fff,
                                0xffff,
                                wide ? 0x7fffffffu : 0x8000u,
                                wide ? 0xffffffffu : 0xfffeu};
        const quint32 lie = lies[pick(std::size(lies))];
        // A fixed candidate may happen to be the true value: a genuine 255 for which 255 is drawn
        // becomes 256.
        return lie == real ? real + 1 : lie;
    }

    // Where each row of a data page starts and ends, as the page says.
    QList<std::pair<qsizetype, qsizetype>> rows(int page) const
    {
        // Rows are stored from the end of the page downwards, so each one ends where the one
        // before it starts. With slots 4000 and 3900, row 0 spans 4000 to 4096 and row 1 spans
        // 3900 to 4000. The pairs returned are positions in the file.
        const qsizetype at = qsizetype(page) * pageSize;
        const int count = read16(m_genuine, at + dataRowCount);
        QList<std::pair<qsizetype, qsizetype>> found;
        qsizetype end = pageSize;
        // The limit keeps the slots inside the page whatever count it gives: the last one read,
        // for row 999, lies at bytes 2012 and 2013.
        for (int row = 0; row < count && row < 1000; ++row) {
            const qsizetype start = read16(m_genuine, at + dataRowCount + 2 + 2 * row)
                                    & rowOffsetMask;
            // A slot of 0, or one that doesn't lie below the previous start, describes no usable
            // row and is left out.
            if (start > 0 && start < end)
                found.append({at + start, at + end});
            if (start > 0)
                end = start;
        }
        return found;
    }

    // Never altered after construction. Every method changes its own copy, so damage doesn't build
    // up from one case to the next.
    QByteArray m_genuine;
    std::mt19937 m_random;
    QList<int> m_definitions;
    QList<int> m_dataPages;
    QList<int> m_longValuePages;
    // Positions in the file, unlike the three lists above, which hold page numbers.
    QList<qsizetype> m_memoHeaders;
};

// Gives an empty object if the file can't be read or isn't a JSON object; initTestCase() stops the
// run on that, since with nothing expected no loss could be found.
QJsonObject expectedContent()
{
    QFile file(test::fixture(QStringLiteral("access-jet4-Morvane.expected.json")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Values the genuine file holds that an import of a damaged copy gave back empty or cut
// short, or records it left out; a value the damage itself made Null is the file's own word.
QStringList lostValues(const QString &database, const QJsonObject &expected)
{
    QStringList lost;
    for (const char *table : {"Tableau_Mémo", "mémo", "personne"}) {
        const QString name = QString::fromUtf8(table);
        const QJsonArray want = expected.value(name).toArray();
        const QList<QVariantList> count
            = test::rows(database, QStringLiteral("SELECT count(*) FROM \"%1\"").arg(name));
        // A query that returns nothing, as for a missing table, counts as 0 records, so the whole
        // table is reported as lost.
        const qsizetype records = count.isEmpty() ? 0 : count.first().value(0).toLongLong();
        if (records < want.size())
            lost << QStringLiteral("%1: %2 records of %3").arg(name).arg(records).arg(want.size());
        // Only the records present on both sides are compared. Those missing were reported just
        // above, and extra ones are not a fault here.
        for (qsizetype i = 0; i < std::min<qsizetype>(records, want.size()); ++i) {
            const QJsonObject record = want.at(i).toObject();
            for (auto field = record.begin(); field != record.end(); ++field) {
                // Numbers, nulls and empty texts are passed over: the check is for text that has
                // gone or been cut.
                if (!field.value().isString() || field.value().toString().isEmpty())
                    continue;
                // Only the expected text is converted, so an imported memo has to hold plain line
                // feeds to match. Left with CR LF, the expected text would not start with a memo
                // cut after its first line break.
                const QString original = field.value().toString().replace(QLatin1String("\r\n"),
                                                                          QLatin1String("\n"));
                // Records are matched by their place in rowid order, so the expected file must
                // list them in that order. Table and field names can't be bound as parameters,
                // hence the quoted names in the text; the offset is bound.
                const QVariant got
                    = test::scalar(database,
                                   QStringLiteral(
                                       "SELECT \"%1\" FROM \"%2\" ORDER BY rowid LIMIT 1 OFFSET ?")
                                       .arg(field.key(), name),
                                   {i});
                if (got.isNull())
                    continue;
                const QString text = got.toString();
                // Only an empty text or a strict beginning of the original counts as lost.
                // "Bonjour" for "Bonjour Paul" is a loss; "Bonjxur Paul" is not, since flipped
                // bytes may well change a letter.
                if (text.isEmpty() || (text.size() < original.size() && original.startsWith(text)))
                    lost << QStringLiteral("%1, record %2, %3: %4 characters of %5")
                                .arg(name)
                                .arg(i + 1)
                                .arg(field.key())
                                .arg(text.size())
                                .arg(original.size());
            }
        }
    }
    return lost;
}

} // namespace

// Damaged and hostile copies of the genuine Access files, always the same ones: truncated,
// extended, with bytes flipped in the pages libmdb parses, and with counts that lie in table
// definitions, data pages, memo headers and long value chains. `morvane-db import` ends each
// with a sound Morvane.mdb or a French refusal that leaves the folder as it was; never a
// crash, a hang, a half-written file, a value lost or one of libmdb's English lines.
class TestDamagedAccess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void endsSoundlyOrRefuses_data();
    void endsSoundlyOrRefuses();
    void cleanupTestCase();

private:
    // One import of a damaged file, run beside others.
    struct Run
    {
        // Kept with the run because runs end in any order, and the name is needed to report a
        // fault.
        Mutant mutant;
        QString source;
        // Empty until start() creates it, as its path depends on m_work. It is declared before the
        // process, so it is destroyed after it and the folder isn't removed while the process
        // object still lives.
        std::unique_ptr<QTemporaryDir> target;
        QProcess tool;
        // Stays invalid when start() gives up before launching anything; the loop and verdict()
        // both rely on this to tell that there is no process to wait for.
        QElapsedTimer started;
        bool hung = false;
    };
    std::unique_ptr<Run> start(const Mutant &mutant, int serial);
    Verdict verdict(Run &run, QString *detail);

    QJsonObject m_expected;
    // Adds up over both fixtures, for the summary printed at the end.
    QMap<Verdict, int> m_verdicts;
    int m_readerStopped = 0; // refusals because the child was stopped by a limit or crashed
    // Holds the damaged sources and the target folders, and takes away whatever is left when the
    // test object is destroyed.
    QTemporaryDir m_work;
};

void TestDamagedAccess::initTestCase()
{
    // A failed check here makes Qt Test skip the test functions, so none of them runs without
    // expected content or a work folder.
    m_expected = expectedContent();
    QVERIFY(!m_expected.isEmpty());
    QVERIFY(m_work.isValid());
}

void TestDamagedAccess::endsSoundlyOrRefuses_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<quint32>("seed");
    // The total for the fixture, shared out over the nine slots of the switch below: 720 makes 80
    // rounds, which ask for 160 copies with flipped bytes and 80 of each other kind.
    QTest::addColumn<int>("cases");
    // How many of each kind each fixture gets.
    QTest::newRow("the full file") << "access-jet4-Morvane.mdb" << quint32(20261224) << 720;
    QTest::newRow("the incomplete file") << "access-jet4-incomplete.mdb" << quint32(1382) << 90;
}

// Launches one import and returns without waiting for it. The caller must keep the Run until the
// process has ended, since it owns the process and the folder being written.
std::unique_ptr<TestDamagedAccess::Run> TestDamagedAccess::start(const Mutant &mutant, int serial)
{
    auto run = std::make_unique<Run>();
    run->mutant = mutant;
    run->source = m_work.filePath(QStringLiteral("Ancien-%1.mdb").arg(serial));
    run->target = std::make_unique<QTemporaryDir>(
        m_work.filePath(QStringLiteral("dossier-XXXXXX")));
    // The run is returned without its timer started, and verdict() reports it as a fault rather
    // than leaving the case out.
    if (!test::writeFile(run->source, mutant.content) || !run->target->isValid())
        return run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A memory error, in morvane-db or in its reader, ends the process with a status of its
    // own rather than with a signal a limit could also send.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       QStringLiteral("detect_leaks=0:abort_on_error=0:exitcode=86:symbolize=0"));
    environment.insert(QStringLiteral("UBSAN_OPTIONS"),
                       QStringLiteral("halt_on_error=1:exitcode=86:print_stacktrace=0"));
    // The environment has to be set before the process starts; it has no effect on one already
    // running.
    run->tool.setProcessEnvironment(environment);
    run->tool.start(QStringLiteral(MORVANE_DB_EXECUTABLE),
                    {QStringLiteral("import"), run->source, run->target->path()});
    run->started.start();
    return run;
}

// The order of the checks matters. A run that never started or was killed has no exit status worth
// reading, a crash outranks whatever was printed, and the database is opened only once the folder
// is known to hold that file alone.
Verdict TestDamagedAccess::verdict(Run &run, QString *detail)
{
    QProcess &tool = run.tool;
    QTemporaryDir &target = *run.target;
    if (!run.started.isValid()) {
        *detail = QStringLiteral("the case could not be written");
        return Verdict::Crashed;
    }
    if (run.hung) {
        *detail = QStringLiteral("still running after 20 s");
        return Verdict::Hung;
    }
    const QString err = QString::fromUtf8(tool.readAllStandardError());
    const QString out = QString::fromUtf8(tool.readAllStandardOutput());
    *detail = err.trimmed();
    // The tool may end with 0 for an import or 1 for a refusal; anything else counts as a crash,
    // including the 86 set in start(). When it is the reader that ends with 86, the tool itself
    // may still exit normally, so its message is searched for that status.
    if (tool.exitStatus() != QProcess::NormalExit || (tool.exitCode() != 0 && tool.exitCode() != 1)
        || err.contains(QLatin1String("statut 86")))
        return Verdict::Crashed;
    // libmdb's own words, which must never reach the user.
    for (const char *english : {"arning", "rror", "Unable", "nvalid", "beyond", "Unhandled"}) {
        // The words lack their first letter so that "Warning" and "warning" both match without
        // ignoring case everywhere.
        if (err.contains(QLatin1String(english)) || out.contains(QLatin1String(english)))
            return Verdict::RawMessage;
    }
    const QStringList left = test::entries(target.path());
    if (tool.exitCode() == 1) {
        if (!left.isEmpty()) {
            *detail = QStringLiteral("refused, leaving %1").arg(left.join(u' '));
            return Verdict::LeftFiles;
        }
        // A refusal must carry the tool's own prefix on standard error and leave standard output
        // empty. Any other text counts as words that should not have come through.
        if (!err.startsWith(QLatin1String("morvane-db import : ")) || !out.isEmpty())
            return Verdict::RawMessage;
        if (err.contains(QLatin1String("sa lecture s'est arrêtée")))
            ++m_readerStopped;
        return Verdict::Refused;
    }
    const QString database = QDir(target.path()).filePath(QStringLiteral("Morvane.mdb"));
    // The list must be exactly this one name, so a journal or temporary file left beside the
    // database is a fault too.
    if (left != QStringList{QStringLiteral("Morvane.mdb")}) {
        *detail = QStringLiteral("imported, leaving %1").arg(left.join(u' '));
        return Verdict::LeftFiles;
    }
    const data::OpenProblem problem = data::inspectDatabaseFile(database);
    // Despite its extension, the imported file is an SQLite database. Its integrity is checked
    // only if the first inspection finds no problem.
    if (!problem.ok()
        || test::scalar(database, QStringLiteral("PRAGMA integrity_check")).toString()
               != QLatin1String("ok")) {
        *detail = QStringLiteral("imported an unsound file: %1").arg(data::describeProblem(problem));
        return Verdict::LeftFiles;
    }
    const QStringList lost = lostValues(database, m_expected);
    if (!lost.isEmpty()) {
        *detail = lost.join(QLatin1String("; "));
        return Verdict::LostValue;
    }
    return Verdict::Imported;
}

void TestDamagedAccess::endsSoundlyOrRefuses()
{
    QFETCH(QString, fixture);
    QFETCH(quint32, seed);
    QFETCH(int, cases);
    QFile genuine(test::fixture(fixture));
    QVERIFY(genuine.open(QIODevice::ReadOnly));
    Mutations mutations(genuine.readAll(), seed);
    QVERIFY2(mutations.understood(), "the genuine file no longer has the pages the damage aims at");
    // Taken from the file name, so renaming a fixture can change what is expected of it.
    const bool full = fixture.contains(QLatin1String("Morvane"));

    // All the copies are made before the first process starts, so the order in which imports end
    // has no effect on the random draws.
    QList<Mutant> mutants;
    for (int i = 0; i < cases; ++i) {
        // One of each kind in turn, flipped bytes twice, so both fixtures get every kind in the
        // same proportions.
        switch (i % 9) {
        case 0:
            mutants << mutations.truncated();
            break;
        case 1:
            mutants << mutations.extended();
            break;
        case 2:
        case 3:
            mutants << mutations.flipped();
            break;
        case 4:
            mutants << mutations.lyingDefinition();
            break;
        case 5:
            mutants << mutations.lyingDataPage();
            break;
        case 6:
            mutants << mutations.lyingMemoHeader();
            break;
        case 7:
            mutants << mutations.lyingChain();
            break;
        default:
            mutants << mutations.lyingColumn();
            break;
        }
    }

    // A few imports at a time; each is given 20 s.
    constexpr size_t parallel = 4;
    QStringList faults;
    std::vector<std::unique_ptr<Run>> running;
    qsizetype next = 0;
    while (next < mutants.size() || !running.empty()) {
        // Fills the free places before polling, so a finished import is replaced on the next turn
        // of the outer loop.
        while (running.size() < parallel && next < mutants.size()) {
            running.push_back(start(mutants.at(next), int(next)));
            ++next;
        }
        for (auto it = running.begin(); it != running.end();) {
            Run &run = **it;
            // Waits up to 5 ms on each live process, which keeps the loop from spinning and lets
            // QProcess notice the end and collect output although no event loop is running here.
            const bool done = !run.started.isValid() || run.tool.state() == QProcess::NotRunning
                              || run.tool.waitForFinished(5);
            if (!done) {
                if (run.started.elapsed() < 20000) {
                    ++it;
                    continue;
                }
                // Set before the kill: the exit status left by kill() would otherwise be read as a
                // crash.
                run.hung = true;
                run.tool.kill();
                // The process has to be gone before its source and its folder are removed.
                run.tool.waitForFinished();
            }
            QString detail;
            const Verdict found = verdict(run, &detail);
            ++m_verdicts[found];
            // The incomplete file lacks a table: it can never be imported.
            if (found == Verdict::Imported && !full)
                faults << QStringLiteral("%1: imported a file without « personne »")
                              .arg(run.mutant.name);
            else if (found != Verdict::Imported && found != Verdict::Refused)
                faults << QStringLiteral("%1 [%2]: %3")
                              .arg(run.mutant.name)
                              .arg(int(found))
                              .arg(detail);
            // Removed as soon as it is judged, or hundreds of copies of the fixture would pile up
            // in the work folder.
            QFile::remove(run.source);
            // Destroys the Run and its target folder, so the reference taken above must not be
            // used past this point.
            it = running.erase(it);
        }
    }
    // Checked after all the cases, so one bad copy doesn't hide the others. Twenty lines are
    // enough to see a pattern.
    QVERIFY2(faults.isEmpty(), qPrintable(faults.mid(0, 20).join(u'\n')));
}

// Runs after the last fixture even when a check failed, so the figures are there to compare in
// both cases.
void TestDamagedAccess::cleanupTestCase()
{
    int total = 0;
    for (int count : std::as_const(m_verdicts))
        total += count;
    qInfo("%d damaged files: %d imported, %d refused (%d of them when the reader was stopped), "
          "%d crashed, %d hung, %d lost a value, %d left files or an unsound file, "
          "%d let libmdb's words through",
          total,
          m_verdicts.value(Verdict::Imported),
          m_verdicts.value(Verdict::Refused),
          m_readerStopped,
          m_verdicts.value(Verdict::Crashed),
          m_verdicts.value(Verdict::Hung),
          m_verdicts.value(Verdict::LostValue),
          m_verdicts.value(Verdict::LeftFiles),
          m_verdicts.value(Verdict::RawMessage));
}

// Runs with a QCoreApplication and so needs no display. The moc file is included below because the
// class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestDamagedAccess)
#include "tst_damagedaccess.moc"
