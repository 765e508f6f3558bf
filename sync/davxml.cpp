/*
 * Reads a WebDAV multistatus answer piece by piece and hands over each response as soon as its
 * element closes. Bytes given to feed() go first through Utf8Marker, then into a QXmlStreamReader
 * whose tokens Private::read() sends to start(), characters() and end(). A stack of roles, one per
 * open element, tells these what an element means from where it stands. Text gathers in shared
 * fields that an opening tag clears and the closing tag puts in place. feed() may be called many
 * times, then finish() once; the first error stays and stops later reading.
 */
#include "sync/davxml.h"

#include <QXmlStreamReader>

#include <functional>

namespace morvane::sync::davxml {

namespace {

// start() refuses the 65th level, which bounds both `open` and `openNames` however deeply an
// answer nests.
constexpr int maxDepth = 64;

// "DAV:" and "href" give "{DAV:}href". Properties are filed under this form and key() builds the
// same one for lookups, so the two must not drift apart.
QString clark(QStringView ns, QStringView name)
{
    return QLatin1Char('{') + ns.toString() + QLatin1Char('}') + name.toString();
}

// Compares the namespace itself, not the prefix: <D:href> and <href xmlns="DAV:"> both match,
// whatever prefix a server picks.
bool is(const QXmlStreamReader &reader, const char *ns, const char *name)
{
    return reader.namespaceUri() == QLatin1String(ns) && reader.name() == QLatin1String(name);
}

// Where bytes that are not UTF-8 stood. A processing instruction is markup that may stand
// anywhere in text, so the reader meets it inside the one response it spoils.
const char notUtf8Target[] = "morvane-not-utf8";
// Both marks must carry the same target as notUtf8Target, which read() compares with. Under
// another target a mark would go unnoticed and the response would not be flagged.
const QByteArray notUtf8Mark = QByteArrayLiteral("<?morvane-not-utf8?>");
// Inside a CDATA section the mark would be text: the section is closed around it.
const QByteArray notUtf8MarkInCdata = QByteArrayLiteral("]]><?morvane-not-utf8?><![CDATA[");

// The bytes of an answer in UTF-8 as they arrive, each run of bytes that are not UTF-8
// replaced by a mark. An answer that declares another character set, or starts as UTF-16, is
// passed on as it is, for the XML reader to decode.
class Utf8Marker
{
public:
    // Until the character set is known, bytes gather in m_head and an empty array goes out, on
    // which the XML reader just waits for more. Once it is known, all that was held leaves in one
    // block.
    QByteArray pass(QByteArrayView bytes)
    {
        if (m_mode == Mode::Unknown) {
            m_head.append(bytes);
            if (!decide(false))
                return {};
            const QByteArray head = std::exchange(m_head, {});
            return m_mode == Mode::AsIs ? head : mark(head);
        }
        return m_mode == Mode::AsIs ? bytes.toByteArray() : mark(bytes);
    }

    // To be called after the last pass(). It settles the mode of an answer too short to have done
    // so, and marks a sequence whose remaining bytes never came, such as a lone 0xc3 at the very
    // end.
    QByteArray end()
    {
        QByteArray out;
        if (m_mode == Mode::Unknown) {
            decide(true);
            out = m_mode == Mode::AsIs ? m_head : mark(m_head);
            m_head.clear();
        }
        if (!m_pending.isEmpty()) {
            m_pending.clear();
            out += m_cdata ? notUtf8MarkInCdata : notUtf8Mark;
        }
        return out;
    }

private:
    enum class Mode { Unknown, Utf8, AsIs };

