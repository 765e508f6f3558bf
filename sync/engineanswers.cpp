/*
 * Turns what the server answered into a yes or no for the calling step, and into the failure the
 * summary keeps. propfind() leaves judging to its callers, which use answerFailed(); that hands
 * foreign addresses to onAccount(). Both record through fail(), where a later failure never
 * replaces the first.
 */
#include "sync/engine_p.h"

// The server's answers as the pass judges them: a failure told once, an address elsewhere
// than the account's refused before anything goes there.

namespace morvane::sync::engine {

bool Engine::onAccount(const QUrl &address, AddressSource source)
{
    if (DavClient::sameOrigin(m_account, address))
        return true;
    if (failed())
        return false;
    SyncFailure failure;
    failure.kind = SyncFailure::Kind::ForeignAddress;
    failure.address = address.adjusted(QUrl::RemoveUserInfo);
    failure.account = m_account;
    failure.source = source;
    return fail(std::move(failure));
}

// True means failed, the reverse of fail() and onAccount().
bool Engine::answerFailed(const DavResponse &response, const QString &what)
{
    if (!response.foreign.isEmpty())
        return !onAccount(response.foreign,
                          response.status >= 300 && response.status < 400 ? AddressSource::Redirect
                                                                          : AddressSource::Other);
    SyncFailure failure;
    failure.asked = what;
    failure.dav = response.failure;
    // Tested before the status: a 207 marked refused or too large still fails.
    if (response.refused)
        failure.kind = SyncFailure::Kind::Other;
    else if (response.failure.kind == DavFailure::Kind::TooLarge)
        failure.kind = SyncFailure::Kind::AnswerTooLarge;
    else if (response.status == 0)
        failure.kind = response.failure.kind == DavFailure::Kind::Certificate
                           ? SyncFailure::Kind::CertificateRefused
                           : SyncFailure::Kind::Unreachable;
    else if (response.status < 300)
        return false;
    else {
        // A 3xx without a foreign address also lands here, as Refused.
        failure.kind = response.status == 401 ? SyncFailure::Kind::PasswordRefused
                                              : SyncFailure::Kind::Refused;
        failure.status = response.status;
        failure.address = response.url.adjusted(QUrl::RemoveUserInfo);
    }
    fail(std::move(failure));
    return true;
}

DavResponse Engine::propfind(QUrl *url, const QByteArray &body, int depth)
{
    const DavResponse response = m_client.send({"PROPFIND", *url, body, {}, depth});
    // Callers resolve the body's relative hrefs against this address, so it must be the one that
    // answered; an empty one leaves theirs unchanged.
    if (!response.url.isEmpty())
        *url = response.url;
    return response;
}

} // namespace morvane::sync::engine
