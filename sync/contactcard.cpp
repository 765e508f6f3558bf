#include "sync/contactcard.h"

#include "sync/davxml.h"
#include "vcard/vcard.h"

#include <QDateTime>
#include <QUrl>

#include <algorithm>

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

// A group, an organisation or a place says so by its KIND (its Apple spelling in 3.0).
bool isPerson(const vc::Card &card)
{
    for (const QStringView name : {QStringView(u"KIND"), QStringView(u"X-ADDRESSBOOKSERVER-KIND")}) {
        if (const vc::Property *kind = card.find(name)) {
            const QString value = kind->text().trimmed();
            return value.isEmpty() || value.compare(u"individual", Qt::CaseInsensitive) == 0;
        }
    }
    return true;
}

bool isTelUri(const vc::Property &property)
{
    return property.value.startsWith(QLatin1String("tel:"), Qt::CaseInsensitive);
}

// A number as typed: only the scheme of a vCard 4.0 URI goes, with the escapes of what a URI
// cannot hold, never a space, so that what was read is what the file holds and a pass with
// nothing new rewrites nothing.
QString telephoneText(const vc::Property &property)
{
    const QString text = property.text();
    if (!isTelUri(property))
        return text;
    return QUrl::fromPercentEncoding(QStringView(text).mid(4).toUtf8());
}

// The value of a number written into `property`: a tel: URI stays one, the characters it
// cannot hold (a space typed between digits) percent-encoded as URIs have them.
QString telephoneValue(const vc::Property &property, const QString &number)
{
    if (!isTelUri(property))
        return vc::escapeText(number);
    return QStringLiteral("tel:") + QString::fromLatin1(QUrl::toPercentEncoding(number, "+()*#"));
}

// The name as typed in FN; only a card without one is named by its N or ORG.
QString nameText(const vc::Card &card)
{
    if (const vc::Property *fn = card.find(u"FN")) {
        const QString name = fn->text();
        if (!name.trimmed().isEmpty())
            return name;
    }
    return card.displayName();
}

QStringList personValues(const vc::Card &card)
{
    const Owned owned = ownedProperties(card);
    QStringList values(PersonFieldCount);
    values[Name] = nameText(card);
    if (owned.telephone >= 0)
        values[Telephone] = telephoneText(card.properties.at(owned.telephone));
    if (owned.fax >= 0)
        values[Fax] = telephoneText(card.properties.at(owned.fax));
    if (owned.mobile >= 0)
        values[Mobile] = telephoneText(card.properties.at(owned.mobile));
    if (owned.email >= 0)
        values[Email] = card.properties.at(owned.email).text();
    return values;
}

QByteArray ownedLine(const char *name, const QString &value)
{
    return vc::foldLine(QByteArray(name) + ':' + vc::escapeText(value).toUtf8());
}

QString nameValue(const QStringList &parts)
{
    QStringList escaped;
    for (const QString &part : parts)
        escaped << vc::escapeText(part);
    return escaped.join(QLatin1Char(';'));
}

// N of a card whose name Morvane wrote: the whole name as the family name, since the file
// keeps no parts.
QByteArray nameLine(const QString &name)
{
    return vc::foldLine("N:" + nameValue(nameParts({}, name)).toUtf8());
}