    // From the declaration at the head of the answer, once it is whole (or `last`).
    bool decide(bool last)
    {
        QByteArrayView head(m_head);
        // The byte order mark is skipped only for this look at the head. It stays in m_head, and
        // mark() lets it through as a valid three-byte sequence.
        if (head.startsWith("\xef\xbb\xbf"))
            head = head.sliced(3);
        // UTF-16 shows by its byte order mark, or without one by a zero byte: its "<" is 3c 00 or
        // 00 3c.
        if (head.startsWith("\xfe\xff") || head.startsWith("\xff\xfe")
            || (head.size() >= 2 && (head[0] == 0 || head[1] == 0))) {
            m_mode = Mode::AsIs;
            return true;
        }
        // Five bytes are needed to tell "<?xml" from anything else; with fewer, the answer is
        // decided only at its end.
        if (!head.startsWith("<?xml") && (head.size() >= 5 || last)) {
            m_mode = Mode::Utf8;
            return true;
        }
        const qsizetype close = head.indexOf("?>");
        // A declaration still unclosed after 1024 bytes is judged on what is there, so that m_head
        // does not go on growing.
        if (close < 0 && head.size() < 1024 && !last)
            return false;
        const QByteArray declaration = head.first(close < 0 ? head.size() : close).toByteArray();
        const qsizetype at = declaration.indexOf("encoding");
        QByteArray encoding;
        if (at >= 0) {
            const qsizetype quote = declaration.indexOf('"', at) >= 0
                                        ? declaration.indexOf('"', at)
                                        : declaration.indexOf('\'', at);
            if (quote >= 0) {
                const qsizetype endQuote = declaration.indexOf(declaration.at(quote), quote + 1);
                encoding = declaration.mid(quote + 1, endQuote - quote - 1).toLower();
            }
        }
        // XML without a declared encoding is UTF-8, so only another name, such as "iso-8859-1",
        // leaves the decoding to the XML reader.
        m_mode = encoding.isEmpty() || encoding == "utf-8" || encoding == "utf8" ? Mode::Utf8
                                                                                 : Mode::AsIs;
        return true;
    }

    // The length of the UTF-8 sequence that starts `bytes`: 0 when it is not one, -1 when it
    // may be one that goes on beyond them.
    static int sequence(QByteArrayView bytes)
    {
        const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
        const unsigned char lead = byte(0);
        int length = 0;
        // The range allowed for the second byte, narrowed below for four leads. It shuts out
        // overlong forms (e0 80 80), surrogates (ed a0 80) and code points past U+10FFFF (f4 90 80
        // 80). The leads 0xc0 and 0xc1 could only start overlong forms, so they are not accepted
        // at all.
        unsigned char low = 0x80, high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            if (lead == 0xe0)
                low = 0xa0;
            else if (lead == 0xed)
                high = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            if (lead == 0xf0)
                low = 0x90;
            else if (lead == 0xf4)
                high = 0x8f;
        } else {
            return 0;
        }
        for (qsizetype i = 1; i < length; ++i) {
            // Reached only when the bytes present all fit, so -1 means wait for more, not wrong.
            if (i >= bytes.size())
                return -1;
            const unsigned char next = byte(i);
            // In a Latin-1 "é " the bytes are e9 20: e9 announces three bytes, but 20 is below
            // 0x80, so the sequence is refused.
            if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf))
                return 0;
        }
        return length;
    }

    // Follows the ASCII bytes to know whether the output stands in a CDATA section, which decides
    // the mark to use. m_match counts the characters matched so far of the opening or the closing
    // delimiter, so a delimiter cut between two calls is still recognised.
    void follow(char c)
    {
        static constexpr char open[] = "<![CDATA[";
        if (!m_cdata) {
            if (c == open[m_match]) {
                if (++m_match == 9) {
                    m_cdata = true;
                    m_match = 0;
                }
            } else {
                // "<" occurs only at the start of the delimiter, so after a mismatch the match can
                // resume only at one: "<<![CDATA[" still opens a section.
                m_match = c == '<' ? 1 : 0;
            }
        } else if (c == ']') {
            // Held at 2 because a longer run of brackets still ends with the two that count: in
            // "]]]>" the count goes 1, 2, 2 and the ">" closes the section.
            m_match = std::min(m_match + 1, 2);
        } else {
            if (c == '>' && m_match == 2)
                m_cdata = false;
            m_match = 0;
        }
    }

    // Copies valid bytes and puts one mark where a run of invalid ones stood. For e9 e8 20 both
    // leads fail, the first writes the mark, the second finds `marked` set, and the space is
    // copied.
    QByteArray mark(QByteArrayView bytes)
    {
        QByteArray in = std::exchange(m_pending, {});
        in.append(bytes);
        QByteArray out;
        out.reserve(in.size());
        bool marked = false;
        qsizetype i = 0;
        while (i < in.size()) {
            const char c = in.at(i);
            if (static_cast<unsigned char>(c) < 0x80) {
                follow(c);
                out += c;
                marked = false;
                ++i;
                continue;
            }
            const int length = sequence(QByteArrayView(in).sliced(i));
            if (length < 0) {
                // "é" cut after its c3 is held back here and joined to the a9 that opens the next
                // call. At most three bytes wait this way.
                m_pending = in.mid(i);
                break;
            }
            if (length == 0) {
                if (!marked)
                    out += m_cdata ? notUtf8MarkInCdata : notUtf8Mark;
                marked = true;
                m_match = 0;
                // Only one byte is given up, since the next may start something valid: in e2 82 41
                // the first two are dropped and the "A" is kept.
                ++i;
                continue;
            }
            out.append(in.constData() + i, length);
            // A byte beyond ASCII breaks off a delimiter begun before it, so the count starts
            // again.
            m_match = 0;
            marked = false;
            i += length;
        }
        return out;
    }

    Mode m_mode = Mode::Unknown;
    QByteArray m_head;
    QByteArray m_pending; // a sequence cut by the end of the bytes given
    bool m_cdata = false;
    int m_match = 0; // of "<![CDATA[" outside a section, of "]]>" inside one
};

