/*
 * Builds the XML bodies of the PROPFIND, REPORT and collection-making requests. Each body is
 * written by a callback that document() runs between the start and the end of an XML document,
 * with the three namespaces already declared. multiget(), makeCollection() and propfind() hold the
 * shapes several requests share, and the public functions fill in names and values. No state is
 * kept between calls, and text goes through QXmlStreamWriter, which escapes it.
 */
#include "sync/davxml.h"
#include "version.h"

#include <QXmlStreamWriter>

#include <functional>

// The bodies of the requests the sync sends; what the server answers is read in davxml.cpp.

namespace morvane::sync::davxml {

namespace {

void writeHrefs(QXmlStreamWriter &writer, const QStringList &hrefs)
{
    for (const QString &href : hrefs)
        writer.writeTextElement(QString::fromLatin1(davNs), QStringLiteral("href"), href);
}

// Namespaces declared before any element are written on the first one `write` opens. The fixed
// prefixes then serve the whole body, so a DAV: "prop" comes out as <d:prop>.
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

// Each call needs its own writeEndElement().
void open(QXmlStreamWriter &writer, const char *ns, const char *name)
{
    writer.writeStartElement(QString::fromLatin1(ns), QString::fromLatin1(name));
}

// Takes no writeEndElement(): one would close the parent instead. The tag stays unfinished until
// the next write, so an attribute can still be added straight after.
void empty(QXmlStreamWriter &writer, const char *ns, const char *name)
{
    writer.writeEmptyElement(QString::fromLatin1(ns), QString::fromLatin1(name));
}

// The REPORT `report` of namespace `ns` for the ETags and the `data` of `hrefs`.
QByteArray multiget(const char *ns, const char *report, const char *data, const QStringList &hrefs)
{
    return document([&](QXmlStreamWriter &writer) {
        open(writer, ns, report);
        open(writer, davNs, "prop");
        empty(writer, davNs, "getetag");
        empty(writer, ns, data);
        // Closes the prop, because the hrefs stand beside it in the report, not within it.
        writer.writeEndElement();
        writeHrefs(writer, hrefs);
        writer.writeEndElement();
    });
}

// The body of `method` (MKCOL, MKCALENDAR) that makes a collection called `displayName` with
// the properties `more` writes.
QByteArray makeCollection(const char *ns,
                          const char *method,
                          const QString &displayName,
                          const std::function<void(QXmlStreamWriter &)> &more)
{
    return document([&](QXmlStreamWriter &writer) {
        open(writer, ns, method);
        open(writer, davNs, "set");
        open(writer, davNs, "prop");
        writer.writeTextElement(QString::fromLatin1(davNs),
                                QStringLiteral("displayname"),
                                displayName);
        // Runs inside the prop, so `more` must close each element it opens: the three ends below
        // are meant for prop, set and the method's element.
        more(writer);
        writer.writeEndElement();
        writer.writeEndElement();
        writer.writeEndElement();
    });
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

// The home sets are asked for along with the principal, so a single answer can carry all three.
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

// The reader keeps what these answers hold in names and attributes: the versions and component
// names of the last two land in Property::childValues, and the reports, nested deeper, in
// Property::descendants.
QByteArray propfindCollections()
{
    return propfind({{davNs, "resourcetype"},
                     {davNs, "displayname"},
                     {davNs, "supported-report-set"},
                     {cardNs, "supported-address-data"},
                     {calNs, "supported-calendar-component-set"}});
}

// resourcetype lets a collection in the listing be told from its members.
QByteArray propfindEtags()
{
    return propfind({{davNs, "getetag"}, {davNs, "resourcetype"}, {davNs, "getcontentlength"}});
}

// The token element is written even when `token` is empty, which in WebDAV sync asks for the full
// listing. Level 1 limits the report to the collection's direct members.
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
        writer.writeEmptyElement(QString::fromLatin1(davNs), QStringLiteral("getcontentlength"));
        writer.writeEndElement();
        writer.writeEndElement();
    });
}

QByteArray addressbookMultiget(const QStringList &hrefs)
{
    return multiget(cardNs, "addressbook-multiget", "address-data", hrefs);
}

QByteArray calendarMultiget(const QStringList &hrefs)
{
    return multiget(calNs, "calendar-multiget", "calendar-data", hrefs);
}

QByteArray mkcolAddressBook(const QString &displayName)
{
    // Plain MKCOL makes an ordinary collection; the resourcetype must name both "collection" and
    // "addressbook" to get an address book.
    return makeCollection(davNs, "mkcol", displayName, [](QXmlStreamWriter &writer) {
        open(writer, davNs, "resourcetype");
        empty(writer, davNs, "collection");
        empty(writer, cardNs, "addressbook");
        writer.writeEndElement();
    });
}

QByteArray mkcalendarJournal(const QString &displayName)
{
    // No resourcetype is sent, since MKCALENDAR itself makes a calendar. The component set limits
    // it to journal entries.
    return makeCollection(calNs, "mkcalendar", displayName, [](QXmlStreamWriter &writer) {
        open(writer, calNs, "supported-calendar-component-set");
        empty(writer, calNs, "comp");
        // Must directly follow the empty "comp", whose tag is still open to attributes; after any
        // other write it would miss it.
        writer.writeAttribute(QStringLiteral("name"), QStringLiteral("VJOURNAL"));
        writer.writeEndElement();
    });
}

QByteArray productId()
{
    // The pieces are joined by the compiler, so MORVANE_VERSION has to be a string literal.
    return QByteArrayLiteral("-//Morvane//morvane-db " MORVANE_VERSION "//FR");
}

} // namespace morvane::sync::davxml
