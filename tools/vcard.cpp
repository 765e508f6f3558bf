/*
 * Turns a person of the directory into the bytes of one vCard. card() sends each field through
 * property(), which escapes the text, encodes it as UTF-8 and only then folds it, so that length
 * is counted in octets and the folding breaks are not escaped in their turn. The functions keep no
 * state, and a card ends with CR LF, so cards can simply be joined.
 */
#include "tools/vcard.h"

namespace morvane::tools::vcard {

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
            // Steps over the LF of a CR LF pair, which would otherwise be escaped again as a
            // second break.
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
    // 200 ASCII octets come out as pieces of 75, 74 and 51, the last one after the loop.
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
    // A field holding an empty string is not Null, so the text is tested as well.
    return !value.isNull() && !value.toString().isEmpty();
}

QByteArray property(const char *nameAndParameters, const QVariant &value)
{
    return foldLine(QByteArray(nameAndParameters) + ':' + escapeText(value.toString()).toUtf8());
}

} // namespace

QByteArray card(const Person &person)
{
    QByteArray text = "BEGIN:VCARD\r\nVERSION:4.0\r\n";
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

} // namespace morvane::tools::vcard
