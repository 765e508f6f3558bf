#pragma once

#include <QByteArray>
#include <QString>

// The kind of a failed pass, one word, for whoever tells it once per kind (the window's
// notification): the server out of reach, the password refused, the certificate refused, too
// many deletions refused, or another cause.
namespace morvane::sync {

inline QByteArray failureCause(const QString &failure)
{
    if (failure.contains(QLatin1String("certificat")))
        return "certificate";
    if (failure.contains(QLatin1String("mot de passe refusé"))
        || failure.contains(QLatin1String("trousseau")))
        return "password";
    if (failure.contains(QLatin1String("injoignable")))
        return "unreachable";
    if (failure.contains(QLatin1String("suppression")))
        return "deletions";
    return "other";
}

} // namespace morvane::sync
