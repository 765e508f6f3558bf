#include "vcard/vcardtext.h"

#include <QStringDecoder>

namespace morvane::vcard {

bool sameText(QStringView a, QStringView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool sameBytes(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

qsizetype headEnd(QByteArrayView line)
{
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line[i] == '"')
            quoted = !quoted;
        else if (line[i] == ':' && !quoted)
            return i;
    }
    return line.indexOf(':');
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

bool isEncodingWord(QByteArrayView word)
{
    return sameBytes(word, "QUOTED-PRINTABLE") || sameBytes(word, "BASE64") || sameBytes(word, "B")
           || sameBytes(word, "8BIT") || sameBytes(word, "7BIT");
}

namespace {

// Windows-1252 as browsers read it, which is also how they read text labelled ISO-8859-1: the
// octets 0x80 to 0x9F are typographic signs, not control characters. The five octets it
// leaves undefined keep their Latin-1 meaning.
constexpr char16_t windows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

QString fromWindows1252(QByteArrayView bytes)
{
    QString text(bytes.size(), Qt::Uninitialized);
    QChar *out = text.data();
    for (const char c : bytes) {
        const auto octet = static_cast<unsigned char>(c);
        *out++ = octet >= 0x80 && octet < 0xA0 ? QChar(windows1252High[octet - 0x80])
                                               : QChar(octet);
    }
    return text;
}

QString fromIso885915(QByteArrayView bytes)
{
    QString text = QString::fromLatin1(bytes);
    for (QChar &c : text) {
        switch (c.unicode()) {
        case 0xA4:
            c = QChar(0x20AC);
            break;
        case 0xA6:
            c = QChar(0x0160);
            break;
        case 0xA8:
            c = QChar(0x0161);
            break;
        case 0xB4:
            c = QChar(0x017D);
            break;
        case 0xB8:
            c = QChar(0x017E);
            break;
        case 0xBC:
            c = QChar(0x0152);
            break;
        case 0xBD:
            c = QChar(0x0153);
            break;
        case 0xBE:
            c = QChar(0x0178);
            break;
        default:
            break;
        }
    }
    return text;
}

} // namespace

// UTF-8 when it is valid UTF-8; otherwise the octets of an older program, most often
// Windows-1252: nothing is turned into replacement characters.
QString fromUtf8OrLegacy(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (!decoder.hasError())
        return text;
    return fromWindows1252(bytes);
}

// Decodes `bytes` in the charset named by a CHARSET parameter. Returns false for a charset
// this reader does not know.
bool decodeCharset(QByteArrayView bytes, const QString &charset, QString *text)
{
    const QString name = charset.trimmed().toUpper();
    if (name.isEmpty() || name == u"UTF-8" || name == u"UTF8" || name == u"US-ASCII"
        || name == u"ASCII") {
        *text = fromUtf8OrLegacy(bytes);
        return true;
    }
    if (name == u"ISO-8859-1" || name == u"ISO8859-1" || name == u"LATIN1" || name == u"ISO-LATIN-1"
        || name == u"WINDOWS-1252" || name == u"CP1252") {
        *text = fromWindows1252(bytes);
        return true;
    }
    if (name == u"ISO-8859-15" || name == u"ISO8859-15" || name == u"LATIN-9") {
        *text = fromIso885915(bytes);
        return true;
    }
    QStringDecoder decoder(name.toLatin1().constData(), QStringDecoder::Flag::Stateless);
    if (!decoder.isValid())
        return false;
    *text = decoder.decode(bytes);
    return true;
}

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

// Quoted-printable (RFC 2045 §6.7), soft line breaks already joined. An "=" not followed by
// two hexadecimal digits stays as it is.
QByteArray fromQuotedPrintable(QByteArrayView value)
{
    QByteArray bytes;
    bytes.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == '=' && i + 2 < value.size()) {
            const int high = hexDigit(value[i + 1]);
            const int low = hexDigit(value[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes += char(high * 16 + low);
                i += 2;
                continue;
            }
        }
        if (value[i] == '=' && i == value.size() - 1)
            break; // a soft break with nothing after it
        bytes += value[i];
    }
    return bytes;
}

// RFC 6868's circumflex escapes in vCard 4.0 parameter values.
QString fromCaretEncoding(const QString &value)
{
    if (!value.contains(QLatin1Char('^')))
        return value;
    QString decoded;
    decoded.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value.at(i) == QLatin1Char('^') && i + 1 < value.size()) {
            const QChar next = value.at(i + 1);
            if (next == QLatin1Char('n')) {
                decoded += QLatin1Char('\n');
                ++i;
                continue;
            }
            if (next == QLatin1Char('^') || next == QLatin1Char('\'')) {
                decoded += next == QLatin1Char('^') ? QLatin1Char('^') : QLatin1Char('"');
                ++i;
                continue;
            }
        }
        decoded += value.at(i);
    }
    return decoded;
}

} // namespace morvane::vcard
