/*
 * Turns one unfolded content line into a Property and answers later questions about it.
 * parseProperty() cuts the line at its colon, stores group, name and parameters from the head,
 * then decodes the value, which depends on the ENCODING and CHARSET just stored. The parsing
 * helpers return a message on a fault and an empty string on success. Base64 and backslash escapes
 * are left in the stored value; text(), plainValue() and components() undo them on demand, and
 * displayName() builds on these.
 */
#include "vcard/contentlines_p.h"

#include "vcard/vcardtext.h"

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

QString unquoted(QByteArrayView value)
{
    // Trims outside the quotes only, so spaces within them survive. The size check keeps a lone
    // quote from counting as both the opening and the closing one.
    QByteArrayView inner = value.trimmed();
    if (inner.size() >= 2 && inner.front() == '"' && inner.back() == '"')
        inner = inner.sliced(1, inner.size() - 2);
    return fromUtf8OrLegacy(inner);
}

// The property's group and name, from the head's first part.
QString readName(QByteArrayView head, const ContentLine &line, Property *property)
{
    QByteArrayView name = head.trimmed();
    // "item1.TEL" gives group "item1" and name "TEL". With "a.b.TEL" the group would be "a.b",
    // which validName() refuses for its dot.
    const qsizetype dot = name.lastIndexOf('.');
    const QByteArrayView group = dot >= 0 ? name.first(dot) : QByteArrayView();
    if (dot >= 0)
        name = name.sliced(dot + 1);
    // A missing group is accepted, but ".TEL" is refused because a dot requires a non-empty group.
    if (!validName(name) || (dot >= 0 && !validName(group))) {
        return QStringLiteral("la ligne %1 ne commence pas par un nom de propriété").arg(line.line);
    }
    property->group = QString::fromLatin1(group);
    // Upper-cased because find(), findAll() and the reader compare property names exactly.
    property->name = QString::fromLatin1(name).toUpper();
    return {};
}

// One parameter of the head, NAME=values or a lone value whose name is implied.
QString readParameter(QByteArrayView parameter,
                      Version version,
                      const ContentLine &line,
                      Parameter *read)
{
    const qsizetype equals = parameter.indexOf('=');
    if (equals < 0) {
        // "TEL;HOME" yields TYPE with the value HOME, while a lone "BASE64" yields ENCODING.
        read->name = isEncodingWord(parameter) ? QStringLiteral("ENCODING")
                                               : QStringLiteral("TYPE");
        read->values << unquoted(parameter);
        return {};
    }
    const QByteArrayView parameterName = parameter.first(equals).trimmed();
    if (!validName(parameterName)) {
        return QStringLiteral("la ligne %1 a un paramètre sans nom").arg(line.line);
    }
    read->name = QString::fromLatin1(parameterName).toUpper();
    // TYPE="work,voice" is a list of two types, as RFC 6350 writes it; other quoted
    // values keep their commas.
    const bool isType = read->name == u"TYPE";
    // Splitting comes before unquoting, while the quotes still protect their commas: "a,b",c gives
    // the two values a,b and c.
    for (const QByteArrayView value : splitOutsideQuotes(parameter.sliced(equals + 1), ',')) {
        const QString decoded = unquoted(value);
        // Caret escapes are undone after unquoting, so a quote produced by ^' is not mistaken for
        // an enclosing one.
        if (isType)
            read->values += decoded.split(QLatin1Char(','));
        else
            read->values << (version == Version::V40 ? fromCaretEncoding(decoded) : decoded);
    }
    return {};
}

