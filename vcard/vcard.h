#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QVariant>

#include <memory>
#include <optional>
#include <variant>

class QIODevice;

// vCard both ways, with Qt Core alone. Writing: vCard 4.0 (RFC 6350) as the contact directory
// exports it, UTF-8, CR LF line ends, long lines folded. Reading: versions 2.1, 3.0 (RFC 2426)
// and 4.0 as phones, other programs and address-book servers write them, read defensively:
// the text is untrusted, its sizes are bounded, and a malformed card is set aside with its
// position and the reason while the others are read.

namespace morvane::vcard {

// The longest line, in octets, without its CR LF (RFC 6350 §3.2).
inline constexpr int maxLineOctets = 75;

// A text value escaped as RFC 6350 §3.4 asks: backslash, comma, semicolon and every kind of
// line break ("\r\n", "\n", "\r") become "\\", "\,", "\;" and "\n".
QString escapeText(const QString &value);

// One content line, folded into lines of at most 75 octets: each continuation begins with a
// space, and no UTF-8 sequence is split. Every line, the last included, ends with CR LF.
QByteArray foldLine(const QByteArray &line);

// A person of the contact directory; Null and empty fields give no property, except the name:
// FN is required, so a person without a name gets an empty FN.
struct Person
{
    QVariant name;
    QVariant telephone;
    QVariant email;
    QVariant fax;
    QVariant mobile;
};

// The person's card. Control characters other than the tab and line breaks, which vCard text
// may not hold, are left out.
QByteArray card(const Person &person);

enum class Version {
    V21,
    V30,
    V40,
};

struct Parameter
{
    QString name; // upper case
    // Unquoted, as spelled, split at the commas outside quotes; TYPE at all its commas.
    QStringList values;
};

// One content line of a card, unfolded, its transfer encoding and character set undone.
struct Property
{
    Version version = Version::V40; // the card's, which decides how `value` is unescaped
    QString group;                  // "item1" of "item1.TEL", as spelled; often empty
    QString name;                   // upper case
    // In their order. A vCard 2.1 bare parameter ("TEL;CELL:") is given as TYPE=CELL, a bare
    // QUOTED-PRINTABLE, BASE64 or 8BIT as ENCODING.
    QList<Parameter> parameters;
    QString value; // still escaped; BASE64 or B data stays as its text, which text() decodes
    int line = 0;  // of its first physical line, from 1
    // The content line as it stood in the text, its octets untouched (case, quotes, folding),
    // its physical lines joined by CR LF, without the last line end; empty for a property that
    // parse() did not give.
    QByteArray raw;

    // Every value of every parameter called `name` (case ignored), in order.
    QStringList parameterValues(QStringView wanted) const;
    // Whether one of the TYPE values is `type`, case ignored: "CELL" finds "cell" and
    // TYPE="work,cell".
    bool hasType(QStringView type) const;
    // The value as one text, unescaped; a BASE64 or B value decoded and read in its CHARSET
    // (UTF-8 by default), as 2.1 phones write accented names. Empty for such a value that
    // plainValue() cannot decode.
    QString text() const;
    // The value split at its unescaped semicolons, each part unescaped: the fields of N or ADR.
    QStringList components() const;
    // Whether the value is in BASE64 or B, the transfer encoding that `value` keeps.
    bool isBase64() const;
    // The value with its BASE64 or B encoding undone (spaces and line breaks in it ignored);
    // `value` itself for any other. nullopt when it is not base64, or in a CHARSET unknown.
    std::optional<QString> plainValue() const;
};

struct Card
{
    int index = 0; // its rank among the BEGIN:VCARD of the text, from 1
    int line = 0;  // of its BEGIN:VCARD
    Version version = Version::V40;
    // Every content line between BEGIN:VCARD and END:VCARD but VERSION, in order.
    QList<Property> properties;

