#include "sync/engine_p.h"

#include "sync/davxml.h"
#include "sync/journal.h"

#include <QLocale>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <functional>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <memory>
#include <utility>
#include <vector>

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
        return !fail(response.failure);
    if (response.tooLarge)
        return !fail(what.isEmpty()
                         ? QStringLiteral("le serveur a répondu plus de %1 Mio d'un coup")
                               .arg(DavClient::maxAnswerBytes / (1024 * 1024))
                         : QStringLiteral("le serveur a répondu plus de %1 Mio d'un coup à %2")
                               .arg(DavClient::maxAnswerBytes / (1024 * 1024))
                               .arg(what),
                     SyncFailure::Kind::AnswerTooLarge);
    if (response.status == 0)
        return !fail(QStringLiteral("serveur injoignable : %1").arg(response.failure),
                     response.certificateRefused ? SyncFailure::Kind::CertificateRefused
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

namespace {

QString lastSegment(const QString &href)
{
    QString path = QUrl::fromEncoded(href.toUtf8()).path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path.section(QLatin1Char('/'), -1);
}

// A calendar Morvane made keeps its address even where the server drops or the user changes
// its name: it is still the one calendar Morvane makes.
bool madeByMorvane(const QString &id, const QString &href)
{
    static const QRegularExpression memos(QStringLiteral("^morvane-memos(-[0-9]+)?$"));
    return id == memosId && memos.match(lastSegment(href)).hasMatch();
}

} // namespace

bool Engine::findCollection(const QUrl &home, const QString &id, Collection *found, HomeSeen *seen)
{
    *seen = {};
    found->url = QUrl();
    QUrl url = home;
    const DavResponse response = propfind(&url, davxml::propfindCollections(), 1);
    if (answerFailed(response, QStringLiteral("la recherche des collections")))
        return false;
    const davxml::Multistatus status = davxml::parseMultistatus(response.body);
    if (!status.ok)
        return fail(status.error);
    const QString wantedType = id == contactsId ? davxml::key(davxml::cardNs, "addressbook")
                                                : davxml::key(davxml::calNs, "calendar");
    for (const davxml::Response &member : status.responses)
        seen->names << lastSegment(member.href);
    for (const davxml::Response &member : status.responses) {
        const davxml::Property type = member.properties.value(
            davxml::key(davxml::davNs, "resourcetype"));
        if (!type.children.contains(wantedType)
            || (member.properties.value(davxml::key(davxml::davNs, "displayname")).text.trimmed()
                    != displayName
                && !madeByMorvane(id, member.href)))
            continue;
        const QUrl address
            = url.resolved(QUrl::fromEncoded(member.href.toUtf8())).adjusted(QUrl::RemoveUserInfo);
        if (!onAccount(address, AddressSource::Collection))
            return false;
        if (id == memosId) {
            // Without the property, a calendar takes every kind of component.
            const davxml::Property components = member.properties.value(
                davxml::key(davxml::calNs, "supported-calendar-component-set"));
            if (!components.childValues.isEmpty()
                && !components.childValues.contains(QStringLiteral("VJOURNAL"),
                                                    Qt::CaseInsensitive)) {
                if (seen->withoutJournals.isEmpty()) {
                    seen->withoutJournals = address;
                    seen->components = components.childValues;
                }
                continue;
            }
        }
        found->id = id;
        found->url = address;
        if (!found->url.path().endsWith(QLatin1Char('/')))
            found->url.setPath(found->url.path() + QLatin1Char('/'));
        found->syncReport = member.properties
                                .value(davxml::key(davxml::davNs, "supported-report-set"))
                                .descendants.contains(davxml::key(davxml::davNs, "sync-collection"));
        const davxml::Property data = member.properties.value(
            davxml::key(davxml::cardNs, "supported-address-data"));
        // A server that names the vCard versions it takes and leaves out 4.0 gets 3.0.
        found->version = !data.childValues.isEmpty()
                                 && !data.childValues.contains(QStringLiteral("4.0"))
                             ? contactcard::Version::V30
                             : contactcard::Version::V40;
        return true;
    }
    return true;
}

QString journalsRefusedText(const JournalsRefused &refused)
{
    const QString calendar = refused.calendar.toString(QUrl::RemoveUserInfo);
    const QString components = refused.components.join(QStringLiteral(", "));
    QString why;
    switch (refused.kind) {
    case JournalsRefused::Kind::CalendarTakesNone:
        why = QStringLiteral("l'agenda « Morvane » (%1) ne prend pas de journaux (VJOURNAL), "
                             "seulement %2")
                  .arg(calendar, components);
        break;
    case JournalsRefused::Kind::MadeWithout:
        why = QStringLiteral("le serveur a créé l'agenda « Morvane » (%1) sans journaux "
                             "(VJOURNAL) : il n'y prend que %2")
                  .arg(calendar, components);
        break;
    case JournalsRefused::Kind::MakingRefused:
        why = QStringLiteral("le serveur refuse de créer un agenda de journaux (VJOURNAL) à %1 "
                             "(réponse %2)")
                  .arg(calendar)
                  .arg(refused.status);
        break;
    case JournalsRefused::Kind::NoCalendars:
        why = QStringLiteral("le serveur n'offre pas d'agenda à ce compte (il ne donne pas de "
                             "calendar-home-set)");
        break;
    case JournalsRefused::Kind::NotMade:
    case JournalsRefused::Kind::None:
        why = QStringLiteral("le serveur n'a pas créé l'agenda « Morvane » de journaux "
                             "(VJOURNAL) à %1")
                  .arg(calendar);
        break;
    }
    return why
           + QStringLiteral(" ; les mémos de la semaine et le bloc-notes restent dans le fichier "
                            "sans être synchronisés, les contacts le sont");
}

void Engine::withoutJournals(const JournalsRefused &refused)
{
    if (m_summary.journals.kind != JournalsRefused::Kind::None)
        return;
    m_summary.journals = refused;
    warn(journalsRefusedText(refused));
}

// Where a new collection goes: the first of Morvane's names that no member of the home has.
QUrl Engine::freeAddress(const QUrl &home, const QString &id, const HomeSeen &seen, int skip)
{
    const QString base = id == contactsId ? QStringLiteral("morvane-contacts")
                                          : QStringLiteral("morvane-memos");
    QString name = base;
    for (int n = 2; seen.names.contains(name) || skip > 0; ++n) {
        if (!seen.names.contains(name))
            --skip;
        name = base + QStringLiteral("-%1").arg(n);
    }
    QUrl target = home;
    target.setPath(home.path().endsWith(QLatin1Char('/')) ? home.path() + name + u'/'
                                                          : home.path() + u'/' + name + u'/');
    return target;
}

// What a dry run says of a collection the pass would make, which it then lists as empty.
bool Engine::wouldMake(const QString &id)
{
    Collection collection;
    collection.id = id;
    collection.exists = false;
    m_plan.merges << (id == contactsId ? QStringLiteral("créer le carnet d'adresses « Morvane »")
                                       : QStringLiteral("créer l'agenda « Morvane »"));
    m_collections << collection;
    return true;
}

// The address book "Morvane", made where it is missing.
bool Engine::openAddressBook(const QUrl &home)
{
    Collection collection;
    HomeSeen seen;
    if (!findCollection(home, contactsId, &collection, &seen))
        return false;
    if (collection.url.isEmpty() && m_options.dryRun)
        return wouldMake(contactsId);
    if (collection.url.isEmpty()) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            const DavResponse made = m_client.send({"MKCOL",
                                                    freeAddress(home, contactsId, seen, attempt),
                                                    davxml::mkcolAddressBook(displayName),
                                                    {}});
            if (made.status == 405 || made.status == 409)
                continue; // the name is taken by something the home does not list
            if (answerFailed(made, QStringLiteral("la création du carnet d'adresses")))
                return false;
            break;
        }
        if (!findCollection(home, contactsId, &collection, &seen))
            return false;
        if (collection.url.isEmpty())
            return fail(QStringLiteral("le serveur n'a pas créé le carnet d'adresses « Morvane »"));
    }
    m_collections << collection;
    return true;
}