// What each open element is to the reading.
enum class Role {
    Multistatus,
    Response,
    Href,   // the response's own
    Status, // the response's own
    Propstat,
    Prop,
    Property,     // a child of prop
    Within,       // an element inside a property
    PropertyHref, // a DAV:href inside a property
    WithinHref,   // an element inside that href
    PropstatStatus,
    SyncToken,
    Skipped,
};

QString unreadable(qint64 line, const QString &why)
{
    return QStringLiteral("réponse XML illisible (ligne %1 : %2)").arg(line).arg(why);
}

// The reader's fault, told in French from what it knows: the kind of error, where it met it,
// and the element it was in (the names of the open elements, kept for this).
QString describe(const QXmlStreamReader &reader, const QStringList &openNames)
{
    switch (reader.error()) {
    case QXmlStreamReader::NoError:
        return {};
    case QXmlStreamReader::CustomError:
        return reader.errorString(); // raised here, in French
    case QXmlStreamReader::PrematureEndOfDocumentError:
        return QStringLiteral("le document s'arrête avant sa fin");
    case QXmlStreamReader::UnexpectedElementError:
        return QStringLiteral("élément inattendu");
    case QXmlStreamReader::NotWellFormedError:
        break;
    }
    const QString where
        = QStringLiteral("XML mal formé, lu jusqu'à la colonne %1").arg(reader.columnNumber());
    if (openNames.isEmpty())
        return where + QStringLiteral(", hors de tout élément");
    return where + QStringLiteral(", dans « %1 »").arg(openNames.last());
}

} // namespace

QString key(const char *ns, const char *name)
{
    return clark(QString::fromLatin1(ns), QString::fromLatin1(name));
}

// Takes the second word of the line, and toInt() gives 0 if it is no number. "404" alone has no
// second word and also gives 0.
int statusCode(const QString &line)
{
    const QStringList parts = line.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return parts.size() >= 2 ? parts.at(1).toInt() : 0;
}

struct MultistatusReader::Private
{
    std::function<QString(Response &&)> take;
    Utf8Marker marker;
    QXmlStreamReader reader;
    // One role for each open element, innermost last: start() pushes and end() pops, whatever the
    // role, or the later roles would be judged from the wrong parent.
    QList<Role> open;
    QStringList openNames; // as the document spells them, for the words of a fault
    bool seenRoot = false;
    bool rootClosed = false;
    QString error;
    QString syncToken;

    Response response;
    // Counts every character kept since the response opened, those of properties later dropped for
    // their status included.
    qsizetype responseChars = 0;
    qsizetype maxChars = maxResponseChars;
    bool overflowed = false;
    QHash<QString, Property> pending; // of the propstat being read, until its status
    int pendingStatus = 0;
    QString propertyName;
    Property property;
    int propertyLevel = 0; // of the element being read within the property
    QString text;          // of the href, status or sync-token being read

    Role parent() const { return open.isEmpty() ? Role::Skipped : open.last(); }

    bool keep(QString *into, QStringView more)
    {
        // Checked before the append, so no text past the bound is stored; exactly maxChars still
        // passes. A bound of 512 * 1024 is told as "512 Kio", one of 16 * 1024 * 1024 as "16 Mio".
        responseChars += more.size();
        if (responseChars > maxChars) {
            overflowed = true;
            error = maxChars >= 1024 * 1024
                        ? QStringLiteral("un élément de la réponse XML dépasse %1 Mio")
                              .arg(maxChars / (1024 * 1024))
                        : QStringLiteral("un élément de la réponse XML dépasse %1 Kio")
                              .arg(maxChars / 1024);
            return false;
        }
        into->append(more);
        return true;
    }

