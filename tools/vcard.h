#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

// vCard 4.0 (RFC 6350) as the contact directory exports it: UTF-8, CR LF line ends, long
// lines folded.

namespace morvane::tools::vcard {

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

QByteArray card(const Person &person);

} // namespace morvane::tools::vcard