// The calendar "Morvane" of journal entries. What a calendar takes is read before it is used
// or made, and one is made only where the home holds none of Morvane's: a server that makes
// calendars of events alone (or none) gets one, never one more at every pass. Without one that
// takes journals, the pass goes on with the contacts alone.
bool Engine::openJournals(const QUrl &home)
{
    Collection collection;
    HomeSeen seen;
    if (!findCollection(home, memosId, &collection, &seen))
        return false;
    if (collection.url.isEmpty() && !seen.withoutJournals.isEmpty()) {
        withoutJournals(
            {JournalsRefused::Kind::CalendarTakesNone, seen.withoutJournals, seen.components, 0});
        return true;
    }
    if (collection.url.isEmpty() && m_options.dryRun)
        return wouldMake(memosId);
    if (collection.url.isEmpty()) {
        const QUrl target = freeAddress(home, memosId, seen, 0);
        const DavResponse made = m_client.send(
            {"MKCALENDAR", target, davxml::mkcalendarJournal(displayName), {}});
        // The server out of reach, the password refused, an address elsewhere, a failing server:
        // the pass stops as anywhere else. Any other refusal is the server's answer to a
        // calendar of journals.
        if ((made.status == 0 || made.refused || made.status == 401 || made.status >= 500)
            && made.status != 501) {
            answerFailed(made, QStringLiteral("la création de l'agenda"));
            return false;
        }
        if (!findCollection(home, memosId, &collection, &seen))
            return false;
        if (collection.url.isEmpty()) {
            if (!seen.withoutJournals.isEmpty())
                withoutJournals({made.ok() ? JournalsRefused::Kind::MadeWithout
                                           : JournalsRefused::Kind::CalendarTakesNone,
                                 seen.withoutJournals,
                                 seen.components,
                                 0});
            else if (made.ok())
                withoutJournals({JournalsRefused::Kind::NotMade, target, {}, made.status});
            else
                withoutJournals({JournalsRefused::Kind::MakingRefused, target, {}, made.status});
            return true;
        }
    }
    m_collections << collection;
    return true;
}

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
    return fail(
        QStringLiteral("aucun compte CardDAV ou CalDAV trouvé à %1").arg(m_account.toString()));
}

