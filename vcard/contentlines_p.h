#pragma once

#include "vcard/vcard.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QIODevice>
#include <QList>
#include <QStringDecoder>

#include <deque>

// What the reader of cards (vcardread.cpp) reads them from: the content lines of a text,
// unfolded (vcardlines.cpp), and each read as a property (vcardproperty.cpp).
namespace morvane::vcard {

struct ContentLine
{
    QByteArray text;
    QByteArray raw; // its physical lines as they stood, joined by CR LF
    int line = 0;
    bool tooLong = false;
};

// The physical lines of a text, held whole, or read from a device as the reader reaches them
// and let go once it is past them, so that a stream is never held whole. A line read from a
// device keeps at most maxLine + 1 octets: what the reader refuses as too long either way.
class PhysicalLines
{
public:
    explicit PhysicalLines(const QByteArray &input);
    PhysicalLines(QIODevice *device, qsizetype maxLine);

    // Whether line `index` (from 0) exists, read from the device if need be.
    bool has(qsizetype index)
    {
        if (!m_device)
            return index < m_lines.size();
        while (m_first + qsizetype(m_kept.size()) <= index) {
            if (!readLine())
                return false;
        }
        return true;
    }

    QByteArrayView at(qsizetype index) const
    {
        return m_device ? QByteArrayView(m_kept.at(size_t(index - m_first))) : m_lines.at(index);
    }

    // The lines read so far: once has() has said false, all of them.
    qsizetype count() const
    {
        return m_device ? m_first + qsizetype(m_kept.size()) : m_lines.size();
    }

    // The lines before `index` are not needed any more.
    void release(qsizetype index)
    {
        while (m_device && m_first < index && !m_kept.empty()) {
            m_kept.pop_front();
            ++m_first;
        }
    }

    bool failed() const { return m_failed; }

private:
    void fill();
    void keep(QByteArray *line, QByteArrayView piece) const;
    bool readLine();

    QByteArray m_text;             // the whole text, as UTF-8 or as the octets it is
    QList<QByteArrayView> m_lines; // of m_text
    QIODevice *m_device = nullptr;
    qsizetype m_maxLine = 0;
    std::deque<QByteArray> m_kept; // lines m_first, m_first + 1...
    qsizetype m_first = 0;
    QByteArray m_pending; // read, not yet cut into lines, from m_pos on
    qsizetype m_pos = 0;
    QByteArray m_start; // the first octets, until the byte order mark is known
    bool m_started = false;
    bool m_utf16 = false;
    QStringDecoder m_decoder;
    bool m_end = false;
    bool m_failed = false;
};

// The content lines of a text: its physical lines unfolded, as the version of the card they
// belong to asks (2.1 keeps the space that begins a continuation, as RFC 822 folding does; 3.0
// and 4.0 drop it), and so are quoted-printable soft line breaks, but never across an
// END:VCARD. Blank lines are skipped; a line longer than maxLine is cut there, and said to be.
class ContentLines
{
public:
    ContentLines(const QByteArray &text, qsizetype maxLine)
        : m_physical(text)
        , m_maxLine(maxLine)
    {}
    ContentLines(QIODevice *device, qsizetype maxLine)
        : m_physical(device, maxLine)
        , m_maxLine(maxLine)
    {}

    // The next content line; false once the text has ended.
    bool next(Version version, ContentLine *line);
    // The physical lines read so far.
    qsizetype count() const { return m_physical.count(); }
    bool failed() const { return m_physical.failed(); }

private:
    PhysicalLines m_physical;
    qsizetype m_maxLine;
    qsizetype m_next = 0;
};

// Reads one content line of a card of `version` as a property: its group, name, parameters
// and value, decoded from its encoding and charset. Returns the fault in French, naming the
// line, or an empty text when the line is a property, stored in *property.
QString parseProperty(const ContentLine &line, Version version, Property *property);

} // namespace morvane::vcard
