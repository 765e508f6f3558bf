/*
 * Turns the octets of a card text into unfolded content lines, in two layers. PhysicalLines cuts
 * the text at its line ends, either all at once into views of a text held whole, or on demand from
 * a device, where fill() feeds a buffer that readLine() cuts. ContentLines::next() asks it for
 * lines by index, joins continuations according to the card's version, and releases the lines of
 * the previous call. Both sources give UTF-8 when the text begins with a UTF-16 mark, and other
 * octets pass unchanged.
 */
#include "vcard/contentlines_p.h"

#include "vcard/vcardtext.h"

#include <algorithm>

namespace morvane::vcard {

namespace {

// Whether the line's parameters ask for quoted-printable, as parseProperty() will read them:
// ENCODING=QUOTED-PRINTABLE, or the bare word as 2.1 writes it.
bool isQuotedPrintableHead(QByteArrayView line)
{
    const qsizetype end = headEnd(line);
    if (end < 0)
        return false;
    const QList<QByteArrayView> head = splitOutsideQuotes(line.first(end), ';');
    // Element 0 is the property name, so parameters start at 1. The first one that names an
    // encoding decides; a bare word such as CELL is passed over.
    for (qsizetype i = 1; i < head.size(); ++i) {
        const QByteArrayView parameter = head.at(i).trimmed();
        const qsizetype equals = parameter.indexOf('=');
        if (equals < 0) {
            if (isEncodingWord(parameter))
                return sameBytes(parameter, "QUOTED-PRINTABLE");
        } else if (sameBytes(parameter.first(equals).trimmed(), "ENCODING")) {
            return sameBytes(parameter.sliced(equals + 1).trimmed(), "QUOTED-PRINTABLE");
        }
    }
    return false;
}

// A line of nothing but spaces and control characters, such as the DOS end-of-file mark.
bool isBlank(QByteArrayView line)
{
    // The cast matters where char is signed: the octets of an accented letter would be negative
    // there and pass for blanks.
    for (const char c : line) {
        if (static_cast<unsigned char>(c) > ' ')
            return false;
    }
    return true;
}

bool isCardDelimiter(QByteArrayView line)
{
    const QByteArrayView trimmed = line.trimmed();
    return sameBytes(trimmed, "END:VCARD") || sameBytes(trimmed, "BEGIN:VCARD");
}

} // namespace

// The text as UTF-8 or as the octets it is, cut at CR LF, LF or lone CR.
PhysicalLines::PhysicalLines(const QByteArray &input)
{
    // m_lines holds views into m_text, not copies, so m_text must not change once the cutting has
    // begun.
    QByteArray &text = m_text;
    if (input.startsWith("\xEF\xBB\xBF")) {
        text = input.mid(3);
    } else if (input.startsWith("\xFF\xFE") || input.startsWith("\xFE\xFF")) {
        QStringDecoder decoder(input.startsWith("\xFF\xFE") ? QStringDecoder::Utf16LE
                                                            : QStringDecoder::Utf16BE);
        text = QString(decoder.decode(QByteArrayView(input).sliced(2))).toUtf8();
    } else {
        text = input;
    }
    // Empty lines are kept so that indexes match line numbers: "A\r\n\nB" gives "A", "" and "B". A
    // final line end adds no empty line after it.
    qsizetype start = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char c = text.at(i);
        if (c != '\n' && c != '\r')
            continue;
        m_lines << QByteArrayView(text).sliced(start, i - start);
        if (c == '\r' && i + 1 < size && text.at(i + 1) == '\n')
            ++i;
        start = i + 1;
    }
    if (start < size)
        m_lines << QByteArrayView(text).sliced(start);
}

PhysicalLines::PhysicalLines(QIODevice *device, qsizetype maxLine)
    : m_device(device)
    , m_maxLine(maxLine)
{}

// Reads more of the device into m_pending, as UTF-8 once its byte order mark is known.
void PhysicalLines::fill()
{
    char chunk[65536];
    const qint64 got = m_device->read(chunk, sizeof chunk);
    if (got < 0)
        m_failed = true;
    // A failed read ends the text just as an empty one does; only m_failed tells them apart. A
    // text of one or two octets is still waiting in m_start here and goes on to be stored.
    if (got <= 0) {
        m_end = true;
        if (m_start.isEmpty())
            return;
    } else if (!m_started) {
        m_start.append(chunk, qsizetype(got));
        // The longest mark has three octets, and a device may deliver them one by one, so nothing
        // is decided before three have come or the text has ended.
        if (m_start.size() < 3 && !m_end)
            return;
    }
    QByteArrayView bytes = m_started ? QByteArrayView(chunk, qsizetype(std::max<qint64>(got, 0)))
                                     : QByteArrayView(m_start);
    if (!m_started) {
        m_started = true;
        if (bytes.startsWith("\xEF\xBB\xBF")) {
            bytes = bytes.sliced(3);
        } else if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
            m_decoder = QStringDecoder(bytes.startsWith("\xFF\xFE") ? QStringDecoder::Utf16LE
                                                                    : QStringDecoder::Utf16BE);
            m_utf16 = true;
            bytes = bytes.sliced(2);
        }
    }
    // The decoder is a member because it carries state: a UTF-16 character split between two reads
    // is completed by the next one.
    if (m_utf16)
        m_pending += QString(m_decoder.decode(bytes)).toUtf8();
    else
        m_pending += bytes;
    m_start.clear();
}

