#include "vcard/vcard.h"

#include "vcard/contentlines_p.h"
#include "vcard/vcardtext.h"

#include <QIODevice>
#include <QStringDecoder>

#include <deque>

namespace morvane::vcard {

namespace {

bool isUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(bytes); // decodes only once made a QString
    return !decoder.hasError();
}

// The cards of a text, from its content lines: each card from BEGIN:VCARD to END:VCARD, its
// VERSION, its limits; a fault sets the card aside, and the reading goes on with the next.
class Reader
{
public:
    Reader(const QByteArray &text, const Limits &limits)
        : m_limits(limits)
        , m_lines(text, limits.maxLine)
    {}

    // Hands each card and each fault to `queue` as soon as it is read.
    Reader(QIODevice *device, const Limits &limits, std::deque<CardReader::Item> *queue)
        : m_limits(limits)
        , m_lines(device, limits.maxLine)
        , m_queue(queue)
    {}

    ParseResult read();
    // Reads one content line; false once the text has ended.
    bool step();
    bool failed() const { return m_lines.failed(); }

private:
    void beginCard(int line);
    void failCard(const QString &reason, int line);
    void endCard();
    void strayText(int line, const QString &reason);
    void outsideCard(int line, bool begin, bool end);
    void takeVersion(const QString &version, int line);
    void keep(Property property, const ContentLine &line);

    void emitError(const ParseError &error);

    Limits m_limits;
    ContentLines m_lines;
    std::deque<CardReader::Item> *m_queue = nullptr;
    Version m_version = Version::V30; // the current card's, until its VERSION says otherwise
    ParseResult m_result;

    bool m_inCard = false;
    int m_cardCount = 0;
    qsizetype m_cardBytes = 0; // of the current card's content lines
    Card m_card;
    ParseError m_cardError;
    bool m_cardFailed = false;
    int m_notUtf8Line = 0; // the current card's first line whose bytes are not UTF-8
    // Set once a run of text outside cards has been reported, so the run gives a single error.
    bool m_inStray = false;
};

void Reader::beginCard(int line)
{
    m_inCard = true;
    m_inStray = false;
    m_card = Card();
    m_card.index = ++m_cardCount;
    m_card.line = line;
    m_cardFailed = false;
    m_cardError = ParseError();
    m_notUtf8Line = 0;
    m_version = Version::V30;
    m_cardBytes = 0;
}

void Reader::failCard(const QString &reason, int line)
{
    // The first reason wins. Later ones are often consequences of it, and the reader goes on
    // through the card only to find its end and its name.
    if (m_cardFailed)
        return;
    m_cardFailed = true;
    m_cardError.index = m_card.index;
    // `line` is where the card starts, `reasonLine` where the trouble is.
    m_cardError.line = m_card.line;
    m_cardError.reason = reason;
    m_cardError.reasonLine = line;
}

void Reader::endCard()
{
    // vCard 4.0 knows no other character set: bytes that are not UTF-8 are a fault of the
    // card, not the octets of an older program to read as Windows-1252.
    if (m_version == Version::V40 && m_notUtf8Line > 0)
        failCard(QStringLiteral("la ligne %1 n'est pas en UTF-8, le seul codage d'une carte "
                                "vCard 4.0")
                     .arg(m_notUtf8Line),
                 m_notUtf8Line);
    m_inCard = false;
    m_version = Version::V30;
    if (m_cardFailed) {
        m_cardError.name = m_card.displayName();
        emitError(m_cardError);
    } else if (m_queue) {
        m_queue->push_back(std::move(m_card));
    } else {
        m_result.cards << m_card;
    }
    m_card = Card();
    m_inStray = false;
}

void Reader::strayText(int line, const QString &reason)
{
    if (m_inStray)
        return;
    m_inStray = true;
    ParseError error;
    error.line = line;
    error.reasonLine = line;
    error.reason = reason;
    emitError(error);
}

void Reader::emitError(const ParseError &error)
{
    if (m_queue)
        m_queue->push_back(error);
    else
        m_result.errors << error;
}

ParseResult Reader::read()
{
    while (step()) {
    }
    return m_result;
}

bool Reader::step()
{
    ContentLine line;
    if (!m_lines.next(m_version, &line)) {
        if (m_inCard) {
            failCard(QStringLiteral("le texte s'arrête avant END:VCARD"), int(m_lines.count()));
            endCard();
        }
        return false;
    }
    Property property;
    const QString problem
        = line.tooLong
              ? QStringLiteral("la ligne %1 dépasse %2 octets").arg(line.line).arg(m_limits.maxLine)
              : parseProperty(line, m_version, &property);
    const bool begin = problem.isEmpty() && property.name == u"BEGIN";
    const bool end = problem.isEmpty() && property.name == u"END";
    const bool vcard = sameText(property.value.trimmed(), u"VCARD");

    if (!m_inCard) {
        outsideCard(line.line, begin && vcard, end && vcard);
        return true;
    }
    if (begin && vcard) {
        failCard(QStringLiteral("il manque END:VCARD avant la carte suivante, ligne %1")
                     .arg(line.line),
                 line.line);
        endCard();
        beginCard(line.line);
        return true;
    }
    if (end) {
        if (vcard)
            endCard();
        else
            failCard(QStringLiteral("ligne %1 : « %2 » au lieu de END:VCARD")
                         .arg(line.line)
                         .arg(property.value.trimmed().left(40)),
                     line.line);
        return true;
    }
    if (!problem.isEmpty()) {
        failCard(problem, line.line);
        return true;
    }
    if (m_notUtf8Line == 0 && !isUtf8(line.text))
        m_notUtf8Line = line.line;
    if (begin) {
        failCard(QStringLiteral("ligne %1 : un objet « %2 » dans la carte")
                     .arg(line.line)
                     .arg(property.value.trimmed().left(40)),
                 line.line);
        return true;
    }
    if (property.name == u"VERSION")
        takeVersion(property.value.trimmed(), line.line);
    else
        keep(std::move(property), line);
    return true;
}

void Reader::outsideCard(int line, bool begin, bool end)
{
    if (begin)
        beginCard(line);
    else if (end)
        strayText(line, QStringLiteral("END:VCARD sans BEGIN:VCARD à la ligne %1").arg(line));
    else
        strayText(line, QStringLiteral("texte hors d'une carte à partir de la ligne %1").arg(line));
}

// The card's VERSION, which the properties read before it take too.
void Reader::takeVersion(const QString &version, int line)
{
    if (version == u"2.1")
        m_version = Version::V21;
    else if (version == u"3.0")
        m_version = Version::V30;
    else if (version == u"4.0")
        m_version = Version::V40;
    else
        failCard(QStringLiteral("version « %1 » inconnue, ligne %2").arg(version.left(20)).arg(line),
                 line);
    m_card.version = m_version;
    for (Property &earlier : m_card.properties)
        earlier.version = m_version;
}

// A property into the card, within its bounds: past them the card fails, and only what names
// it in the message is still kept.
void Reader::keep(Property property, const ContentLine &line)
{
    const bool naming = property.name == u"FN" || property.name == u"N" || property.name == u"ORG";
    // A stream is not bounded as a text is: one card is, by the text's limit.
    m_cardBytes += line.text.size();
    if (m_cardBytes > m_limits.maxText) {
        failCard(QStringLiteral("la carte dépasse %1 Mo").arg(m_limits.maxText / (1024 * 1024)),
                 line.line);
        if (!naming)
            return;
    }
    if (m_card.properties.size() >= m_limits.maxProperties) {
        failCard(QStringLiteral("la carte a plus de %1 propriétés").arg(m_limits.maxProperties),
                 line.line);
        if (!naming)
            return;
    }
    m_card.properties << std::move(property);
}

} // namespace

