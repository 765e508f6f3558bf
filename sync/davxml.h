#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

// The WebDAV XML the sync sends and reads: request bodies, and the multistatus answers read
// as untrusted input (no document type, no entities, bounded depth and size), as they arrive.

namespace morvane::sync::davxml {

inline constexpr char davNs[] = "DAV:";
inline constexpr char cardNs[] = "urn:ietf:params:xml:ns:carddav";
inline constexpr char calNs[] = "urn:ietf:params:xml:ns:caldav";

// One property of a response, as much of it as the sync needs.
struct Property
{
    QString text;            // the character data of the element and its descendants
    QStringList hrefs;       // the texts of the DAV:href elements within it
    QStringList children;    // "{namespace}name" of its child elements
    QStringList childValues; // the "name" or "version" attribute of each child, "" if none
    QStringList descendants; // "{namespace}name" of every element within it
};

struct Response
{
    QString href;   // as sent, percent-encoded
    int status = 0; // of the response itself (a member gone: 404), 0 when given per property
    QHash<QString, Property> properties; // those the server answered 200 for, by "{ns}name"
    // Some of its bytes were not UTF-8: its texts are not what the server holds.
    bool notUtf8 = false;
};

struct Multistatus
{
    QList<Response> responses;
    QString syncToken;
    bool ok = false;
    QString error; // in French, when !ok
};

// A multistatus answer read as it arrives, each response handed over once it is whole and then
// forgotten, so that a listing of any length is never held at once. A response with bytes that
// are not UTF-8 is handed over marked, the others as they are: one item a device wrote in
// another character set does not make the whole answer unreadable.
class MultistatusReader
{
public:
    // The most characters kept of one response (its href, status and properties' texts).
    static constexpr qsizetype maxResponseChars = qsizetype(16) * 1024 * 1024;

    // `take` gets each response; a non-empty return, in French, stops the reading with that
    // error. A response of more than `maxChars` characters stops it too (overflowed()).
    explicit MultistatusReader(std::function<QString(Response &&)> take,
                               qsizetype maxChars = maxResponseChars);
    ~MultistatusReader();

    // Returns false once the answer is unreadable or `take` stopped it (error() says why).
    bool feed(QByteArrayView bytes);
    // The answer's end: false when it is unreadable or stops before its end.
    bool finish();

    QString error() const; // in French
    QString syncToken() const;
    // The reading stopped at a response longer than its bound; the href of that response,
    // when it came before what overflowed, else empty.
    bool overflowed() const;
    QString overflowingHref() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// A whole answer at once, read as above.
Multistatus parseMultistatus(const QByteArray &xml);

QString key(const char *ns, const char *name);

// PROPFIND bodies.
QByteArray propfindPrincipal();
QByteArray propfindHomes();
QByteArray propfindCollections();
// The members' ETags, types and lengths (DAV:getcontentlength, where the server gives it).
QByteArray propfindEtags();

// REPORT bodies.
QByteArray syncCollection(const QString &token);
QByteArray addressbookMultiget(const QStringList &hrefs);
QByteArray calendarMultiget(const QStringList &hrefs);

// Bodies that make the two collections.
QByteArray mkcolAddressBook(const QString &displayName);
QByteArray mkcalendarJournal(const QString &displayName);

// Who wrote the cards and journal entries Morvane sends, for their PRODID:
// "-//Morvane//morvane-db 1.0.0//FR".
QByteArray productId();

// A status line "HTTP/1.1 404 Not Found" as its number; 0 when unreadable.
int statusCode(const QString &line);

} // namespace morvane::sync::davxml