    // The first property called `name` (upper case), or nullptr.
    const Property *find(QStringView name) const;
    QList<const Property *> findAll(QStringView name) const;
    // What names the person: FN, else N's parts in reading order, else ORG; trimmed, possibly
    // empty.
    QString displayName() const;
};

// A card, or text outside any card, that could not be read.
struct ParseError
{
    int index = 0;      // the card's rank as in Card::index; 0 for text outside any card
    int line = 0;       // where the card, or the stray text, begins
    QString name;       // the card's display name, when the lines that give it were readable
    QString reason;     // in French, without a final full stop
    int reasonLine = 0; // the line the reason is about

    // « carte 3 (ligne 17, « Jeanne Martin ») : reason » in French.
    QString describe() const;
};

struct ParseResult
{
    QList<Card> cards;        // the cards read whole, in their order
    QList<ParseError> errors; // in their order
};

// What a parse never exceeds; beyond them the text, the card or the line is refused.
struct Limits
{
    qsizetype maxText = qsizetype(64) * 1024 * 1024;
    qsizetype maxLine = qsizetype(4) * 1024 * 1024; // a logical line, after unfolding
    int maxProperties = 5000;                       // in one card
};

// Reads every card of `text`: UTF-8 (with or without its byte order mark), UTF-16 with its
// mark, or per-property CHARSET as 2.1 writes it (UTF-8, ISO-8859-1, Windows-1252, US-ASCII,
// and those Qt knows); a value that is not valid UTF-8 and names no charset is read as
// Windows-1252. Line ends may be CR LF, LF or CR. Folded lines are joined (3.0 and 4.0 drop the
// one space or tab that begins a continuation, 2.1 keeps it, as RFC 822 folding does), and so
// are quoted-printable soft line breaks. Never fails as a whole but for a text over
// `limits.maxText`; a card with a fault is left out of `cards` and named in `errors`.
ParseResult parse(const QByteArray &text, const Limits &limits = {});

// Reads the cards of a text one at a time from `device`, as parse() reads them, each card or
// fault handed over as soon as it is read, in the text's order: only the card being read and
// the lines it spans are held, so that memory stays the same whatever the number of cards.
// `limits.maxText` does not apply, the text never being held whole; the others do.
class CardReader
{
public:
    using Item = std::variant<Card, ParseError>;

    explicit CardReader(QIODevice *device, const Limits &limits = {});
    ~CardReader();
    CardReader(const CardReader &) = delete;
    CardReader &operator=(const CardReader &) = delete;

    // The next card read whole or the next fault; false at the end of the text, or where the
    // device could not be read further (failed() then says so).
    [[nodiscard]] bool next(Item *item);
    bool failed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// A property that parse() gave, written back as one content line in the grammar of 3.0 and 4.0,
// folded, ending with CR LF: for a program that rewrites a card and keeps what it does not
// know. The parameters whose work the reader undid are left out (CHARSET, and ENCODING of
// QUOTED-PRINTABLE, 8BIT or 7BIT); a parameter value holding "," ";" ":" is quoted, and a
// double quote, a line break or "^" in it is written as RFC 6868 asks. A 3.0 or 4.0 value is
// written as it was read; a 2.1 value is escaped anew, its semicolons kept as separators.
QByteArray contentLine(const Property &property);

// A property of a card that a program rewrites and whose value it keeps, written back as it
// was read: `raw` and CR LF, byte for byte, where the text gave it in UTF-8 in the grammar of
// 3.0 or 4.0 (no CHARSET, no quoted-printable); else as contentLine() writes it.
QByteArray lineAsRead(const Property &property);

// The property with the value `value` (in the grammar of its version, escaped as needed)
// instead of its own: its group, name and parameters written as they were read, octet for
// octet, folded anew, ending with CR LF. A property whose parameters the reader acted on
// (CHARSET, ENCODING), of vCard 2.1, or without `raw` is written as contentLine() writes it,
// without those parameters.
QByteArray withValue(const Property &property, const QString &value);

// Undoes the escapes of a text value: "\\", "\,", "\;" always, "\n" and "\N" as a line break
// in 3.0 and 4.0 (2.1 has no such escape, and keeps that backslash). Other backslashes stay.
QString unescapeText(QStringView value, Version version);

} // namespace morvane::vcard
