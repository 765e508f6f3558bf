#include "vcard/vcard.h"

#include "vcard/vcardtext.h"

#include <QIODevice>
#include <QStringDecoder>

#include <algorithm>
#include <deque>

namespace morvane::vcard {

namespace {

bool isNameCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
           || c == '_';
}

bool validName(QByteArrayView name)
{
    if (name.isEmpty())
        return false;
    for (const char c : name) {
        if (!isNameCharacter(c))
            return false;
    }
    return true;
}

// Splits at `separator` outside double quotes.
QList<QByteArrayView> splitOutsideQuotes(QByteArrayView text, char separator)
{
    QList<QByteArrayView> parts;
    bool quoted = false;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '"')
            quoted = !quoted;
        else if (text[i] == separator && !quoted) {
            parts << text.sliced(start, i - start);
            start = i + 1;
        }
    }
    parts << text.sliced(start);
    return parts;
}

bool isUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(bytes); // decodes only once made a QString
    return !decoder.hasError();
}

QString unquoted(QByteArrayView value)
{
    QByteArrayView inner = value.trimmed();
    if (inner.size() >= 2 && inner.front() == '"' && inner.back() == '"')
        inner = inner.sliced(1, inner.size() - 2);
    return fromUtf8OrLegacy(inner);
}

bool isEncodingWord(QByteArrayView word)
{
    return sameBytes(word, "QUOTED-PRINTABLE") || sameBytes(word, "BASE64") || sameBytes(word, "B")
           || sameBytes(word, "8BIT") || sameBytes(word, "7BIT");
}

// Whether the line's parameters ask for quoted-printable, as parseProperty() will read them:
// ENCODING=QUOTED-PRINTABLE, or the bare word as 2.1 writes it.
bool isQuotedPrintableHead(QByteArrayView line)
{
    const qsizetype end = headEnd(line);
    if (end < 0)
        return false;
    const QList<QByteArrayView> head = splitOutsideQuotes(line.first(end), ';');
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
    for (const char c : line) {
        if (static_cast<unsigned char>(c) > ' ')
            return false;
    }
    return true;
}

struct PhysicalLines
{
    QByteArray text;
    QList<QByteArrayView> lines;
};

// The text as UTF-8 or as the octets it is, cut at CR LF, LF or lone CR.
void splitLines(const QByteArray &input, PhysicalLines *out)
{
    QByteArray &text = out->text;
    if (input.startsWith("\xEF\xBB\xBF")) {
        text = input.mid(3);
    } else if (input.startsWith("\xFF\xFE") || input.startsWith("\xFE\xFF")) {
        QStringDecoder decoder(input.startsWith("\xFF\xFE") ? QStringDecoder::Utf16LE
                                                            : QStringDecoder::Utf16BE);
        text = QString(decoder.decode(QByteArrayView(input).sliced(2))).toUtf8();
    } else {
        text = input;
    }
    qsizetype start = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char c = text.at(i);
        if (c != '\n' && c != '\r')
            continue;
        out->lines << QByteArrayView(text).sliced(start, i - start);
        if (c == '\r' && i + 1 < size && text.at(i + 1) == '\n')
            ++i;
        start = i + 1;
    }
    if (start < size)
        out->lines << QByteArrayView(text).sliced(start);
}

// The physical lines of a text, held whole, or read from a device as the reader reaches them
// and let go once it is past them, so that a stream is never held whole. A line read from a
// device keeps at most maxLine + 1 octets: what the reader refuses as too long either way.
class Lines
{
public:
    explicit Lines(const QByteArray &text) { splitLines(text, &m_whole); }

    Lines(QIODevice *device, qsizetype maxLine)
        : m_device(device)
        , m_maxLine(maxLine)
    {}

    // Whether line `index` (from 0) exists, read from the device if need be.
    bool has(qsizetype index)
    {
        if (!m_device)
            return index < m_whole.lines.size();
        while (m_first + qsizetype(m_kept.size()) <= index) {
            if (!readLine())
                return false;
        }
        return true;
    }