// The homes the principal names, each on the account's scheme, host and port.
bool Engine::findHomes(QUrl principal, QUrl *addressBooks, QUrl *calendars)
{
    const DavResponse response = propfind(&principal, davxml::propfindHomes(), 0);
    if (answerFailed(response, QStringLiteral("la recherche du compte")))
        return false;
    const davxml::Multistatus status = davxml::parseMultistatus(response.body);
    if (!status.ok)
        return fail(status.error);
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
        return fail(QStringLiteral("le serveur n'offre pas de carnet d'adresses à ce compte"));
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

namespace {

struct ListingRead
{
    DavResponse response;
    QString error; // the answer's XML could not be read
    QString token;
    bool truncated = false; // the server listed only part of the changes (507)
};

// One listing request (a PROPFIND of ETags or a sync-collection REPORT), read as it arrives:
// each member's ETag goes into `listing` and the rest of it is forgotten, and a server that
// lists more members than any address book holds is stopped there.
ListingRead readListing(DavClient &client,
                        const Collection &collection,
                        DavRequest request,
                        Listing *listing,
                        const std::function<void(const QString &)> &outside)
{
    ListingRead read;
    const QString etagKey = davxml::key(davxml::davNs, "getetag");
    const QString typeKey = davxml::key(davxml::davNs, "resourcetype");
    const QString collectionKey = davxml::key(davxml::davNs, "collection");
    const QString lengthKey = davxml::key(davxml::davNs, "getcontentlength");
    davxml::MultistatusReader reader([&](davxml::Response &&member) {
        const QString href = normalHref(collection.url, member.href);
        if (samePath(href, collection.path())) {
            read.truncated = member.status == 507;
            return QString();
        }
        if (!insideCollection(collection.url, member.href)) {
            outside(member.href);
            return QString();
        }
        if (member.status == 404) {
            listing->deleted.insert(href);
            listing->etags.remove(href);
            listing->sizes.remove(href);
        } else if (!member.properties.value(typeKey).children.contains(collectionKey)) {
            listing->deleted.remove(href);
            listing->etags.insert(href, member.properties.value(etagKey).text.trimmed().toUtf8());
            bool given = false;
            const qint64 size = member.properties.value(lengthKey).text.trimmed().toLongLong(&given);
            if (given && size >= 0)
                listing->sizes.insert(href, size);
        }
        if (listing->etags.size() + listing->deleted.size() <= DavClient::maxListedItems)
            return QString();
        return QStringLiteral("le serveur liste plus de %1 éléments dans « %2 » : la "
                              "synchronisation s'arrête là")
            .arg(QLocale(QLocale::French)
                     .toString(DavClient::maxListedItems)
                     .replace(QChar(0x202f), u' ')
                     .replace(QChar(0xa0), u' '),
                 collection.url.toString(QUrl::RemoveUserInfo));
    });
    request.sink = [&](QByteArrayView bytes) {
        return reader.feed(bytes) ? QString() : reader.error();
    };
    read.response = client.send(request);
    if (read.response.ok() && !reader.finish())
        read.error = reader.error();
    read.token = reader.syncToken();
    return read;
}

} // namespace

bool Engine::list(const Collection &collection, Listing *listing, QString token)
{
    if (!collection.exists) {
        listing->complete = true;
        listing->forgotten = true;
        return true;
    }
    if (collection.syncReport) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const ListingRead read
                = readListing(m_client,
                              collection,
                              {"REPORT", collection.url, davxml::syncCollection(token), {}, 0},
                              listing,
                              [&](const QString &href) { skipOutside(collection, href); });
            const DavResponse &response = read.response;
            if (response.status == 207) {
                if (!read.error.isEmpty())
                    return fail(read.error);
                listing->complete = listing->complete || token.isEmpty();
                listing->token = read.token;
                if (!read.truncated || read.token.isEmpty() || read.token == token)
                    return true;
                token = read.token;
                continue;
            }
            if (response.status == 0 || response.refused || response.status == 401) {
                answerFailed(response, QString());
                return false;
            }
            if (!token.isEmpty()) {
                // The server no longer knows the token: a full listing once more.
                token.clear();
                listing->forgotten = true;
                listing->etags.clear();
                listing->deleted.clear();
                continue;
            }
            break;
        }
    }
    // Servers without sync-collection: every member's ETag.
    listing->etags.clear();
    listing->deleted.clear();
    listing->complete = true;
    listing->token.clear();
    const ListingRead read
        = readListing(m_client,
                      collection,
                      {"PROPFIND", collection.url, davxml::propfindEtags(), {}, 1},
                      listing,
                      [&](const QString &href) { skipOutside(collection, href); });
    if (answerFailed(read.response, QStringLiteral("la liste des éléments")))
        return false;
    if (!read.error.isEmpty())
        return fail(read.error);
    // A member listed with a 404 belongs to a sync-collection answer alone.
    listing->deleted.clear();
    return true;
}

