#pragma once

// How the vCard reader and writer turn octets into text: the comparisons that vCard makes
// without case, the charsets of older programs, quoted-printable and RFC 6868's escapes.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace morvane::vcard {

bool sameText(QStringView a, QStringView b);
bool sameBytes(QByteArrayView a, QByteArrayView b);

QString fromUtf8OrLegacy(QByteArrayView bytes);
bool decodeCharset(QByteArrayView bytes, const QString &charset, QString *text);
QByteArray fromQuotedPrintable(QByteArrayView value);
QString fromCaretEncoding(const QString &value);

} // namespace morvane::vcard
