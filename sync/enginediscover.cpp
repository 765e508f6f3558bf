#include "sync/engine_p.h"

#include "sync/davxml.h"

// The account's homes found from its address, and the collections kept from one pass to the
// next.

namespace morvane::sync::engine {

// The account's address book and calendar, from its principal's homes.
bool Engine::discover()
{
    QUrl principal, addressBooks, calendars;
    return findPrincipal(&principal) && findHomes(principal, &addressBooks, &calendars)
           && openHomes(addressBooks, calendars);
}

// The user's principal: at the /.well-known/ addresses of the account's host first, then at
// the address given, which may be the principal itself (it names its homes).
bool Engine::findPrincipal(QUrl *principal)
{
    QList<QUrl> candidates;
    for (const char *service : {"/.well-known/carddav", "/.well-known/caldav"}) {
        QUrl wellKnown = m_account;
        wellKnown.setPath(QString::fromLatin1(service));
        wellKnown.setQuery(QString());
        wellKnown.setFragment(QString());
        candidates << wellKnown;
    }
    candidates << m_account;
    for (QUrl url : std::as_const(candidates)) {
        const DavResponse response = propfind(&url, davxml::propfindPrincipal(), 0);
        if (response.status == 0 || response.refused || response.status == 401) {
            answerFailed(response, QString());
            return false;
        }
        if (response.status != 207)
            continue;
        const davxml::Multistatus status = davxml::parseMultistatus(response.body);
        if (!status.ok || status.responses.isEmpty())
            continue;
        const auto &properties = status.responses.first().properties;
        const QStringList principals
            = properties.value(davxml::key(davxml::davNs, "current-user-principal")).hrefs;
        if (!principals.isEmpty()) {
            *principal = url.resolved(QUrl::fromEncoded(principals.first().toUtf8()));
            return onAccount(*principal, AddressSource::Principal);
        }
        if (!properties.value(davxml::key(davxml::cardNs, "addressbook-home-set")).hrefs.isEmpty()
            || !properties.value(davxml::key(davxml::calNs, "calendar-home-set")).hrefs.isEmpty()) {
            *principal = url;
            return true;
        }
    }
    SyncFailure failure;
    failure.kind = SyncFailure::Kind::NoAccount;
    failure.address = m_account;
    return fail(std::move(failure));
}

// The homes the principal names, each on the account's scheme, host and port.
bool Engine::findHomes(QUrl principal, QUrl *addressBooks, QUrl *calendars)
{
    const DavResponse response = propfind(&principal, davxml::propfindHomes(), 0);
    if (answerFailed(response, QStringLiteral("la recherche du compte")))
        return false;
    const davxml::Multistatus status = davxml::parseMultistatus(response.body);
    if (!status.ok)
        return failBecause(status.error);
    if (status.responses.isEmpty())
        return true;
    const auto &properties = status.responses.first().properties;
    const QStringList ab
        = properties.value(davxml::key(davxml::cardNs, "addressbook-home-set")).hrefs;
    const QStringList cal = properties.value(davxml::key(davxml::calNs, "calendar-home-set")).hrefs;
    if (!ab.isEmpty())
        *addressBooks = principal.resolved(QUrl::fromEncoded(ab.first().toUtf8()));
    if (!cal.isEmpty())
        *calendars = principal.resolved(QUrl::fromEncoded(cal.first().toUtf8()));
    return (addressBooks->isEmpty() || onAccount(*addressBooks, AddressSource::AddressBookHome))
           && (calendars->isEmpty() || onAccount(*calendars, AddressSource::CalendarHome));
}

// The collections of the homes found: an account without an address book cannot sync; one
// without calendars syncs its contacts alone.
bool Engine::openHomes(const QUrl &addressBooks, const QUrl &calendars)
{
    if (addressBooks.isEmpty())
        return fail(SyncFailure::Kind::NoAddressBook, {});
    if (!openAddressBook(addressBooks))
        return false;
    if (calendars.isEmpty()) {
        withoutJournals({JournalsRefused::Kind::NoCalendars, {}, {}, 0});
        return true;
    }
    return openJournals(calendars);
}

bool Engine::openCollections()
{
    const QString account = m_account.toString() + QLatin1Char('\n') + m_options.credentials.user;
    // Another address or user is looked up afresh; what was seen of each collection stays
    // only if the same collection is found again.
    if (m_state.meta(QStringLiteral("account")) == account) {
        bool rewrite = false;
        for (const QString &id : {contactsId, memosId}) {
            Collection collection;
            collection.id = id;
            // Kept by an older version with the user and password of the address given, or
            // elsewhere than the account when it followed the server's addresses anywhere.
            const QUrl kept(m_state.meta(id + QStringLiteral(".url")));
            collection.url = kept.adjusted(QUrl::RemoveUserInfo);
            rewrite = rewrite || !kept.userInfo().isEmpty();
            if (!DavClient::sameOrigin(m_account, collection.url))
                continue;
            collection.syncReport = m_state.meta(id + QStringLiteral(".sync"))
                                    == QLatin1String("1");
            collection.version = m_state.meta(id + QStringLiteral(".version"))
                                         == QLatin1String("3.0")
                                     ? contactcard::Version::V30
                                     : contactcard::Version::V40;
            if (collection.url.isValid() && !collection.url.isEmpty())
                m_collections << collection;
        }
        if (m_collections.size() == 2) {
            if (m_options.dryRun)
                return true;
            if (rewrite && !rememberCollections())
                return false;
            forgetFreedPasswords();
            return true;
        }
        m_collections.clear();
    }
    if (!discover())
        return false;
    if (m_options.dryRun)
        return true;
    if (!m_state.setMeta(QStringLiteral("account"), account))
        return stateRefused();
    if (!rememberCollections())
        return false;
    forgetFreedPasswords();
    return true;
}

// The collections found, for the next pass; what was seen of one found elsewhere now goes.
// False, the pass stopped, when the state refuses them.
bool Engine::rememberCollections()
{
    bool heldPassword = false;
    for (const Collection &collection : std::as_const(m_collections)) {
        const QUrl previous(m_state.meta(collection.id + QStringLiteral(".url")));
        heldPassword = heldPassword || !previous.password().isEmpty();
        const QUrl url = collection.url.adjusted(QUrl::RemoveUserInfo);
        const QString version = collection.version == contactcard::Version::V30
                                    ? QStringLiteral("3.0")
                                    : QStringLiteral("4.0");
        const bool moved = previous.adjusted(QUrl::RemoveUserInfo) != url;
        if ((moved
             && (!m_state.removeCollection(collection.id)
                 || !m_state.setMeta(collection.id + QStringLiteral(".token"), QString())))
            || !m_state.setMeta(collection.id + QStringLiteral(".url"), url.toString())
            || !m_state.setMeta(collection.id + QStringLiteral(".sync"),
                                collection.syncReport ? QStringLiteral("1") : QStringLiteral("0"))
            || !m_state.setMeta(collection.id + QStringLiteral(".version"), version))
            return stateRefused();
    }
    // The address written over by an older version's, with its password, would otherwise
    // stay readable in the file's freed pages and in its log: the state is rebuilt once the
    // new addresses are in, and again at the next pass if that could not be done now (a full
    // disk), the mark staying until it is.
    if (heldPassword && !m_state.setMeta(freedPasswordKey, QStringLiteral("1")))
        static_cast<void>(m_state.forgetFreedText()); // no mark: now or never
    return true;
}

void Engine::forgetFreedPasswords()
{
    if (m_state.meta(freedPasswordKey) != QLatin1String("1") || !m_state.forgetFreedText())
        return;
    // A mark left there only has the next pass rebuild the state once more.
    static_cast<void>(m_state.setMeta(freedPasswordKey, QString()));
}

} // namespace morvane::sync::engine
