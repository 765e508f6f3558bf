#pragma once

#include "vcard/vcard.h"

#include <QString>
#include <QTextStream>

namespace morvane::tools {

// The fields of `personne` that a card fills; empty where the card has nothing.
struct ImportedPerson
{
    QString name;      // Nom_pers: the card's display name
    QString telephone; // Tph: the first TEL that is neither CELL nor FAX
    QString email;     // E_mail: the first EMAIL
    QString fax;       // Fax: the first TEL of TYPE FAX
    QString mobile;    // Portable: the first TEL of TYPE CELL
    // What the card holds beyond one value per field, as "06 99 88 (portable)", for the user.
    QStringList leftOut;
};

ImportedPerson personFromCard(const vcard::Card &card);

// What tells two persons apart on import: the name without regard to case and to runs of
// spaces, and the telephone and mobile numbers by their digits (and a leading "+") alone, so
// that "01 23 45" and "01.23.45" are one number. A person whose name and both numbers match
// one already in the directory is not added again.
QString duplicateKey(const QString &name, const QString &telephone, const QString &mobile);

// `morvane-db import --vcard FILE [DIR]`: adds the persons of the vCard file FILE to the
// existing DIR/Morvane.mdb, in one transaction. A malformed card is skipped and named on
// `err`, the others are added, and the status is then Failure. Returns an ExitStatus.
int importVCard(const QString &file, const QString &dir, QTextStream &out, QTextStream &err);

} // namespace morvane::tools