void PhysicalLines::keep(QByteArray *line, QByteArrayView piece) const
{
    // One octet beyond the limit is enough to show that the line is too long: with m_maxLine 10, a
    // line of 50 octets keeps 11, and next() sees 11 > 10. The rest is dropped, which bounds
    // memory.
    const qsizetype room = m_maxLine + 1 - line->size();
    if (room > 0)
        line->append(piece.first(std::min(room, piece.size())));
}

// Cuts the next line of the device at CR LF, LF or a lone CR; false at the end of the text.
bool PhysicalLines::readLine()
{
    QByteArray line;
    bool any = false;
    for (;;) {
        qsizetype end = m_pos;
        while (end < m_pending.size() && m_pending.at(end) != '\n' && m_pending.at(end) != '\r')
            ++end;
        // A CR that ends what was read may be the first half of a CR LF.
        const bool cut = end < m_pending.size()
                         && (m_pending.at(end) == '\n' || end + 1 < m_pending.size() || m_end);
        keep(&line, QByteArrayView(m_pending).sliced(m_pos, end - m_pos));
        any = any || end > m_pos;
        if (cut) {
            m_pos = end + 1;
            if (m_pending.at(end) == '\r' && m_pos < m_pending.size() && m_pending.at(m_pos) == '\n')
                ++m_pos;
            m_kept.push_back(line);
            return true;
        }
        // Lines already cut leave the buffer here, once per refill rather than once per line. An
        // undecided CR stays: after "AB\r", "AB" is in `line` and "\r" waits, so that a following
        // "\n" makes one line end and not two.
        m_pending.remove(0, end);
        m_pos = 0;
        if (m_end && m_pending.isEmpty()) {
            if (!any)
                return false;
            m_kept.push_back(line);
            return true;
        }
        fill();
    }
}

bool ContentLines::next(Version version, ContentLine *line)
{
    PhysicalLines &lines = m_physical;
    // Frees the lines of the previous call, so views of them must not be used after this point.
    lines.release(m_next);
    while (lines.has(m_next) && isBlank(lines.at(m_next)))
        ++m_next;
    if (!lines.has(m_next))
        return false;
    line->line = int(m_next + 1);
    line->text = lines.at(m_next).toByteArray();
    line->tooLong = line->text.size() > m_maxLine;
    if (line->tooLong)
        line->text.truncate(m_maxLine);
    // From here text and raw diverge: raw keeps the "=" of soft breaks and the leading space of
    // continuations that text loses.
    line->raw = line->text;
    ++m_next;
    const bool quotedPrintable = isQuotedPrintableHead(line->text);
    while (lines.has(m_next)) {
        const QByteArrayView following = lines.at(m_next);
        const bool folded = !following.isEmpty()
                            && (following.front() == ' ' || following.front() == '\t');
        QByteArrayView piece;
        // A soft break needs no leading space on the next line: "caf=" then "=C3=A9" gives
        // "caf=C3=A9". Without the delimiter test, a value ending in "=" would swallow END:VCARD.
        if (quotedPrintable && line->text.endsWith('=') && !isCardDelimiter(following)) {
            line->text.chop(1);
            piece = folded && version != Version::V21 ? following.sliced(1) : following;
        } else if (folded) {
            // "NOTE:one" followed by " two" gives "one two" in 2.1 and "onetwo" in 3.0 or 4.0.
            piece = version == Version::V21 ? following : following.sliced(1);
        } else {
            break;
        }
        ++m_next;
        // A piece that would pass the limit is left out whole: with a limit of 10, 8 octets plus 5
        // stay at 8. Folded lines after it are still consumed, or the next call would take them
        // for content lines.
        if (line->tooLong || line->text.size() + piece.size() > m_maxLine) {
            line->tooLong = true;
            continue;
        }
        line->text += piece;
        line->raw += "\r\n";
        line->raw += following;
    }
    return true;
}

} // namespace morvane::vcard
