#include "vcard/vcard.h"

#include "vcard/vcardtext.h"

#include <QStringDecoder>

// Lines that a program rewriting a card keeps as another program wrote them.

namespace morvane::vcard {

namespace {

bool isUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(bytes);
    return !decoder.hasError();
}

// The raw line of a 3.0 or 4.0 property unfolded: each CR LF and the one space or tab after it
// go.
QByteArray unfolded(const QByteArray &raw)
{
    QByteArray line;
    line.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw.at(i) == '\r' && i + 2 < raw.size() && raw.at(i + 1) == '\n') {
            i += 2; // the continuation's first octet, a space or a tab, goes too
            continue;
        }
        line += raw.at(i);
    }
    return line;
}

// Whether `raw` is what contentLine() would mean: a 3.0 or 4.0 line in UTF-8 whose transfer
// encoding and charset the reader did not undo (base64 it keeps as it is, unless `value` is to
// be replaced).
bool rawUsable(const Property &property, bool value)
{
    if (property.version == Version::V21 || property.raw.isEmpty() || !isUtf8(property.raw))
        return false;
    for (const Parameter &parameter : property.parameters) {
        if (parameter.name == u"CHARSET")
            return false;
        if (parameter.name == u"ENCODING" && (value || !property.isBase64()))
            return false;
    }
    return true;
}

} // namespace

QByteArray lineAsRead(const Property &property)
{
    if (!rawUsable(property, false))
        return contentLine(property);
    return property.raw + "\r\n";
}

QByteArray withValue(const Property &property, const QString &value)
{
    if (rawUsable(property, true)) {
        const QByteArray line = unfolded(property.raw);
        const qsizetype end = headEnd(line);
        if (end > 0)
            return foldLine(line.first(end) + ':' + value.toUtf8());
    }
    Property rewritten = property;
    rewritten.parameters.removeIf([](const Parameter &parameter) {
        return parameter.name == u"CHARSET" || parameter.name == u"ENCODING";
    });
    if (rewritten.version == Version::V21)
        rewritten.version = Version::V30;
    rewritten.value = value;
    return contentLine(rewritten);
}

} // namespace morvane::vcard
