#pragma once

// How the vCard reader and writer turn octets into text: the comparisons that vCard makes
// without case, the charsets of older programs, quoted-printable and RFC 6868's escapes.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringView>

namespace morvane::vcard {

bool sameText(QStringView a, QStringView b);
bool sameBytes(QByteArrayView a, QByteArrayView b);

// Where the name and parameters of an unfolded content line end: its first colon outside
// double quotes, or its first colon when the quotes never close; -1 without one.
qsizetype headEnd(QByteArrayView line);
// Splits at `separator` outside double quotes.
QList<QByteArrayView> splitOutsideQuotes(QByteArrayView text, char separator);
// Whether a bare parameter word is an ENCODING, as 2.1 writes "QUOTED-PRINTABLE" alone.
bool isEncodingWord(QByteArrayView word);

QString fromUtf8OrLegacy(QByteArrayView bytes);
bool decodeCharset(QByteArrayView bytes, const QString &charset, QString *text);
QByteArray fromQuotedPrintable(QByteArrayView value);
QString fromCaretEncoding(const QString &value);

} // namespace morvane::vcard