// The value after the colon, undone of its transfer encoding and read in its character set.
QString decodeValue(QByteArrayView raw, const ContentLine &line, Property *property)
{
    const QStringList encodings = property->parameterValues(u"ENCODING");
    // Only the first ENCODING counts, here and in isBase64().
    const QString encoding = encodings.isEmpty() ? QString() : encodings.first().trimmed();
    QByteArray bytes;
    if (encoding.isEmpty() || sameText(encoding, u"8BIT") || sameText(encoding, u"7BIT")
        || sameText(encoding, u"BASE64") || sameText(encoding, u"B")) {
        // Base64 passes through still encoded; plainValue() decodes it when asked.
        bytes = raw.toByteArray();
    } else if (sameText(encoding, u"QUOTED-PRINTABLE")) {
        bytes = fromQuotedPrintable(raw);
    } else {
        return QStringLiteral("la ligne %1 a un codage inconnu « %2 »").arg(line.line).arg(encoding);
    }
    const QStringList charsets = property->parameterValues(u"CHARSET");
    const QString charset = charsets.isEmpty() ? QString() : charsets.first();
    // Handled apart because decodeCharset() with an empty charset falls back to Windows-1252 for
    // invalid UTF-8.
    if (property->version == Version::V40 && charset.isEmpty()) {
        // The card is refused at its end (the reader's endCard()); it is named by what is UTF-8 in it.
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

} // namespace

QString parseProperty(const ContentLine &line, Version version, Property *property)
{
    const QByteArrayView text(line.text);
    const qsizetype colon = headEnd(text);
    if (colon < 0)
        return QStringLiteral("la ligne %1 n'a pas de « : »").arg(line.line);
    // The split returns at least one part, so head.first() exists even for a line that starts with
    // its colon; readName() then refuses the empty name.
    const QList<QByteArrayView> head = splitOutsideQuotes(text.first(colon), ';');
    if (QString fault = readName(head.first(), line, property); !fault.isEmpty())
        return fault;
    // Must be set before decodeValue(), which reads the version from the property.
    property->version = version;
    property->line = line.line;
    property->raw = line.raw;
    for (qsizetype i = 1; i < head.size(); ++i) {
        const QByteArrayView parameter = head.at(i).trimmed();
        // Doubled or trailing semicolons, as in "TEL;;HOME:", are skipped without a fault.
        if (parameter.isEmpty())
            continue;
        Parameter read;
        if (QString fault = readParameter(parameter, version, line, &read); !fault.isEmpty())
            return fault;
        property->parameters << read;
    }
    return decodeValue(text.sliced(colon + 1), line, property);
}

// Merges repeated parameters in line order: TYPE=HOME;TYPE=WORK gives HOME, then WORK.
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
        // TYPE="work, voice" is split at its comma without trimming, which leaves " voice" to trim
        // here.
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

// Returns nullopt when the base64 is malformed or its charset unknown. A value that is not base64
// comes back as stored, escapes included.
std::optional<QString> Property::plainValue() const
{
    if (!isBase64())
        return value;
    QByteArray encoded = value.toLatin1();
    // Whitespace has to go first, since the strict decoding below would reject it.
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

// Splits before unescaping, so an escaped semicolon stays inside its component: "a\;b;c" gives
// "a;b" and "c". An empty value gives one empty component.
QStringList Property::components() const
{
    const QString source = plainValue().value_or(QString());
    QStringList parts;
    qsizetype start = 0;
    for (qsizetype i = 0; i < source.size(); ++i) {
        if (source.at(i) == QLatin1Char('\\')) {
            // Steps over the escaped character, so in "a\\;b" the second backslash is consumed and
            // the semicolon still separates.
            ++i;
        } else if (source.at(i) == QLatin1Char(';')) {
            parts << unescapeText(QStringView(source).sliced(start, i - start), version);
            start = i + 1;
        }
    }
    parts << unescapeText(QStringView(source).sliced(qMin(start, source.size())), version);
    return parts;
}

// Returns the first match or null. The pointer refers to the card's own list, so it must not
// outlive the card or a change to that list.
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

// An FN that is blank once simplified falls through to N, and an N without any filled component
// falls through to ORG.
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
        // value() gives an empty string past the end, so short lists work: "Family;Given;;Dr"
        // becomes "Dr Given Family".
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

QString unescapeText(QStringView value, Version version)
{
    if (!value.contains(QLatin1Char('\\')))
        return value.toString();
    QString text;
    text.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A backslash at the very end has nothing to escape and is kept.
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            text += c;
            continue;
        }
        const QChar next = value.at(i + 1);
        // Both characters are consumed together, so "\\n" becomes a backslash and an n, not a line
        // break.
        if (next == QLatin1Char('\\') || next == QLatin1Char(',') || next == QLatin1Char(';')) {
            text += next;
            ++i;
        } else if ((next == QLatin1Char('n') || next == QLatin1Char('N'))
                   && version != Version::V21) {
            text += QLatin1Char('\n');
            ++i;
        } else {
            // For an unknown escape, or \n in 2.1, only the backslash is copied; the next pass
            // adds the character after it.
            text += c;
        }
    }
    return text;
}

} // namespace morvane::vcard
