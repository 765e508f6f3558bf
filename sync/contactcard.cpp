#include "sync/contactcard.h"

#include "vcard/vcard.h"
#include "version.h"

namespace morvane::sync::contactcard {

namespace {

namespace vc = vcard;

// The properties of `card` that parse() reads into the person, by their place in the card.
struct Owned
{
    int telephone = -1;
    int fax = -1;
    int mobile = -1;
    int email = -1;
};

Owned ownedProperties(const vc::Card &card)
{
    Owned owned;
    for (int i = 0; i < card.properties.size(); ++i) {
        const vc::Property &property = card.properties.at(i);
        if (property.name == QLatin1String("TEL")) {
            if (property.hasType(u"cell")) {
                if (owned.mobile < 0)
                    owned.mobile = i;
            } else if (property.hasType(u"fax")) {
                if (owned.fax < 0)
                    owned.fax = i;
            } else if (owned.telephone < 0) {
                owned.telephone = i;
            }
        } else if (property.name == QLatin1String("EMAIL") && owned.email < 0) {
            owned.email = i;
        }
    }
    return owned;
}

QString telephoneText(const vc::Property &property)
{
    QString text = property.text().trimmed();
    // vCard 4.0 may give a number as a URI.
    if (text.startsWith(QLatin1String("tel:"), Qt::CaseInsensitive))
        text = text.mid(4);
    return text;
}

bool needsQuotes(const QString &value)
{
    for (const QChar c : value) {
        if (c == QLatin1Char(':') || c == QLatin1Char(';') || c == QLatin1Char(',')
            || c.unicode() < 0x20)
            return true;
    }
    return false;
}

// A kept property written back as the card's version asks; the transfer encodings of
// vCard 2.1 are undone by the parser, so their parameters go.
QByteArray keptLine(const vc::Property &property)
{
    QString text;
    if (!property.group.isEmpty())
        text += property.group + QLatin1Char('.');
    text += property.name;
    for (const vc::Parameter &parameter : property.parameters) {
        if (parameter.name == QLatin1String("CHARSET"))
            continue;
        if (parameter.name == QLatin1String("ENCODING")
            && !parameter.values.contains(QStringLiteral("b"), Qt::CaseInsensitive)
            && !parameter.values.contains(QStringLiteral("BASE64"), Qt::CaseInsensitive))
            continue;
        QStringList values;
        for (QString value : parameter.values) {
            value.remove(QLatin1Char('"'));
            values << (needsQuotes(value) ? QLatin1Char('"') + value + QLatin1Char('"') : value);
        }
        text += QLatin1Char(';') + parameter.name;
        if (!values.isEmpty())
            text += QLatin1Char('=') + values.join(QLatin1Char(','));
    }
    text += QLatin1Char(':') + property.value;
    return vc::foldLine(text.toUtf8());
}

QByteArray ownedLines(const ItemContent &content)
{
    auto line = [](const char *name, const QString &value) {
        return vc::foldLine(QByteArray(name) + ':' + vc::escapeText(value).toUtf8());
    };
    const QStringList &v = content.values;
    QByteArray text = line("FN", v.value(Name));
    text += vc::foldLine("N:" + vc::escapeText(v.value(Name)).toUtf8() + ";;;;");
    if (!v.value(Telephone).isEmpty())
        text += line("TEL;TYPE=voice", v.value(Telephone));
    if (!v.value(Mobile).isEmpty())
        text += line("TEL;TYPE=cell", v.value(Mobile));
    if (!v.value(Fax).isEmpty())
        text += line("TEL;TYPE=fax", v.value(Fax));
    if (!v.value(Email).isEmpty())
        text += line("EMAIL", v.value(Email));
    return text;
}

QByteArray versionLine(Version version)
{
    return version == Version::V30 ? QByteArrayLiteral("VERSION:3.0\r\n")
                                   : QByteArrayLiteral("VERSION:4.0\r\n");
}

} // namespace

Parsed parse(const QByteArray &vcf)
{
    Parsed parsed;
    if (vcf.size() > maxCardBytes) {
        parsed.error = QStringLiteral("carte trop longue");
        return parsed;
    }
    const vc::ParseResult result = vc::parse(vcf);
    if (!result.errors.isEmpty()) {
        parsed.error = result.errors.first().describe();
        return parsed;
    }
    if (result.cards.size() != 1) {
        parsed.error = result.cards.isEmpty() ? QStringLiteral("aucune carte vCard")
                                              : QStringLiteral("plusieurs cartes vCard");
        return parsed;
    }
    const vc::Card &card = result.cards.first();
    const Owned owned = ownedProperties(card);
    QStringList values(PersonFieldCount);
    values[Name] = card.displayName();
    if (owned.telephone >= 0)
        values[Telephone] = telephoneText(card.properties.at(owned.telephone));
    if (owned.fax >= 0)
        values[Fax] = telephoneText(card.properties.at(owned.fax));
    if (owned.mobile >= 0)
        values[Mobile] = telephoneText(card.properties.at(owned.mobile));
    if (owned.email >= 0)
        values[Email] = card.properties.at(owned.email).text().trimmed();
    parsed.ok = true;
    parsed.content = {ItemKind::Person, values};
    return parsed;
}

QByteArray write(const ItemContent &content,
                 const QString &uid,
                 Version version,
                 const QByteArray &previous,
                 bool newUid)
{
    if (!previous.isEmpty()) {
        const vc::ParseResult result = vc::parse(previous);
        if (result.errors.isEmpty() && result.cards.size() == 1) {
            const vc::Card &card = result.cards.first();
            const Owned owned = ownedProperties(card);
            QByteArray text = "BEGIN:VCARD\r\n" + versionLine(version);
            text += ownedLines(content);
            bool hasUid = false;
            for (int i = 0; i < card.properties.size(); ++i) {
                const vc::Property &property = card.properties.at(i);
                if (i == owned.telephone || i == owned.fax || i == owned.mobile || i == owned.email
                    || property.name == QLatin1String("FN") || property.name == QLatin1String("N")
                    || property.name == QLatin1String("REV")
                    || property.name == QLatin1String("PRODID")
                    || (newUid && property.name == QLatin1String("UID")))
                    continue;
                hasUid = hasUid || property.name == QLatin1String("UID");
                text += keptLine(property);
            }
            if (!hasUid)
                text += vc::foldLine("UID:" + uid.toUtf8());
            text += "END:VCARD\r\n";
            return text;
        }
    }
    QByteArray text = "BEGIN:VCARD\r\n" + versionLine(version);
    text += "PRODID:-//Morvane//morvane-db " MORVANE_VERSION "//FR\r\n";
    text += vc::foldLine("UID:" + uid.toUtf8());
    text += ownedLines(content);
    text += "END:VCARD\r\n";
    return text;
}

} // namespace morvane::sync::contactcard
