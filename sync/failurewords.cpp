/*
 * Turns a SyncFailure into French text, or into an empty string when there is nothing to report.
 * describe() branches on the failure's kind: the two kinds whose wording depends on several facts
 * go to foreignAddress() and tooLarge(), and the kinds with no sentence of their own leave the
 * switch and take the text the failure carries. Connection detail comes from the describe() that
 * takes failure.dav. Nothing is kept between calls.
 */
#include "sync/syncengine.h"

// A pass's failure in French, from its kind and facts: the one place its words are made.

namespace morvane::sync {

namespace {

QString foreignAddress(const SyncFailure &failure)
{
    // A user name or password carried in the address is dropped, so neither shows up in the
    // message.
    const QString address = failure.address.toString(QUrl::RemoveUserInfo);
    // Scheme, host and port are what remains of the account, enough to show how the other address
    // differs from it.
    const QString account = failure.account
                                .adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath
                                          | QUrl::RemoveQuery | QUrl::RemoveFragment)
                                .toString();
    QString text;
    if (failure.source == AddressSource::Redirect) {
        text = QStringLiteral("le serveur renvoie vers « %1 », une autre adresse que « %2 » : le "
                              "mot de passe n'y est pas envoyé")
                   .arg(address, account);
    } else {
        QString what;
        // Redirect has its sentence above and is listed here to keep the switch complete: with no
        // default, a compiler can warn when a new source has no words.
        switch (failure.source) {
        case AddressSource::Principal:
            what = QStringLiteral("le compte de l'utilisateur (current-user-principal)");
            break;
        case AddressSource::AddressBookHome:
            what = QStringLiteral("les carnets d'adresses (addressbook-home-set)");
            break;
        case AddressSource::CalendarHome:
            what = QStringLiteral("les agendas (calendar-home-set)");
            break;
        case AddressSource::Collection:
            what = QStringLiteral("une collection « Morvane »");
            break;
        case AddressSource::Redirect:
        case AddressSource::Other:
            what = QStringLiteral("un élément");
            break;
        }
        // One arg() call inserts all three texts without searching them for markers. Chained calls
        // would: in an address holding %2F, the %2 would be taken for the next marker.
        text = QStringLiteral("le serveur donne pour %1 l'adresse « %2 », une autre que "
                              "« %3 » : rien n'y est envoyé, ni le mot de passe")
                   .arg(what, address, account);
    }
    // The ending is for a step down from HTTPS to HTTP; an HTTP account pointed at an HTTPS
    // address does not get it.
    if (failure.account.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        && failure.address.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0)
        text += QStringLiteral(" ; un compte en HTTPS n'est jamais suivi en HTTP");
    return text;
}

QString tooLarge(const SyncFailure &failure)
{
    const qint64 mib = DavClient::maxAnswerBytes / (1024 * 1024);
    if (failure.asked.isEmpty())
        return QStringLiteral("le serveur a répondu plus de %1 Mio d'un coup").arg(mib);
    // The number goes in first, so that the free text, inserted last, is not searched for markers.
    return QStringLiteral("le serveur a répondu plus de %1 Mio d'un coup à %2")
        .arg(mib)
        .arg(failure.asked);
}

} // namespace

QString describe(const SyncFailure &failure)
{
    using Kind = SyncFailure::Kind;
    switch (failure.kind) {
    case Kind::None:
        return {};
    case Kind::ForeignAddress:
        return foreignAddress(failure);
    case Kind::AnswerTooLarge:
        return tooLarge(failure);
    case Kind::Unreachable:
    case Kind::CertificateRefused:
        return QStringLiteral("serveur injoignable : %1").arg(describe(failure.dav));
    case Kind::PasswordRefused:
        return QStringLiteral("identifiant ou mot de passe refusé par le serveur");
    case Kind::Refused:
        // A 403 gets words of its own; any other status is given as its bare number.
        if (failure.status == 403)
            return QStringLiteral("le serveur refuse l'accès à %1 (403)").arg(failure.asked);
        return QStringLiteral("le serveur a répondu %1 à %2").arg(failure.status).arg(failure.asked);
    case Kind::WindowHasFile:
        return QStringLiteral("Morvane a « %1 » ouvert (processus %2) : la synchronisation "
                              "n'écrit pas dans un fichier qu'une fenêtre montre. Fermez la "
                              "fenêtre, puis relancez ; rien n'a été changé dans le fichier.")
            .arg(failure.path)
            .arg(failure.pid);
    case Kind::CopyNotMade:
        return QStringLiteral("impossible de créer la copie « %1 » : %2")
            .arg(failure.path, failure.cause);
    case Kind::DeletedNotKept:
        return QStringLiteral("impossible de garder une copie de ce qui est supprimé sur le "
                              "serveur dans « %1 » : %2 ; rien n'y a été supprimé")
            .arg(failure.path, failure.cause);
    case Kind::NoAccount:
        return QStringLiteral("aucun compte CardDAV ou CalDAV trouvé à %1")
            .arg(failure.address.toString());
    case Kind::NoAddressBook:
        return QStringLiteral("le serveur n'offre pas de carnet d'adresses à ce compte");
    case Kind::BookNotMade:
        return QStringLiteral("le serveur n'a pas créé le carnet d'adresses « Morvane »");
    case Kind::ServerKeepsChanging:
        return QStringLiteral("le serveur change sans cesse des éléments envoyés ; relancez la "
                              "synchronisation");
    // These kinds have no fixed sentence and go on to the return below the switch.
    case Kind::TooManyDeletions:
    case Kind::StateNotKept:
    case Kind::Other:
        break;
    }
    // The recorded cause wins; the connection's own failure is described when that cause is empty.
    return failure.cause.isEmpty() ? describe(failure.dav) : failure.cause;
}

} // namespace morvane::sync
