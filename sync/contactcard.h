#pragma once

#include "sync/syncitem.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

// The persons as vCards: FN and N from the name, TEL by TYPE (voice, fax, cell), EMAIL.

namespace morvane::sync::contactcard {

inline constexpr qsizetype maxCardBytes = 1024 * 1024;

enum class Version { V30, V40 };

struct Parsed
{
    bool ok = false;
    // False for a card of a group, an organisation or a place (KIND, or 3.0's
    // X-ADDRESSBOOKSERVER-KIND), which is no person of the file: read, but to be left alone.
    bool person = true;
    ItemContent content; // a Person, when ok and person
    QString error;       // in French, when !ok
};

// Reads the one card of `vcf`: the name from FN (else N, else ORG), the first TEL typed cell to
// the mobile, the first typed fax to the fax, the first other to the telephone, the first
// EMAIL; each exactly as typed, spaces included.
Parsed parse(const QByteArray &vcf);

// The parts of N (family, given, additional, prefixes, suffixes) once the person is named
// `name`: of the parts of `previous`, those the new name still holds where N reads them
// (prefixes first, suffixes last, the given and then the additional names after the prefixes,
// the family name before the suffixes) are kept, compared word for word; what is left between
// them is the new given name where the given name was not kept, else an additional one; where
// the family name was not kept, it is all that is left. A name Morvane wrote, whose family
// name is the whole name, so takes the whole new name.
enum NamePart { Family, Given, Additional, Prefix, Suffix };
QStringList nameParts(const QStringList &previous, const QString &name);

// The card for `content`. Over `previous` (the server's last text of the card) only what
// Morvane owns and what changed is rewritten: a field's value, in its property's place with
// its TYPE and other parameters as they were spelled (a tel: URI stays one); FN and N only
// when the name changed, N as nameParts() has it. Every other line is written back byte for
// byte, and a card that changes gets a new REV (`revision`; invalid, the clock's now, in UTC) and Morvane's PRODID. Every other
// property (UID, a second address, a photo) stays, its UID too unless `newUid`, which gives the card
// `uid` (a copy of a card beside it). The card keeps its version (3.0 or 4.0) whatever
// `version`; a 2.1 card is converted whole to `version`. Without a readable `previous`, a new
// card of `version` with `uid`.
QByteArray write(const ItemContent &content,
                 const QString &uid,
                 Version version,
                 const QByteArray &previous = {},
                 bool newUid = false,
                 const QDateTime &revision = {});

} // namespace morvane::sync::contactcard