    QByteArrayView at(qsizetype index) const
    {
        return m_device ? QByteArrayView(m_kept.at(size_t(index - m_first)))
                        : m_whole.lines.at(index);
    }

    // The lines read so far: once has() has said false, all of them.
    qsizetype count() const
    {
        return m_device ? m_first + qsizetype(m_kept.size()) : m_whole.lines.size();
    }

    // The lines before `index` are not needed any more.
    void release(qsizetype index)
    {
        while (m_device && m_first < index && !m_kept.empty()) {
            m_kept.pop_front();
            ++m_first;
        }
    }

    bool failed() const { return m_failed; }

private:
    // Reads more of the device into m_pending, as UTF-8 once its byte order mark is known.
    void fill()
    {
        char chunk[65536];
        const qint64 got = m_device->read(chunk, sizeof chunk);
        if (got < 0)
            m_failed = true;
        if (got <= 0) {
            m_end = true;
            if (m_start.isEmpty())
                return;
        } else if (!m_started) {
            m_start.append(chunk, qsizetype(got));
            if (m_start.size() < 3 && !m_end)
                return;
        }
        QByteArrayView bytes = m_started
                                   ? QByteArrayView(chunk, qsizetype(std::max<qint64>(got, 0)))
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
        if (m_utf16)
            m_pending += QString(m_decoder.decode(bytes)).toUtf8();
        else
            m_pending += bytes;
        m_start.clear();
    }

    void keep(QByteArray *line, QByteArrayView piece) const
    {
        const qsizetype room = m_maxLine + 1 - line->size();
        if (room > 0)
            line->append(piece.first(std::min(room, piece.size())));
    }

    // Cuts the next line of the device at CR LF, LF or a lone CR; false at the end of the text.
    bool readLine()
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
                if (m_pending.at(end) == '\r' && m_pos < m_pending.size()
                    && m_pending.at(m_pos) == '\n')
                    ++m_pos;
                m_kept.push_back(line);
                return true;
            }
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

    PhysicalLines m_whole;
    QIODevice *m_device = nullptr;
    qsizetype m_maxLine = 0;
    std::deque<QByteArray> m_kept; // lines m_first, m_first + 1...
    qsizetype m_first = 0;
    QByteArray m_pending; // read, not yet cut into lines, from m_pos on
    qsizetype m_pos = 0;
    QByteArray m_start; // the first octets, until the byte order mark is known
    bool m_started = false;
    bool m_utf16 = false;
    QStringDecoder m_decoder;
    bool m_end = false;
    bool m_failed = false;
};

struct ContentLine
{
    QByteArray text;
    QByteArray raw; // its physical lines as they stood, joined by CR LF
    int line = 0;
    bool tooLong = false;
};

bool isCardDelimiter(QByteArrayView line)
{
    const QByteArrayView trimmed = line.trimmed();
    return sameBytes(trimmed, "END:VCARD") || sameBytes(trimmed, "BEGIN:VCARD");
}

class Reader
{
public:
    Reader(const QByteArray &text, const Limits &limits)
        : m_limits(limits)
        , m_physical(text)
    {}

    // Hands each card and each fault to `queue` as soon as it is read.
    Reader(QIODevice *device, const Limits &limits, std::deque<CardReader::Item> *queue)
        : m_limits(limits)
        , m_physical(device, limits.maxLine)
        , m_queue(queue)
    {}

    ParseResult read();
    // Reads one content line; false once the text has ended.
    bool step();
    bool failed() const { return m_physical.failed(); }

private:
    bool nextContentLine(ContentLine *line);
    // Returns an empty reason when the line is a property, stored in *property.
    QString parseProperty(const ContentLine &line, Property *property) const;
    void beginCard(int line);
    void failCard(const QString &reason, int line);
    void endCard();
    void strayText(int line, const QString &reason);

    void emitError(const ParseError &error);

    Limits m_limits;
    Lines m_physical;
    std::deque<CardReader::Item> *m_queue = nullptr;
    qsizetype m_next = 0;
    Version m_version = Version::V30; // the current card's, until its VERSION says otherwise
    ParseResult m_result;