    // An opening element, given its role by where it stands.
    bool start()
    {
        if (open.size() >= maxDepth) {
            reader.raiseError(QStringLiteral("XML trop profond"));
            return false;
        }
        // The root is judged as if it stood inside a multistatus, so inMultistatus() recognises it
        // too.
        const Role up = open.isEmpty() ? Role::Multistatus : parent();
        seenRoot = true;
        Role role = Role::Skipped;
        switch (up) {
        case Role::Multistatus:
            role = inMultistatus();
            break;
        case Role::Response:
            role = inResponse();
            break;
        case Role::Propstat:
            role = inPropstat();
            break;
        case Role::Prop:
            role = Role::Property;
            propertyName = clark(reader.namespaceUri(), reader.name());
            property = Property();
            propertyLevel = 0;
            break;
        case Role::Property:
        case Role::Within:
            role = inProperty(up);
            break;
        case Role::PropertyHref:
        case Role::WithinHref:
            role = Role::WithinHref;
            break;
        // Whatever stands in a skipped element, or in a response's own href or status, is skipped
        // as well, so its text is left out.
        default:
            break;
        }
        open << role;
        return true;
    }

    Role inMultistatus()
    {
        if (is(reader, davNs, "multistatus"))
            return Role::Multistatus;
        if (is(reader, davNs, "response")) {
            response = Response();
            responseChars = 0;
            return Role::Response;
        }
        if (is(reader, davNs, "sync-token")) {
            text.clear();
            // The token is no part of the response before it, so its characters are counted from
            // zero.
            responseChars = 0;
            return Role::SyncToken;
        }
        return Role::Skipped;
    }

    Role inResponse()
    {
        if (is(reader, davNs, "href") || is(reader, davNs, "status")) {
            text.clear();
            return is(reader, davNs, "href") ? Role::Href : Role::Status;
        }
        if (is(reader, davNs, "propstat")) {
            pending.clear();
            // A propstat without a status keeps this 0 and its properties are dropped when it
            // closes.
            pendingStatus = 0;
            return Role::Propstat;
        }
        return Role::Skipped;
    }

    Role inPropstat()
    {
        if (is(reader, davNs, "prop"))
            return Role::Prop;
        if (is(reader, davNs, "status")) {
            text.clear();
            return Role::PropstatStatus;
        }
        return Role::Skipped;
    }

    // An element within a property's value: its name (and, for a child, the name or version
    // it is given), and an href's text.
    Role inProperty(Role up)
    {
        const QString name = clark(reader.namespaceUri(), reader.name());
        property.descendants << name;
        if (up == Role::Property) {
            property.children << name;
            const QXmlStreamAttributes attributes = reader.attributes();
            // One value is added for each child, empty if it has neither attribute, so
            // childValues[i] belongs to children[i]. <comp name="VJOURNAL"/> gives "VJOURNAL".
            property.childValues << (attributes.hasAttribute(QLatin1String("name"))
                                         ? attributes.value(QLatin1String("name")).toString()
                                         : attributes.value(QLatin1String("version")).toString());
        }
        if (!is(reader, davNs, "href"))
            return Role::Within;
        text.clear();
        return Role::PropertyHref;
    }

    // The reader may deliver one text in several pieces, around a mark or between two feeds, so
    // pieces are appended and used only when the element closes. A property's text is not trimmed,
    // unlike an href.
    bool characters()
    {
        switch (parent()) {
        case Role::Href:
        case Role::Status:
        case Role::PropstatStatus:
        case Role::SyncToken:
        case Role::PropertyHref:
        case Role::WithinHref:
            return keep(&text, reader.text());
        case Role::Property:
        case Role::Within:
            return keep(&property.text, reader.text());
        default:
            return true;
        }
    }

