/*
 * Writes vCard lines from two sources: card() builds a whole card from the plain values of a
 * Person, and contentLine() writes back one property that was read from a card. Both assemble a
 * logical line as text and pass its UTF-8 octets to foldLine() last. They differ in escaping: a
 * Person's values are filtered and escaped, whereas a 3.0 or 4.0 property still carries its
 * escapes, and escaping it again would double its backslashes.
 */
#include "vcard/vcard.h"

#include "vcard/vcardtext.h"

namespace morvane::vcard {

namespace {

// Whether the UTF-16 unit at i belongs to a whole surrogate pair.
bool validPair(const QString &value, qsizetype i)
{
    const QChar c = value.at(i);
    if (c.isHighSurrogate())
        return i + 1 < value.size() && value.at(i + 1).isLowSurrogate();
    // Reached for anything but a high half, so the caller must have checked that the unit is a
    // surrogate; an ordinary character would be judged by its neighbour.
    return i > 0 && value.at(i - 1).isHighSurrogate();
}

} // namespace

QString escapeText(const QString &value)
{
    QString escaped;
    escaped.reserve(value.size() + 8);
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        switch (c.unicode()) {
        case '\\':
            escaped += QLatin1String("\\\\");
            break;
        case ',':
            escaped += QLatin1String("\\,");
            break;
        case ';':
            escaped += QLatin1String("\\;");
            break;
        case '\r':
            // The pair counts as one break, so its LF is passed over here.
            if (i + 1 < value.size() && value.at(i + 1) == QLatin1Char('\n'))
                ++i;
            escaped += QLatin1String("\\n");
            break;
        case '\n':
            escaped += QLatin1String("\\n");
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

QByteArray foldLine(const QByteArray &line)
{
    QByteArray folded;
    qsizetype start = 0;
    int room = maxLineOctets;
    // With 74 ASCII letters followed by a two-octet "é", the cut at 75 falls on the second octet
    // of the letter and moves back to 74: the first line is one octet short and "é" begins the
    // next.
    while (line.size() - start > room) {
        qsizetype cut = start + room;
        // A UTF-8 continuation byte (10xxxxxx) cannot begin a line.
        while (cut > start && (static_cast<unsigned char>(line.at(cut)) & 0xC0) == 0x80)
            --cut;
        folded += line.mid(start, cut - start);
        folded += "\r\n ";
        start = cut;
        room = maxLineOctets - 1; // the leading space counts
    }
    folded += line.mid(start);
    folded += "\r\n";
    return folded;
}

namespace {

bool present(const QVariant &value)
{
    return !value.isNull() && !value.toString().isEmpty();
}

// vCard text allows no control character but the tab (NUL, ESC, DEL, the C1 range...): they
// are left out rather than written where no reader accepts them. A lone half of a surrogate
// pair cannot become UTF-8 either.
QString writableText(const QString &value)
{
    QString kept;
    kept.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // Line breaks are control characters too, but are kept here because escapeText() then
        // turns them into "\n".
        const bool line = c == u'\r' || c == u'\n';
        if ((c.category() == QChar::Other_Control && c != u'\t' && !line)
            || (c.isSurrogate() && !validPair(value, i)))
            continue;
        kept += c;
    }
    return kept;
}

QByteArray property(const char *nameAndParameters, const QVariant &value)
{
    // Filtering comes before the conversion to UTF-8, where a lone surrogate could no longer be
    // recognised, and folding comes last, since it counts octets.
    return foldLine(QByteArray(nameAndParameters) + ':'
                    + escapeText(writableText(value.toString())).toUtf8());
}

} // namespace

QByteArray card(const Person &person)
{
    QByteArray text = "BEGIN:VCARD\r\nVERSION:4.0\r\n";
    // The name skips the present() test, so that a Null or empty one still gives the line "FN:".
    text += property("FN", person.name.isNull() ? QVariant(QString()) : person.name);
    // Telephone numbers stay free text, as typed: the directory does not hold them as URIs.
    if (present(person.telephone))
        text += property("TEL;TYPE=voice", person.telephone);
    if (present(person.mobile))
        text += property("TEL;TYPE=cell", person.mobile);
    if (present(person.fax))
        text += property("TEL;TYPE=fax", person.fax);
    if (present(person.email))
        text += property("EMAIL", person.email);
    text += "END:VCARD\r\n";
    return text;
}

namespace {

QString parameterValueText(const QString &value)
{
    QString written;
    bool quote = false;
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '"':
            written += QLatin1String("^'");
            break;
        case '\n':
            written += QLatin1String("^n");
            break;
        // Dropped so that CR LF gives a single "^n", written for its LF.
        case '\r':
            break;
        case '^':
            written += QLatin1String("^^");
            break;
        case ',':
        case ';':
        case ':':
            // Unquoted, these characters would end the value, the parameter or the whole parameter
            // list. The value a:"b" is written as "a:^'b^'", the outer quotes included.
            quote = true;
            written += c;
            break;
        default:
            written += c;
        }
    }
    return quote ? QLatin1Char('"') + written + QLatin1Char('"') : written;
}

bool undoneByReader(const Parameter &parameter)
{
    if (parameter.name == u"CHARSET")
        return true;
    if (parameter.name != u"ENCODING")
        return false;
    // value(0) gives an empty string when the parameter has no values, and the parameter is then
    // kept. BASE64 and B are kept as well, because the property's value is still in that encoding.
    const QString encoding = parameter.values.value(0).trimmed();
    return sameText(encoding, u"QUOTED-PRINTABLE") || sameText(encoding, u"8BIT")
           || sameText(encoding, u"7BIT");
}

} // namespace

QByteArray contentLine(const Property &property)
{
    QString line = property.group.isEmpty() ? property.name
                                            : property.group + QLatin1Char('.') + property.name;
    for (const Parameter &parameter : property.parameters) {
        if (undoneByReader(parameter))
            continue;
        QStringList values;
        // Each value is quoted by itself before the join, so the commas added by the join remain
        // separators.
        for (const QString &value : parameter.values)
            values << parameterValueText(value);
        line += QLatin1Char(';') + parameter.name + QLatin1Char('=')
                + values.join(QLatin1Char(','));
    }
    line += QLatin1Char(':');
    if (property.version == Version::V21) {
        QStringList parts;
        // components() splits at the real separators and removes the escapes, so each part is
        // escaped alone and the semicolons are put back bare: "a,b;c" becomes "a\,b;c".
        for (const QString &part : property.components())
            parts << escapeText(part);
        line += parts.join(QLatin1Char(';'));
    } else {
        // Quoted-printable undone may have left line breaks in the value itself.
        QString value = property.value;
        // The pair must be replaced first; after the single replacements it would already have
        // become two "\n".
        value.replace(QLatin1String("\r\n"), QLatin1String("\\n"));
        value.replace(QLatin1Char('\n'), QLatin1String("\\n"));
        value.replace(QLatin1Char('\r'), QLatin1String("\\n"));
        line += value;
    }
    return foldLine(line.toUtf8());
}

} // namespace morvane::vcard
