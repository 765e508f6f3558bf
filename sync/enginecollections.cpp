#include "sync/engine_p.h"

#include "sync/davxml.h"

#include <QRegularExpression>

// The collections of a home: the address book and the calendar "Morvane" found by their
// names and what they take, or made where missing.

namespace morvane::sync::engine {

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
        return failBecause(status.error);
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
    m_plan.merges << plan::Merge{id == contactsId ? plan::Merge::Kind::AddressBookMade
                                                  : plan::Merge::Kind::CalendarMade,
                                 {},
                                 {}};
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
            return fail(SyncFailure::Kind::BookNotMade, {});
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

} // namespace morvane::sync::engine