    bool end()
    {
        const Role role = open.takeLast();
        switch (role) {
        case Role::Multistatus:
            break;
        case Role::Href:
            response.href = text.trimmed();
            break;
        case Role::Status:
            response.status = statusCode(text);
            break;
        case Role::PropstatStatus:
            pendingStatus = statusCode(text);
            break;
        case Role::SyncToken:
            syncToken = text.trimmed();
            break;
        case Role::Property:
            pending.insert(propertyName, property);
            break;
        case Role::PropertyHref: {
            const QString href = text.trimmed();
            property.hrefs << href;
            // The href is part of the property's text too. It passes through keep() a second time,
            // so an href of 40 characters uses 80 of the bound.
            if (!keep(&property.text, href))
                return false;
            break;
        }
        case Role::Propstat:
            // Decided only here because the status may follow the prop. A 404 propstat, listing
            // what the server lacks, adds nothing; the properties of several 2xx ones are merged.
            if (pendingStatus >= 200 && pendingStatus < 300)
                response.properties.insert(pending);
            pending.clear();
            break;
        case Role::Response:
            error = take(std::move(response));
            // The old response was moved from. A fresh one also keeps overflowingHref() empty if
            // the sync-token is what overflows.
            response = Response();
            if (!error.isEmpty())
                return false;
            break;
        default:
            break;
        }
        if (open.isEmpty())
            rootClosed = true;
        return true;
    }

    // Reads what has come so far; false on the first error.
    bool read(QByteArrayView bytes)
    {
        if (!error.isEmpty())
            return false;
        reader.addData(bytes.toByteArray());
        while (!reader.atEnd()) {
            const QXmlStreamReader::TokenType token = reader.readNext();
            bool going = true;
            switch (token) {
            case QXmlStreamReader::DTD:
            case QXmlStreamReader::EntityReference:
                // No entity of any document type is ever expanded: a DTD is refused outright.
                reader.raiseError(QStringLiteral("document XML avec DTD refusé"));
                going = false;
                break;
            case QXmlStreamReader::StartElement:
                // Named before start() runs, so that a fault can tell the innermost element open
                // at that point.
                openNames << reader.qualifiedName().toString();
                going = start();
                break;
            case QXmlStreamReader::EndElement:
                if (!openNames.isEmpty())
                    openNames.removeLast();
                going = end();
                break;
            case QXmlStreamReader::Characters:
                going = characters();
                break;
            case QXmlStreamReader::ProcessingInstruction:
                if (reader.processingInstructionTarget() == QLatin1String(notUtf8Target))
                    response.notUtf8 = true;
                break;
            default:
                break;
            }
            if (!going)
                break;
        }
        if (!error.isEmpty())
            return false;
        // A premature end here only means that the bytes so far are used up: the reader resumes
        // after the next addData(). Whether the answer really stopped short is for finish() to
        // say.
        if (reader.hasError() && reader.error() != QXmlStreamReader::PrematureEndOfDocumentError) {
            error = unreadable(reader.lineNumber(), describe(reader, openNames));
            return false;
        }
        return true;
    }
};

MultistatusReader::MultistatusReader(std::function<QString(Response &&)> take, qsizetype maxChars)
    : d(std::make_unique<Private>())
{
    d->take = std::move(take);
    d->maxChars = maxChars;
    // is() and clark() rest on namespaceUri(), which needs this.
    d->reader.setNamespaceProcessing(true);
}

// Defined here, where Private is complete, as the unique_ptr needs to delete it.
MultistatusReader::~MultistatusReader() = default;

bool MultistatusReader::feed(QByteArrayView bytes)
{
    return d->read(d->marker.pass(bytes));
}

bool MultistatusReader::finish()
{
    if (!d->read(d->marker.end()))
        return false;
    // The XML reader's premature end is no error in read(), so a cut answer is caught by its root
    // never having closed.
    if (!d->rootClosed) {
        d->error = unreadable(d->reader.lineNumber(),
                              d->seenRoot ? QStringLiteral("le document s'arrête avant sa fin")
                                          : QStringLiteral("la réponse est vide"));
        return false;
    }
    return true;
}

QString MultistatusReader::error() const
{
    return d->error;
}

QString MultistatusReader::syncToken() const
{
    return d->syncToken;
}

bool MultistatusReader::overflowed() const
{
    return d->overflowed;
}

QString MultistatusReader::overflowingHref() const
{
    // Empty when the href itself overflowed or had not come yet, since the response gets it only
    // when its element closes.
    return d->overflowed ? d->response.href : QString();
}

Multistatus parseMultistatus(const QByteArray &xml)
{
    Multistatus result;
    // Returning an empty string lets the reading go on. Responses handed over before a fault stay
    // in the result, so `ok` must be checked before the list is taken as whole.
    MultistatusReader reader([&](Response &&response) {
        result.responses << std::move(response);
        return QString();
    });
    result.ok = reader.feed(xml) && reader.finish();
    result.error = reader.error();
    result.syncToken = reader.syncToken();
    return result;
}

} // namespace morvane::sync::davxml