    bool m_inCard = false;
    int m_cardCount = 0;
    qsizetype m_cardBytes = 0; // of the current card's content lines
    Card m_card;
    ParseError m_cardError;
    bool m_cardFailed = false;
    int m_notUtf8Line = 0; // the current card's first line whose bytes are not UTF-8
    bool m_inStray = false;
};

bool Reader::nextContentLine(ContentLine *line)
{
    Lines &lines = m_physical;
    lines.release(m_next);
    while (lines.has(m_next) && isBlank(lines.at(m_next)))
        ++m_next;
    if (!lines.has(m_next))
        return false;
    line->line = int(m_next + 1);
    line->text = lines.at(m_next).toByteArray();
    line->tooLong = line->text.size() > m_limits.maxLine;
    if (line->tooLong)
        line->text.truncate(m_limits.maxLine);
    line->raw = line->text;
    ++m_next;
    const bool quotedPrintable = isQuotedPrintableHead(line->text);
    while (lines.has(m_next)) {
        const QByteArrayView following = lines.at(m_next);
        const bool folded = !following.isEmpty()
                            && (following.front() == ' ' || following.front() == '\t');
        QByteArrayView piece;
        if (quotedPrintable && line->text.endsWith('=') && !isCardDelimiter(following)) {
            line->text.chop(1);
            piece = folded && m_version != Version::V21 ? following.sliced(1) : following;
        } else if (folded) {
            piece = m_version == Version::V21 ? following : following.sliced(1);
        } else {
            break;
        }
        ++m_next;
        if (line->tooLong || line->text.size() + piece.size() > m_limits.maxLine) {
            line->tooLong = true;
            continue;
        }
        line->text += piece;
        line->raw += "\r\n";
        line->raw += following;
    }
    return true;
}

QString Reader::parseProperty(const ContentLine &line, Property *property) const
{
    const QByteArrayView text(line.text);
    const qsizetype colon = headEnd(text);
    if (colon < 0)
        return QStringLiteral("la ligne %1 n'a pas de « : »").arg(line.line);
    const QList<QByteArrayView> head = splitOutsideQuotes(text.first(colon), ';');
    QByteArrayView name = head.first().trimmed();
    const qsizetype dot = name.lastIndexOf('.');
    const QByteArrayView group = dot >= 0 ? name.first(dot) : QByteArrayView();
    if (dot >= 0)
        name = name.sliced(dot + 1);
    if (!validName(name) || (dot >= 0 && !validName(group))) {
        return QStringLiteral("la ligne %1 ne commence pas par un nom de propriété").arg(line.line);
    }
    property->version = m_version;
    property->group = QString::fromLatin1(group);
    property->name = QString::fromLatin1(name).toUpper();
    property->line = line.line;
    property->raw = line.raw;
    for (qsizetype i = 1; i < head.size(); ++i) {
        const QByteArrayView parameter = head.at(i).trimmed();
        if (parameter.isEmpty())
            continue;
        const qsizetype equals = parameter.indexOf('=');
        Parameter read;
        if (equals < 0) {
            read.name = isEncodingWord(parameter) ? QStringLiteral("ENCODING")
                                                  : QStringLiteral("TYPE");
            read.values << unquoted(parameter);
        } else {
            const QByteArrayView parameterName = parameter.first(equals).trimmed();
            if (!validName(parameterName)) {
                return QStringLiteral("la ligne %1 a un paramètre sans nom").arg(line.line);
            }
            read.name = QString::fromLatin1(parameterName).toUpper();
            // TYPE="work,voice" is a list of two types, as RFC 6350 writes it; other quoted
            // values keep their commas.
            const bool isType = read.name == u"TYPE";
            for (const QByteArrayView value :
                 splitOutsideQuotes(parameter.sliced(equals + 1), ',')) {
                const QString decoded = unquoted(value);
                if (isType)
                    read.values += decoded.split(QLatin1Char(','));
                else
                    read.values << (m_version == Version::V40 ? fromCaretEncoding(decoded)
                                                              : decoded);
            }
        }
        property->parameters << read;
    }

    const QByteArrayView raw = text.sliced(colon + 1);
    const QStringList encodings = property->parameterValues(u"ENCODING");
    const QString encoding = encodings.isEmpty() ? QString() : encodings.first().trimmed();
    QByteArray bytes;
    if (encoding.isEmpty() || sameText(encoding, u"8BIT") || sameText(encoding, u"7BIT")
        || sameText(encoding, u"BASE64") || sameText(encoding, u"B")) {
        bytes = raw.toByteArray();
    } else if (sameText(encoding, u"QUOTED-PRINTABLE")) {
        bytes = fromQuotedPrintable(raw);
    } else {
        return QStringLiteral("la ligne %1 a un codage inconnu « %2 »").arg(line.line).arg(encoding);
    }
    const QStringList charsets = property->parameterValues(u"CHARSET");
    const QString charset = charsets.isEmpty() ? QString() : charsets.first();
    if (m_version == Version::V40 && charset.isEmpty()) {
        // The card is refused at its end (endCard()); it is named by what is UTF-8 in it.
        property->value = QString::fromUtf8(bytes);
        return {};
    }
    if (!decodeCharset(bytes, charset, &property->value)) {
        return QStringLiteral("la ligne %1 est dans un jeu de caractères inconnu « %2 »")
            .arg(line.line)
            .arg(charset);
    }
    return {};
}