namespace {

// Why an item is left aside for its size alone, naming it in bytes as the user counts them.
QString tooLargeItem(qint64 bytes)
{
    const QString limit = QStringLiteral("%1 Mio").arg(maxItemBytes / (1024 * 1024));
    if (bytes <= 0)
        return QStringLiteral("il dépasse les %1 qu'un élément peut faire").arg(limit);
    return QStringLiteral("il fait %1 Mo, plus que les %2 qu'un élément peut faire")
        .arg(QLocale(QLocale::French).toString(double(bytes) / 1e6, 'f', 1), limit);
}

// The items of `hrefs` in multigets that each fit the limits: at most multigetBatch of them
// and, by the lengths the listing gave, about multigetBytes.
QList<QStringList> batchesOf(const QStringList &hrefs, const QHash<QString, qint64> &sizes)
{
    QList<QStringList> batches;
    QStringList batch;
    qint64 bytes = 0;
    for (const QString &href : hrefs) {
        const qint64 size = sizes.value(href, 0);
        if (!batch.isEmpty() && (batch.size() >= multigetBatch || bytes + size > multigetBytes)) {
            batches << batch;
            batch.clear();
            bytes = 0;
        }
        batch << href;
        bytes += size;
    }
    if (!batch.isEmpty())
        batches << batch;
    return batches;
}

} // namespace

void Engine::skipOutside(const Collection &collection, const QString &href)
{
    const QString shown
        = collection.url.resolved(QUrl::fromEncoded(href.toUtf8())).toString(QUrl::RemoveUserInfo);
    if (m_outsideNamed.contains(shown))
        return;
    m_outsideNamed.insert(shown);
    warn(QStringLiteral("élément hors de la collection « %1 », laissé de côté (rien n'en est "
                        "lu, écrit ni supprimé) : %2")
             .arg(collection.url.toString(QUrl::RemoveUserInfo), shown));
}

QList<StateItem> Engine::knownItems(const Collection &collection)
{
    QList<StateItem> known = m_state.items(collection.id);
    const auto outside
        = std::stable_partition(known.begin(), known.end(), [&](const StateItem &item) {
              return insideCollection(collection.url, item.href);
          });
    for (auto it = outside; it != known.end(); ++it) {
        skipOutside(collection, it->href);
        // Forgotten at the next pass when the state refuses it now: still outside, and
        // still never written or deleted.
        if (!m_options.dryRun && !m_state.remove(collection.id, it->href))
            warn(m_state.lastError());
    }
    known.erase(outside, known.end());
    return known;
}

