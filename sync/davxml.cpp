#include "sync/davxml.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <functional>

namespace morvane::sync::davxml {

namespace {

constexpr int maxDepth = 64;

QString clark(QStringView ns, QStringView name)
{
    return QLatin1Char('{') + ns.toString() + QLatin1Char('}') + name.toString();
}

bool is(const QXmlStreamReader &reader, const char *ns, const char *name)
{
    return reader.namespaceUri() == QLatin1String(ns) && reader.name() == QLatin1String(name);
}

// Reads the element the reader stands on into `property`, up to its end.
void readProperty(QXmlStreamReader &reader, Property *property, int depth)
{
    int level = 0;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            if (depth + level > maxDepth) {
                reader.raiseError(QStringLiteral("XML trop profond"));
                return;
            }
            property->descendants << clark(reader.namespaceUri(), reader.name());
            if (level == 0) {
                property->children << clark(reader.namespaceUri(), reader.name());
                const QXmlStreamAttributes attributes = reader.attributes();
                property->childValues
                    << (attributes.hasAttribute(QLatin1String("name"))
                            ? attributes.value(QLatin1String("name")).toString()
                            : attributes.value(QLatin1String("version")).toString());
            }
            if (is(reader, davNs, "href")) {
                const QString href
                    = reader.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
                property->hrefs << href;
                property->text += href;
                continue;
            }
            ++level;
        } else if (reader.isEndElement()) {
            if (level == 0)
                return;
            --level;
        } else if (reader.isCharacters()) {
            property->text += reader.text();
        }
    }
}

void readPropstat(QXmlStreamReader &reader, Response *response)
{
    QHash<QString, Property> properties;
    int status = 0;
    while (reader.readNextStartElement()) {
        if (is(reader, davNs, "prop")) {
            while (reader.readNextStartElement()) {
                Property property;
                const QString name = clark(reader.namespaceUri(), reader.name());
                readProperty(reader, &property, 4);
                properties.insert(name, property);
            }
        } else if (is(reader, davNs, "status")) {
            status = statusCode(reader.readElementText());
        } else {
            reader.skipCurrentElement();
        }
    }
    if (status >= 200 && status < 300)
        response->properties.insert(properties);
}

void writeHrefs(QXmlStreamWriter &writer, const QStringList &hrefs)
{
    for (const QString &href : hrefs)
        writer.writeTextElement(QString::fromLatin1(davNs), QStringLiteral("href"), href);
}

QByteArray document(const std::function<void(QXmlStreamWriter &)> &write)
{
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    writer.writeStartDocument();
    writer.writeNamespace(QString::fromLatin1(davNs), QStringLiteral("d"));
    writer.writeNamespace(QString::fromLatin1(cardNs), QStringLiteral("card"));
    writer.writeNamespace(QString::fromLatin1(calNs), QStringLiteral("cal"));
    write(writer);
    writer.writeEndDocument();
    return xml;
}

QByteArray propfind(const QList<QPair<const char *, const char *>> &names)
{
    return document([&](QXmlStreamWriter &writer) {
        writer.writeStartElement(QString::fromLatin1(davNs), QStringLiteral("propfind"));
        writer.writeStartElement(QString::fromLatin1(davNs), QStringLiteral("prop"));
        for (const auto &[ns, name] : names)
            writer.writeEmptyElement(QString::fromLatin1(ns), QString::fromLatin1(name));
        writer.writeEndElement();
        writer.writeEndElement();
    });
}

} // namespace

QString key(const char *ns, const char *name)
{
    return clark(QString::fromLatin1(ns), QString::fromLatin1(name));
}

int statusCode(const QString &line)
{
    const QStringList parts = line.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return parts.size() >= 2 ? parts.at(1).toInt() : 0;
}

Multistatus parseMultistatus(const QByteArray &xml)
{
    Multistatus result;
    QXmlStreamReader reader(xml);
    // No entity of any document type is ever expanded: a DTD is refused outright.
    while (!reader.atEnd() && !reader.hasError()) {
        reader.readNext();
        if (reader.tokenType() == QXmlStreamReader::DTD
            || reader.tokenType() == QXmlStreamReader::EntityReference) {
            reader.raiseError(QStringLiteral("document XML avec DTD refusé"));
            break;
        }
        if (!reader.isStartElement())
            continue;
        if (is(reader, davNs, "multistatus"))
            continue;
        if (is(reader, davNs, "sync-token")) {
            result.syncToken = reader.readElementText().trimmed();
        } else if (is(reader, davNs, "response")) {
            Response response;
            while (reader.readNextStartElement()) {
                if (is(reader, davNs, "href"))
                    response.href = reader.readElementText().trimmed();
                else if (is(reader, davNs, "status"))
                    response.status = statusCode(reader.readElementText());
                else if (is(reader, davNs, "propstat"))
                    readPropstat(reader, &response);
                else
                    reader.skipCurrentElement();
            }
            result.responses << response;
        } else {
            reader.skipCurrentElement();
        }
    }
    if (reader.hasError()) {
        result.error = QStringLiteral("réponse XML illisible (ligne %1 : %2)")
                           .arg(reader.lineNumber())
                           .arg(reader.errorString());
        return result;
    }
    result.ok = true;
    return result;
}