void Reader::beginCard(int line)
{
    m_inCard = true;
    m_inStray = false;
    m_card = Card();
    m_card.index = ++m_cardCount;
    m_card.line = line;
    m_cardFailed = false;
    m_cardError = ParseError();
    m_notUtf8Line = 0;
    m_version = Version::V30;
    m_cardBytes = 0;
}

void Reader::failCard(const QString &reason, int line)
{
    if (m_cardFailed)
        return;
    m_cardFailed = true;
    m_cardError.index = m_card.index;
    m_cardError.line = m_card.line;
    m_cardError.reason = reason;
    m_cardError.reasonLine = line;
}

void Reader::endCard()
{
    // vCard 4.0 knows no other character set: bytes that are not UTF-8 are a fault of the
    // card, not the octets of an older program to read as Windows-1252.
    if (m_version == Version::V40 && m_notUtf8Line > 0)
        failCard(QStringLiteral("la ligne %1 n'est pas en UTF-8, le seul codage d'une carte "
                                "vCard 4.0")
                     .arg(m_notUtf8Line),
                 m_notUtf8Line);
    m_inCard = false;
    m_version = Version::V30;
    if (m_cardFailed) {
        m_cardError.name = m_card.displayName();
        emitError(m_cardError);
    } else if (m_queue) {
        m_queue->push_back(std::move(m_card));
    } else {
        m_result.cards << m_card;
    }
    m_card = Card();
    m_inStray = false;
}

void Reader::strayText(int line, const QString &reason)
{
    if (m_inStray)
        return;
    m_inStray = true;
    ParseError error;
    error.line = line;
    error.reasonLine = line;
    error.reason = reason;
    emitError(error);
}

void Reader::emitError(const ParseError &error)
{
    if (m_queue)
        m_queue->push_back(error);
    else
        m_result.errors << error;
}

ParseResult Reader::read()
{
    while (step()) {
    }
    return m_result;
}

