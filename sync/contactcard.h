#pragma once

#include "sync/syncitem.h"

#include <QByteArray>
#include <QString>

// The persons as vCards: FN and N from the name, TEL by TYPE (voice, fax, cell), EMAIL.

namespace morvane::sync::contactcard {

inline constexpr qsizetype maxCardBytes = 1024 * 1024;

enum class Version { V30, V40 };

struct Parsed
{
    bool ok = false;
    ItemContent content; // a Person
    QString error;       // in French, when !ok
};

// Reads the one card of `vcf`: the name from FN (else N, else ORG), the first TEL typed cell to
// the mobile, the first typed fax to the fax, the first other to the telephone, the first
// EMAIL.
Parsed parse(const QByteArray &vcf);

// The card for `content`. Over `previous` (the server's last text of the card) only what
// Morvane owns is rewritten, the properties read by parse(); every other property (UID, a
// second address, a photo) stays, its UID too unless `newUid`, which gives the card `uid`
// (a copy of a card beside it). Without a readable `previous`, a new card with `uid`.
QByteArray write(const ItemContent &content,
                 const QString &uid,
                 Version version,
                 const QByteArray &previous = {},
                 bool newUid = false);

} // namespace morvane::sync::contactcard