QByteArray propfindPrincipal()
{
    return propfind({{davNs, "current-user-principal"},
                     {cardNs, "addressbook-home-set"},
                     {calNs, "calendar-home-set"}});
}

QByteArray propfindHomes()
{
    return propfind({{cardNs, "addressbook-home-set"}, {calNs, "calendar-home-set"}});
}

QByteArray propfindCollections()
{
    return propfind({{davNs, "resourcetype"},
                     {davNs, "displayname"},
                     {davNs, "supported-report-set"},
                     {cardNs, "supported-address-data"},
                     {calNs, "supported-calendar-component-set"}});
}

QByteArray propfindEtags()
{
    return propfind({{davNs, "getetag"}, {davNs, "resourcetype"}});
}

QByteArray syncCollection(const QString &token)
{
    return document([&](QXmlStreamWriter &writer) {
        writer.writeStartElement(QString::fromLatin1(davNs), QStringLiteral("sync-collection"));
        writer.writeTextElement(QString::fromLatin1(davNs), QStringLiteral("sync-token"), token);
        writer.writeTextElement(QString::fromLatin1(davNs),
                                QStringLiteral("sync-level"),
                                QStringLiteral("1"));
        writer.writeStartElement(QString::fromLatin1(davNs), QStringLiteral("prop"));
        writer.writeEmptyElement(QString::fromLatin1(davNs), QStringLiteral("getetag"));
        writer.writeEndElement();
        writer.writeEndElement();
    });
}

QByteArray addressbookMultiget(const QStringList &hrefs)
{
    return document([&](QXmlStreamWriter &writer) {
        writer.writeStartElement(QString::fromLatin1(cardNs),
                                 QStringLiteral("addressbook-multiget"));
        writer.writeStartElement(QString::fromLatin1(davNs), QStringLiteral("prop"));
        writer.writeEmptyElement(QString::fromLatin1(davNs), QStringLiteral("getetag"));
        writer.writeEmptyElement(QString::fromLatin1(cardNs), QStringLiteral("address-data"));
        writer.writeEndElement();
        writeHrefs(writer, hrefs);
        writer.writeEndElement();
    });
}

QByteArray calendarMultiget(const QStringList &hrefs)
{
    return document([&](QXmlStreamWriter &writer) {
        writer.writeStartElement(QString::fromLatin1(calNs), QStringLiteral("calendar-multiget"));
        writer.writeStartElement(QString::fromLatin1(davNs), QStringLiteral("prop"));
        writer.writeEmptyElement(QString::fromLatin1(davNs), QStringLiteral("getetag"));
        writer.writeEmptyElement(QString::fromLatin1(calNs), QStringLiteral("calendar-data"));
        writer.writeEndElement();
        writeHrefs(writer, hrefs);
        writer.writeEndElement();
    });
}

QByteArray mkcolAddressBook(const QString &displayName)
{
    return document([&](QXmlStreamWriter &writer) {
        writer.writeStartElement(QString::fromLatin1(davNs), QStringLiteral("mkcol"));
        writer.writeStartElement(QString::fromLatin1(davNs), QStringLiteral("set"));
        writer.writeStartElement(QString::fromLatin1(davNs), QStringLiteral("prop"));
        writer.writeStartElement(QString::fromLatin1(davNs), QStringLiteral("resourcetype"));
        writer.writeEmptyElement(QString::fromLatin1(davNs), QStringLiteral("collection"));
        writer.writeEmptyElement(QString::fromLatin1(cardNs), QStringLiteral("addressbook"));
        writer.writeEndElement();
        writer.writeTextElement(QString::fromLatin1(davNs),
                                QStringLiteral("displayname"),
                                displayName);
        writer.writeEndElement();
        writer.writeEndElement();
        writer.writeEndElement();
    });
}

QByteArray mkcalendarJournal(const QString &displayName)
{
    return document([&](QXmlStreamWriter &writer) {
        writer.writeStartElement(QString::fromLatin1(calNs), QStringLiteral("mkcalendar"));
        writer.writeStartElement(QString::fromLatin1(davNs), QStringLiteral("set"));
        writer.writeStartElement(QString::fromLatin1(davNs), QStringLiteral("prop"));
        writer.writeTextElement(QString::fromLatin1(davNs),
                                QStringLiteral("displayname"),
                                displayName);
        writer.writeStartElement(QString::fromLatin1(calNs),
                                 QStringLiteral("supported-calendar-component-set"));
        writer.writeEmptyElement(QString::fromLatin1(calNs), QStringLiteral("comp"));
        writer.writeAttribute(QStringLiteral("name"), QStringLiteral("VJOURNAL"));
        writer.writeEndElement();
        writer.writeEndElement();
        writer.writeEndElement();
        writer.writeEndElement();
    });
}

} // namespace morvane::sync::davxml