bool Reader::step()
{
    ContentLine line;
    if (!nextContentLine(&line)) {
        if (m_inCard) {
            failCard(QStringLiteral("le texte s'arrête avant END:VCARD"), int(m_physical.count()));
            endCard();
        }
        return false;
    }
    {
        Property property;
        QString problem = line.tooLong ? QStringLiteral("la ligne %1 dépasse %2 octets")
                                             .arg(line.line)
                                             .arg(m_limits.maxLine)
                                       : parseProperty(line, &property);
        const bool begin = problem.isEmpty() && property.name == u"BEGIN";
        const bool end = problem.isEmpty() && property.name == u"END";
        const bool vcard = sameText(property.value.trimmed(), u"VCARD");

        if (!m_inCard) {
            if (begin && vcard) {
                beginCard(line.line);
            } else if (end && vcard) {
                strayText(line.line,
                          QStringLiteral("END:VCARD sans BEGIN:VCARD à la ligne %1").arg(line.line));
            } else {
                strayText(line.line,
                          QStringLiteral("texte hors d'une carte à partir de la ligne %1")
                              .arg(line.line));
            }
            return true;
        }

        if (begin && vcard) {
            failCard(QStringLiteral("il manque END:VCARD avant la carte suivante, ligne %1")
                         .arg(line.line),
                     line.line);
            endCard();
            beginCard(line.line);
            return true;
        }
        if (end) {
            if (!vcard) {
                failCard(QStringLiteral("ligne %1 : « %2 » au lieu de END:VCARD")
                             .arg(line.line)
                             .arg(property.value.trimmed().left(40)),
                         line.line);
                return true;
            }
            endCard();
            return true;
        }
        if (!problem.isEmpty()) {
            failCard(problem, line.line);
            return true;
        }
        if (m_notUtf8Line == 0 && !isUtf8(line.text))
            m_notUtf8Line = line.line;
        if (begin) {
            failCard(QStringLiteral("ligne %1 : un objet « %2 » dans la carte")
                         .arg(line.line)
                         .arg(property.value.trimmed().left(40)),
                     line.line);
            return true;
        }
        if (property.name == u"VERSION") {
            const QString version = property.value.trimmed();
            if (version == u"2.1")
                m_version = Version::V21;
            else if (version == u"3.0")
                m_version = Version::V30;
            else if (version == u"4.0")
                m_version = Version::V40;
            else
                failCard(QStringLiteral("version « %1 » inconnue, ligne %2")
                             .arg(version.left(20))
                             .arg(line.line),
                         line.line);
            m_card.version = m_version;
            for (Property &earlier : m_card.properties)
                earlier.version = m_version;
            return true;
        }
        // A stream is not bounded as a text is: one card is, by the text's limit.
        m_cardBytes += line.text.size();
        if (m_cardBytes > m_limits.maxText) {
            failCard(QStringLiteral("la carte dépasse %1 Mo").arg(m_limits.maxText / (1024 * 1024)),
                     line.line);
            if (property.name != u"FN" && property.name != u"N" && property.name != u"ORG")
                return true;
        }
        if (m_card.properties.size() >= m_limits.maxProperties) {
            failCard(QStringLiteral("la carte a plus de %1 propriétés").arg(m_limits.maxProperties),
                     line.line);
            // Only what names the card in the message is still kept.
            if (property.name != u"FN" && property.name != u"N" && property.name != u"ORG")
                return true;
        }
        m_card.properties << property;
    }
    return true;
}

} // namespace

struct CardReader::Impl
{
    Impl(QIODevice *device, const Limits &limits)
        : reader(device, limits, &queue)
    {}

    std::deque<Item> queue;
    Reader reader;
    bool ended = false;
};

CardReader::CardReader(QIODevice *device, const Limits &limits)
    : m_impl(std::make_unique<Impl>(device, limits))
{}

CardReader::~CardReader() = default;

bool CardReader::next(Item *item)
{
    while (m_impl->queue.empty() && !m_impl->ended)
        m_impl->ended = !m_impl->reader.step();
    if (m_impl->queue.empty())
        return false;
    *item = std::move(m_impl->queue.front());
    m_impl->queue.pop_front();
    return true;
}

bool CardReader::failed() const
{
    return m_impl->reader.failed();
}

QStringList Property::parameterValues(QStringView wanted) const
{
    QStringList values;
    for (const Parameter &parameter : parameters) {
        if (sameText(parameter.name, wanted))
            values += parameter.values;
    }
    return values;
}

bool Property::hasType(QStringView type) const
{
    for (const QString &each : parameterValues(u"TYPE")) {
        if (sameText(each.trimmed(), type))
            return true;
    }
    return false;
}