QStringList words(const QString &text)
{
    return text.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Whether `part` is the words of `name` from `at` (its first word there, or its last one when
// `atEnd`), within [from, to).
bool holds(const QStringList &name, qsizetype from, qsizetype to, const QStringList &part, bool atEnd)
{
    if (part.isEmpty() || part.size() > to - from)
        return false;
    const qsizetype start = atEnd ? to - part.size() : from;
    for (qsizetype k = 0; k < part.size(); ++k) {
        if (name.at(start + k) != part.at(k))
            return false;
    }
    return true;
}

QString joined(const QStringList &name, qsizetype from, qsizetype to)
{
    return name.mid(from, to - from).join(QLatin1Char(' '));
}

QByteArray versionLine(Version version)
{
    return version == Version::V30 ? QByteArrayLiteral("VERSION:3.0\r\n")
                                   : QByteArrayLiteral("VERSION:4.0\r\n");
}

vc::Version readerVersion(Version version)
{
    return version == Version::V30 ? vc::Version::V30 : vc::Version::V40;
}

// `property` with the value `value` instead of its own, its group and parameters kept: as they
// were spelled, unless the card is converted into `version`.
QByteArray replacedLine(vc::Property property, const QString &value, bool converted, Version version)
{
    if (!converted)
        return vc::withValue(property, value);
    property.version = readerVersion(version);
    property.value = value;
    return vc::contentLine(property);
}

QByteArray stampLine(const char *name, const QByteArray &value)
{
    return vc::foldLine(QByteArray(name) + ':' + value);
}

QByteArray revisionAt(const QDateTime &revision)
{
    return (revision.isValid() ? revision.toUTC() : QDateTime::currentDateTimeUtc())
        .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"))
        .toLatin1();
}

// The media type that a vCard 2.1 TYPE names for inline data ("JPEG").
QString mediaType(const QString &propertyName, const QString &type)
{
    if (type.contains(QLatin1Char('/')))
        return type.toLower();
    const QString subtype = type.toLower();
    if (propertyName == u"SOUND")
        return QStringLiteral("audio/") + subtype;
    if (propertyName == u"KEY")
        return subtype == u"pgp" ? QStringLiteral("application/pgp-keys")
                                 : QStringLiteral("application/") + subtype;
    return QStringLiteral("image/") + (subtype == u"jpg" ? QStringLiteral("jpeg") : subtype);
}

// A property of a vCard 2.1 card written into a card of `version`: 4.0 has no ENCODING, its
// inline data is a data: URI; 3.0 spells base64 "b".
QByteArray convertedLine(vc::Property property, Version version)
{
    const auto named = [](const char *name) {
        return [name](const vc::Parameter &parameter) {
            return parameter.name == QLatin1String(name);
        };
    };
    const auto encoding = std::find_if(property.parameters.begin(),
                                       property.parameters.end(),
                                       named("ENCODING"));
    const bool base64 = encoding != property.parameters.end()
                        && (encoding->values.contains(QStringLiteral("b"), Qt::CaseInsensitive)
                            || encoding->values.contains(QStringLiteral("BASE64"),
                                                         Qt::CaseInsensitive));
    if (!base64)
        return vc::contentLine(property);
    if (version == Version::V30) {
        encoding->values = {QStringLiteral("b")};
        return vc::contentLine(property);
    }
    property.parameters.erase(encoding);
    QString type = QStringLiteral("application/octet-stream");
    const auto typed = std::find_if(property.parameters.begin(),
                                    property.parameters.end(),
                                    named("TYPE"));
    if (typed != property.parameters.end() && !typed->values.isEmpty()) {
        type = mediaType(property.name, typed->values.first());
        property.parameters.erase(typed);
    }
    QString data = property.value;
    data.remove(QLatin1Char(' '));
    // A URI now, which no 2.1 escaping rule touches.
    property.version = vc::Version::V40;
    property.value = QStringLiteral("data:%1;base64,%2").arg(type, data);
    return vc::contentLine(property);
}

// The lines of the fields the card has no property for yet.
QByteArray addedLines(const QStringList &values, const Owned &owned)
{
    QByteArray text;
    if (owned.telephone < 0 && !values.value(Telephone).isEmpty())
        text += ownedLine("TEL;TYPE=voice", values.value(Telephone));
    if (owned.mobile < 0 && !values.value(Mobile).isEmpty())
        text += ownedLine("TEL;TYPE=cell", values.value(Mobile));
    if (owned.fax < 0 && !values.value(Fax).isEmpty())
        text += ownedLine("TEL;TYPE=fax", values.value(Fax));
    if (owned.email < 0 && !values.value(Email).isEmpty())
        text += ownedLine("EMAIL", values.value(Email));
    return text;
}

// A card stays in its own version, which the server took; only a 2.1 card, which servers do
// not keep as such, is converted whole to the collection's.
Version writtenVersion(const vc::Card &card, Version collection)
{
    switch (card.version) {
    case vc::Version::V30:
        return Version::V30;
    case vc::Version::V40:
        return Version::V40;
    case vc::Version::V21:
        break;
    }
    return collection;
}

// The field a property of the card holds, or -1.
int fieldOf(int index, const Owned &owned)
{
    if (index == owned.telephone)
        return Telephone;
    if (index == owned.fax)
        return Fax;
    if (index == owned.mobile)
        return Mobile;
    if (index == owned.email)
        return Email;
    return -1;
}

// A card being rewritten: what it held, what it is to hold, and the lines written so far.
struct Rewriting
{
    Rewriting(const vc::Card &over, const QStringList &values, Version collection, bool newUid)
        : card(over)
        , after(values)
        , version(writtenVersion(over, collection))
        , converted(over.version == vc::Version::V21)
        , owned(ownedProperties(over))
        , before(personValues(over))
        , renamed(values.value(Name) != before.value(Name))
        , changed(converted || newUid)
    {}

    const vc::Card &card;
    const QStringList &after;
    Version version;
    bool converted; // a 2.1 card, written anew in `version`
    Owned owned;
    QStringList before;
    bool renamed;
    QList<QByteArray> lines;
    bool changed;
    qsizetype revAt = -1;
    qsizetype prodidAt = -1;
    QList<qsizetype> stampsAgain; // a second REV or PRODID, which a changed card drops
    bool hasUid = false;
    bool hasFn = false;
    bool hasN = false;

    QByteArray kept(const vc::Property &property) const
    {
        return converted ? convertedLine(property, version) : vc::lineAsRead(property);
    }
};

// The line of the card's `i`th property, or none where its field was emptied.
QByteArray lineAfter(Rewriting &r, int i)
{
    const vc::Property &property = r.card.properties.at(i);
    const QString &name = property.name;
    const int field = fieldOf(i, r.owned);
    if ((name == u"FN" && !r.hasFn) || (name == u"N" && !r.hasN)) {
        (name == u"FN" ? r.hasFn : r.hasN) = true;
        if (!r.renamed)
            return r.kept(property);
        if (name == u"FN")
            return replacedLine(property,
                                vc::escapeText(r.after.value(Name)),
                                r.converted,
                                r.version);
        return replacedLine(property,
                            nameValue(nameParts(property.components(), r.after.value(Name))),
                            r.converted,
                            r.version);
    }
    if (field < 0 || r.after.value(field) == r.before.value(field))
        return r.kept(property);
    if (r.after.value(field).isEmpty())
        return {};
    const QString value = field == Email ? vc::escapeText(r.after.value(field))
                                         : telephoneValue(property, r.after.value(field));
    return replacedLine(property, value, r.converted, r.version);
}

// What the card lacks: FN (required in both versions), N (in 3.0), the fields it had no
// property for, its UID.
void completeCard(Rewriting &r, const QString &uid)
{
    const bool needsN = !r.hasN && r.version == Version::V30;
    if (!r.hasFn)
        r.lines << ownedLine("FN", r.after.value(Name));
    if (needsN)
        r.lines << nameLine(r.after.value(Name));
    const QByteArray added = addedLines(r.after, r.owned);
    if (!added.isEmpty())
        r.lines << added;
    if (!r.hasUid)
        r.lines << vc::foldLine("UID:" + uid.toUtf8());
    r.changed = r.changed || !r.hasFn || needsN || !added.isEmpty() || !r.hasUid;
}

// A card that changed: a new REV and Morvane's PRODID in their places, once each.
void stampCard(Rewriting &r, const QDateTime &revision)
{
    const QByteArray rev = stampLine("REV", revisionAt(revision));
    const QByteArray prodid = stampLine("PRODID", davxml::productId());
    for (const qsizetype again : std::as_const(r.stampsAgain))
        r.lines[again].clear();
    if (r.revAt >= 0)
        r.lines[r.revAt] = rev;
    else
        r.lines << rev;
    if (r.prodidAt >= 0)
        r.lines[r.prodidAt] = prodid;
    else
        r.lines.prepend(prodid);
}

// Over a card of another device: a property Morvane owns is kept as typed while its field is
// unchanged, only its value replaced when the field changed, dropped when the field was
// emptied; everything else stays as it was read, byte for byte. A card that changes gets a new
// REV and Morvane's PRODID, in their places (a server keeps a card with a REV as it was
// sent, where it would render one without anew).
QByteArray rewrite(const vc::Card &card,
                   const QStringList &after,
                   const QString &uid,
                   Version collection,
                   bool newUid,
                   const QDateTime &revision)
{
    Rewriting r(card, after, collection, newUid);
    for (int i = 0; i < card.properties.size(); ++i) {
        const vc::Property &property = card.properties.at(i);
        const QString &name = property.name;
        if (name == u"REV" || name == u"PRODID") {
            qsizetype &at = name == u"REV" ? r.revAt : r.prodidAt;
            if (at < 0)
                at = r.lines.size();
            else
                r.stampsAgain << r.lines.size();
            r.lines << r.kept(property);
            continue;
        }
        if (newUid && name == u"UID")
            continue;
        r.hasUid = r.hasUid || name == u"UID";
        const QByteArray line = lineAfter(r, i);
        r.changed = r.changed || line != vc::lineAsRead(property);
        if (!line.isEmpty())
            r.lines << line;
    }
    completeCard(r, uid);
    if (r.changed)
        stampCard(r, revision);
    return "BEGIN:VCARD\r\n" + versionLine(r.version) + r.lines.join() + "END:VCARD\r\n";
}

} // namespace

QStringList nameParts(const QStringList &previous, const QString &name)
{
    const QStringList words = contactcard::words(name);
    const auto part = [&](int index) { return contactcard::words(previous.value(index)); };
    QStringList parts(5);
    qsizetype from = 0;
    qsizetype to = words.size();
    const auto keep = [&](int index, bool atEnd) {
        const QStringList wanted = part(index);
        if (!holds(words, from, to, wanted, atEnd))
            return false;
        parts[index] = wanted.join(QLatin1Char(' '));
        if (atEnd)
            to -= wanted.size();
        else
            from += wanted.size();
        return true;
    };
    keep(Prefix, false);
    keep(Suffix, true);
    const bool given = keep(Given, false);
    const bool additional = given && keep(Additional, false);
    if (!keep(Family, true)) {
        parts[Family] = joined(words, from, to);
        return parts;
    }
    // What lies between the parts kept is new: a given name where none was kept, else one
    // more additional name.
    const QString rest = joined(words, from, to);
    if (rest.isEmpty())
        return parts;
    if (!given)
        parts[Given] = rest;
    else if (!additional)
        parts[Additional] = rest;
    else
        parts[Additional] += QLatin1Char(' ') + rest;
    return parts;
}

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
    parsed.ok = true;
    parsed.person = isPerson(card);
    if (parsed.person)
        parsed.content = {ItemKind::Person, personValues(card)};
    return parsed;
}

QByteArray write(const ItemContent &content,
                 const QString &uid,
                 Version version,
                 const QByteArray &previous,
                 bool newUid,
                 const QDateTime &revision)
{
    if (!previous.isEmpty()) {
        const vc::ParseResult result = vc::parse(previous);
        if (result.errors.isEmpty() && result.cards.size() == 1)
            return rewrite(result.cards.first(), content.values, uid, version, newUid, revision);
    }
    const QStringList &v = content.values;
    QByteArray text = "BEGIN:VCARD\r\n" + versionLine(version);
    text += stampLine("PRODID", davxml::productId());
    text += stampLine("REV", revisionAt(revision));
    text += vc::foldLine("UID:" + uid.toUtf8());
    text += ownedLine("FN", v.value(Name));
    text += nameLine(v.value(Name));
    text += addedLines(v, Owned());
    text += "END:VCARD\r\n";
    return text;
}

} // namespace morvane::sync::contactcard