bool Engine::fetch(const Collection &collection,
                   const QStringList &hrefs,
                   const QHash<QString, QByteArray> &listedEtags,
                   const QHash<QString, qint64> &sizes,
                   QHash<QString, ServerItem> *items)
{
    const QString etagKey = davxml::key(davxml::davNs, "getetag");
    const QString dataKey = collection.contacts() ? davxml::key(davxml::cardNs, "address-data")
                                                  : davxml::key(davxml::calNs, "calendar-data");
    // An item too large on its own is named and left aside, and the rest goes on.
    const auto skip = [&](const QString &href, qint64 bytes) {
        ServerItem item;
        item.etag = listedEtags.value(href);
        item.error = tooLargeItem(bytes);
        items->insert(href, item);
        ++m_progressReceived;
    };
    QStringList wanted;
    for (const QString &href : hrefs) {
        if (sizes.value(href, 0) > maxItemBytes)
            skip(href, sizes.value(href));
        else
            wanted << href;
    }
    const QSet<QString> asked(wanted.cbegin(), wanted.cend());
    QList<QStringList> pending = batchesOf(wanted, sizes);
    while (!pending.isEmpty()) {
        const QList<QStringList> batches = std::exchange(pending, {});
        // Each answer is read as it arrives, one item at a time, so that no answer is ever held
        // whole: a batch's length is bounded by the items it holds, each by maxItemBytes.
        std::vector<std::unique_ptr<davxml::MultistatusReader>> readers;
        std::vector<QSet<QString>> received(batches.size());
        QList<DavRequest> requests;
        for (qsizetype i = 0; i < batches.size(); ++i) {
            QSet<QString> *got = &received[std::size_t(i)];
            readers.push_back(std::make_unique<davxml::MultistatusReader>(
                [this, &collection, &etagKey, &dataKey, &asked, items, got](
                    davxml::Response &&member) {
                    const auto data = member.properties.constFind(dataKey);
                    const QString href = normalHref(collection.url, member.href);
                    if (!asked.contains(href))
                        return QString(); // not asked for: nothing of it is taken
                    got->insert(href);
                    if (data == member.properties.constEnd())
                        return QString(); // gone since it was listed
                    const QByteArray etag = member.properties.value(etagKey).text.trimmed().toUtf8();
                    if (member.notUtf8) {
                        ServerItem item;
                        item.etag = etag;
                        item.error = QStringLiteral("son texte n'est pas de l'UTF-8");
                        items->insert(href, item);
                    } else {
                        // UTF-8 made from a text takes room for three bytes a character:
                        // what is kept of each item is no more than its bytes.
                        QByteArray body = data->text.toUtf8();
                        body.squeeze();
                        items->insert(href, readItem(collection, etag, body));
                    }
                    ++m_progressReceived;
                    showProgress();
                    return QString();
                },
                maxItemBytes + multigetItemOverhead));
            davxml::MultistatusReader *reader = readers.back().get();
            DavRequest request{"REPORT",
                               collection.url,
                               collection.contacts() ? davxml::addressbookMultiget(batches.at(i))
                                                     : davxml::calendarMultiget(batches.at(i)),
                               {},
                               1};
            request.sink = [reader](QByteArrayView bytes) {
                return reader->feed(bytes) ? QString() : reader->error();
            };
            requests << request;
        }
        bool ok = true;
        m_client.sendAll(requests, [&](int index, const DavResponse &response) {
            // What a reader holds of its answer goes with it, once that answer is over.
            const std::unique_ptr<davxml::MultistatusReader> over = std::move(
                readers.at(std::size_t(index)));
            if (!ok)
                return;
            davxml::MultistatusReader &reader = *over;
            const bool overflow = reader.overflowed() || response.tooLarge;
            if (!overflow) {
                if (answerFailed(response, QStringLiteral("la lecture des éléments"))) {
                    ok = false;
                } else if (!reader.finish()) {
                    ok = fail(reader.error());
                }
                return;
            }
            // One item overflowed the answer: it is left aside when the answer named it, and
            // what did not come is asked again; else in halves, until an item stands alone.
            const QStringList &batch = batches.at(index);
            const QString culprit = reader.overflowingHref().isEmpty()
                                        ? QString()
                                        : normalHref(collection.url, reader.overflowingHref());
            const bool named = batch.contains(culprit);
            QStringList rest;
            for (const QString &href : batch) {
                if (named && href == culprit)
                    skip(href, sizes.value(href, 0));
                else if (!received.at(std::size_t(index)).contains(href))
                    rest << href;
            }
            if (named) {
                if (!rest.isEmpty())
                    pending << rest;
            } else if (rest.size() == 1) {
                skip(rest.first(), sizes.value(rest.first(), 0));
            } else if (!rest.isEmpty()) {
                pending << rest.mid(0, rest.size() / 2) << rest.mid(rest.size() / 2);
            }
        });
        if (!ok)
            return false;
        releaseFreed();
    }
    return true;
}

void releaseFreed()
{
    // Large items freed amid small allocations stay in the process's heap, counted in its
    // resident memory until the pass ends and beyond: give back what is free now.
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace morvane::sync::engine
