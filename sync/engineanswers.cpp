#include "sync/engine_p.h"

// The server's answers as the pass judges them: a failure told once, an address elsewhere
// than the account's refused before anything goes there.

namespace morvane::sync::engine {

QString foreignAddressText(const SyncFailure &failure)
{
    const QString address = failure.address.toString(QUrl::RemoveUserInfo);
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
        text = QStringLiteral("le serveur donne pour %1 l'adresse « %2 », une autre que "
                              "« %3 » : rien n'y est envoyé, ni le mot de passe")
                   .arg(what, address, account);
    }
    if (failure.account.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        && failure.address.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0)
        text += QStringLiteral(" ; un compte en HTTPS n'est jamais suivi en HTTP");
    return text;
}

bool Engine::onAccount(const QUrl &address, AddressSource source)
{
    if (DavClient::sameOrigin(m_account, address))
        return true;
    if (!m_failure.isEmpty())
        return false;
    SyncFailure &failure = m_summary.failure;
    failure.address = address.adjusted(QUrl::RemoveUserInfo);
    failure.account = m_account;
    failure.source = source;
    return fail(foreignAddressText(failure), SyncFailure::Kind::ForeignAddress);
}

bool Engine::answerFailed(const DavResponse &response, const QString &what)
{
    if (!response.foreign.isEmpty())
        return !onAccount(response.foreign,
                          response.status >= 300 && response.status < 400 ? AddressSource::Redirect
                                                                          : AddressSource::Other);
    if (response.refused)
        return !fail(describe(response.failure));
    if (response.failure.kind == DavFailure::Kind::TooLarge)
        return !fail(what.isEmpty()
                         ? QStringLiteral("le serveur a répondu plus de %1 Mio d'un coup")
                               .arg(DavClient::maxAnswerBytes / (1024 * 1024))
                         : QStringLiteral("le serveur a répondu plus de %1 Mio d'un coup à %2")
                               .arg(DavClient::maxAnswerBytes / (1024 * 1024))
                               .arg(what),
                     SyncFailure::Kind::AnswerTooLarge);
    if (response.status == 0)
        return !fail(QStringLiteral("serveur injoignable : %1").arg(describe(response.failure)),
                     response.failure.kind == DavFailure::Kind::Certificate
                         ? SyncFailure::Kind::CertificateRefused
                         : SyncFailure::Kind::Unreachable);
    if (response.status < 300)
        return false;
    const bool first = m_failure.isEmpty();
    if (response.status == 401)
        fail(QStringLiteral("identifiant ou mot de passe refusé par le serveur"),
             SyncFailure::Kind::PasswordRefused);
    else if (response.status == 403)
        fail(QStringLiteral("le serveur refuse l'accès à %1 (403)").arg(what),
             SyncFailure::Kind::Refused);
    else
        fail(QStringLiteral("le serveur a répondu %1 à %2").arg(response.status).arg(what),
             SyncFailure::Kind::Refused);
    if (first) {
        m_summary.failure.status = response.status;
        m_summary.failure.address = response.url.adjusted(QUrl::RemoveUserInfo);
    }
    return true;
}

DavResponse Engine::propfind(QUrl *url, const QByteArray &body, int depth)
{
    const DavResponse response = m_client.send({"PROPFIND", *url, body, {}, depth});
    if (!response.url.isEmpty())
        *url = response.url;
    return response;
}

} // namespace morvane::sync::engine
