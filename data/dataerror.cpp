#include "data/dataerror.h"

#include <sqlite3.h>

namespace morvane::data {

QString engineReason(int code, const QString &detail)
{
    QString reason;
    switch (code) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        reason = QStringLiteral("le fichier est verrouillé par un autre programme");
        break;
    case SQLITE_READONLY:
        reason = QStringLiteral("le fichier est en lecture seule");
        break;
    case SQLITE_IOERR:
        reason = QStringLiteral("le disque a refusé l'écriture");
        break;
    case SQLITE_FULL:
        reason = QStringLiteral("le disque est plein");
        break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        reason = QStringLiteral("le fichier est endommagé");
        break;
    default:
        reason = QStringLiteral("SQLite a refusé l'opération");
    }
    return QStringLiteral("%1 (%2)").arg(reason, detail);
}

} // namespace morvane::data