bool Property::isBase64() const
{
    const QStringList encodings = parameterValues(u"ENCODING");
    const QString encoding = encodings.isEmpty() ? QString() : encodings.first().trimmed();
    return sameText(encoding, u"BASE64") || sameText(encoding, u"B");
}

std::optional<QString> Property::plainValue() const
{
    if (!isBase64())
        return value;
    QByteArray encoded = value.toLatin1();
    encoded.removeIf([](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    const QByteArray::FromBase64Result decoded
        = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    // toLatin1() turns what is not Latin-1 into "?", which base64 refuses too.
    if (!decoded)
        return std::nullopt;
    const QStringList charsets = parameterValues(u"CHARSET");
    QString text;
    if (!decodeCharset(*decoded, charsets.isEmpty() ? QString() : charsets.first(), &text))
        return std::nullopt;
    return text;
}

QString Property::text() const
{
    // Base64 carries the text itself, with nothing escaped.
    if (isBase64())
        return plainValue().value_or(QString());
    return unescapeText(value, version);
}

QStringList Property::components() const
{
    const QString source = plainValue().value_or(QString());
    QStringList parts;
    qsizetype start = 0;
    for (qsizetype i = 0; i < source.size(); ++i) {
        if (source.at(i) == QLatin1Char('\\')) {
            ++i;
        } else if (source.at(i) == QLatin1Char(';')) {
            parts << unescapeText(QStringView(source).sliced(start, i - start), version);
            start = i + 1;
        }
    }
    parts << unescapeText(QStringView(source).sliced(qMin(start, source.size())), version);
    return parts;
}

const Property *Card::find(QStringView name) const
{
    for (const Property &property : properties) {
        if (property.name == name)
            return &property;
    }
    return nullptr;
}

QList<const Property *> Card::findAll(QStringView name) const
{
    QList<const Property *> found;
    for (const Property &property : properties) {
        if (property.name == name)
            found << &property;
    }
    return found;
}

QString Card::displayName() const
{
    if (const Property *fn = find(u"FN")) {
        const QString name = fn->text().simplified();
        if (!name.isEmpty())
            return name;
    }
    if (const Property *n = find(u"N")) {
        // Family; Given; Additional; Prefixes; Suffixes, read as "Prefix Given Additional
        // Family Suffix".
        const QStringList parts = n->components();
        QStringList ordered;
        for (const int i : {3, 1, 2, 0, 4}) {
            const QString part = parts.value(i).simplified();
            if (!part.isEmpty())
                ordered << part;
        }
        if (!ordered.isEmpty())
            return ordered.join(QLatin1Char(' '));
    }
    if (const Property *org = find(u"ORG"))
        return org->components().value(0).simplified();
    return {};
}

QString ParseError::describe() const
{
    if (index == 0)
        return reason;
    const QString where
        = name.isEmpty()
              ? QStringLiteral("carte %1 (ligne %2)").arg(index).arg(line)
              : QStringLiteral("carte %1 (ligne %2, « %3 »)").arg(index).arg(line).arg(name);
    return where + QStringLiteral(" : ") + reason;
}

QString unescapeText(QStringView value, Version version)
{
    if (!value.contains(QLatin1Char('\\')))
        return value.toString();
    QString text;
    text.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            text += c;
            continue;
        }
        const QChar next = value.at(i + 1);
        if (next == QLatin1Char('\\') || next == QLatin1Char(',') || next == QLatin1Char(';')) {
            text += next;
            ++i;
        } else if ((next == QLatin1Char('n') || next == QLatin1Char('N'))
                   && version != Version::V21) {
            text += QLatin1Char('\n');
            ++i;
        } else {
            text += c;
        }
    }
    return text;
}

ParseResult parse(const QByteArray &text, const Limits &limits)
{
    if (text.size() > limits.maxText) {
        ParseError error;
        error.reason = QStringLiteral("le texte dépasse %1 Mo").arg(limits.maxText / (1024 * 1024));
        return {{}, {error}};
    }
    return Reader(text, limits).read();
}

} // namespace morvane::vcard