struct CardReader::Impl
{
    Impl(QIODevice *device, const Limits &limits)
        : reader(device, limits, &queue)
    {}

    std::deque<Item> queue;
    Reader reader;
    bool ended = false;
};

CardReader::CardReader(QIODevice *device, const Limits &limits)
    : m_impl(std::make_unique<Impl>(device, limits))
{}

CardReader::~CardReader() = default;

bool CardReader::next(Item *item)
{
    while (m_impl->queue.empty() && !m_impl->ended)
        m_impl->ended = !m_impl->reader.step();
    if (m_impl->queue.empty())
        return false;
    *item = std::move(m_impl->queue.front());
    m_impl->queue.pop_front();
    return true;
}

bool CardReader::failed() const
{
    return m_impl->reader.failed();
}

QString ParseError::describe() const
{
    // Stray text and an oversized input have no card to name, so the reason stands alone.
    if (index == 0)
        return reason;
    const QString where
        = name.isEmpty()
              ? QStringLiteral("carte %1 (ligne %2)").arg(index).arg(line)
              : QStringLiteral("carte %1 (ligne %2, « %3 »)").arg(index).arg(line).arg(name);
    return where + QStringLiteral(" : ") + reason;
}

ParseResult parse(const QByteArray &text, const Limits &limits)
{
    // Checked before Reader copies or splits anything, so an oversized text costs no more than
    // this test and yields one error with no cards.
    if (text.size() > limits.maxText) {
        ParseError error;
        error.reason = QStringLiteral("le texte dépasse %1 Mo").arg(limits.maxText / (1024 * 1024));
        return {{}, {error}};
    }
    return Reader(text, limits).read();
}

} // namespace morvane::vcard
