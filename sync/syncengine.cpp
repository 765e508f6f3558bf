#include "sync/engine_p.h"

#include "peers/fileowner.h"
#include "sync/planwords.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>
#include <QUuid>

#include <limits>

namespace morvane::sync::engine {

namespace {

// Whether a list of changes names a member as the last pass saw it, ETag and all: no change
// of another device's, but what a server gives as all it holds.
bool listsUnchanged(const QList<StateItem> &known, const Listing &listing)
{
    return std::any_of(known.cbegin(), known.cend(), [&](const StateItem &item) {
        const auto listed = listing.etags.constFind(item.href);
        return !item.etag.isEmpty() && listed != listing.etags.constEnd() && *listed == item.etag;
    });
}

} // namespace

// A window that has the file open shows its records and stores what is typed into them: the
// sync does not write under it. It waits a moment for a window that is closing, then gives up
// with nothing changed in the file. Without `owner`, it only looks; with one, it takes the file
// for as long as `owner` lives, so that no window opens on it meanwhile.
bool Engine::waitForWindow(peers::FileOwner *owner)
{
    // Where no lock can be taken, a window on the file holds none either: nothing tells that
    // none is open and writing.
    if (const QString refusal = peers::refusalWithoutLock(m_options.databasePath);
        !refusal.isEmpty())
        return failBecause(refusal + QStringLiteral(" Rien n'a été changé dans le fichier."));
    const QDeadlineTimer deadline(windowWaitMs);
    qint64 pid = 0;
    while (true) {
        if (owner) {
            if (owner->take() || owner->problem() != peers::FileOwner::Problem::OwnedElsewhere)
                return true;
            pid = owner->ownerPid();
        } else if (!peers::ownedElsewhere(m_options.databasePath, &pid)) {
            return true;
        }
        if (deadline.hasExpired())
            break;
        QThread::msleep(100);
    }
    SyncFailure failure;
    failure.kind = SyncFailure::Kind::WindowHasFile;
    failure.path = m_options.databasePath;
    failure.pid = pid;
    return fail(std::move(failure));
}

// Before a pass deletes in the file, a copy of it as it was, private to the user like the
// state beside it; the last few are kept.
bool Engine::keepCopy()
{
    const bool deletes = std::any_of(m_plan.localChanges.cbegin(),
                                     m_plan.localChanges.cend(),
                                     [](const LocalChange &change) {
                                         return change.op == LocalChange::Op::Delete;
                                     });
    if (!deletes)
        return true;
    const QString path = SyncState::backupPath(m_options.databasePath,
                                               QDateTime::currentDateTimeUtc().toString(
                                                   QStringLiteral("yyyyMMdd-HHmmsszzz")));
    QFile copy(path);
    if (!copy.open(QIODevice::WriteOnly | QIODevice::NewOnly)
        || !copy.setPermissions(QFile::ReadOwner | QFile::WriteOwner))
        return failAt(SyncFailure::Kind::CopyNotMade, path, copy.errorString());
    copy.close();
    QString error;
    if (!m_file.copyTo(path, &error)) {
        QFile::remove(path);
        return failBecause(error);
    }
    SyncState::keepLastBackups(m_options.databasePath, keptCopies);
    return true;
}

// Before a pass deletes on the server, the server's texts of what goes, as the last pass saw
// them, in a file of vCards (or of journal entries) beside the state; the last few are kept.
bool Engine::keepServerCopy()
{
    QByteArray cards, journals;
    for (const ServerOp &op : std::as_const(m_plan.ops)) {
        if (op.method != ServerOp::Method::Delete || op.previous.isEmpty())
            continue;
        QByteArray &into = collectionById(op.collection).contacts() ? cards : journals;
        into += op.previous;
        if (!op.previous.endsWith('\n'))
            into += "\r\n";
    }
    const QString stamp = QDateTime::currentDateTimeUtc().toString(
        QStringLiteral("yyyyMMdd-HHmmsszzz"));
    for (const auto &[bytes, extension] :
         {std::pair{&cards, QStringLiteral("vcf")}, std::pair{&journals, QStringLiteral("ics")}}) {
        if (bytes->isEmpty())
            continue;
        const QString path = SyncState::deletedPath(m_options.databasePath, stamp, extension);
        QFile copy(path);
        if (!copy.open(QIODevice::WriteOnly | QIODevice::NewOnly)
            || !copy.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
            || copy.write(*bytes) != bytes->size() || !copy.flush()) {
            const QString why = copy.errorString();
            copy.close();
            QFile::remove(path);
            return failAt(SyncFailure::Kind::DeletedNotKept, path, why);
        }
    }
    SyncState::keepLastDeleted(m_options.databasePath, keptCopies);
    return true;
}

// Whether the file is the one the last pass saw, by the mark that pass left on it.
bool Engine::recognizeFile()
{
    QString error;
    if (!m_file.readMark(&m_mark, &error))
        return failBecause(error);
    const QString id = m_state.meta(QStringLiteral("mark-id"));
    if (!id.isEmpty())
        m_seenMark
            = LocalFile::Mark{qint32(id.toLongLong()),
                              qint32(m_state.meta(QStringLiteral("mark-generation")).toLongLong())};
    m_stranger = plan::strangerFile(m_mark, m_seenMark, !m_state.isEmpty());
    return true;
}

bool Engine::writeFileAndState()
{
    LocalFile::Mark mark = m_mark;
    return writeFile(&mark) && keepPass(mark);
}

// The file's side of the plan, with its mark: a pass that changed something marks the file
// past every copy of it made before; so does the first pass over a file, or over one the last
// pass did not see.
bool Engine::writeFile(LocalFile::Mark *mark)
{
    const bool remark = !m_plan.localChanges.isEmpty() || m_summary.sent > 0
                        || m_summary.deletedOnServer > 0 || m_stranger || !m_seenMark
                        || m_seenMark->id != m_mark.id;
    peers::FileOwner owner(m_options.databasePath);
    if (remark && !m_options.windowTakesPart && !waitForWindow(&owner))
        return false;
    if (!keepCopy())
        return false;
    QString error;
    if (!m_file.apply(&m_plan.localChanges, &error))
        return failBecause(error);
    if (remark) {
        *mark = plan::nextMark(m_mark,
                               m_seenMark,
                               qint32(QRandomGenerator::global()
                                          ->bounded(1, std::numeric_limits<qint32>::max())));
        if (!m_file.writeMark(*mark, &error))
            return failBecause(error);
    }
    owner.release();
    return true;
}

// What the pass leaves for the next one, in one batch of the state: the file's mark, what
// both sides now hold, the listings' tokens. Any refused write rolls the whole batch back,
// never to a COMMIT of what was left: the next pass then finds the file's mark past the
// state's and pairs it with the server afresh, as after a pass killed here.
bool Engine::keepPass(const LocalFile::Mark &mark)
{
    if (!m_state.begin() || !m_state.setMeta(QStringLiteral("mark-id"), QString::number(mark.id))
        || !m_state.setMeta(QStringLiteral("mark-generation"), QString::number(mark.generation)))
        return stateRefused();
    for (const LocalChange &change : std::as_const(m_plan.localChanges)) {
        if (!change.applied)
            continue;
        if (change.op == LocalChange::Op::Delete)
            ++m_summary.deletedInFile;
        else
            ++m_summary.received;
    }
    for (const plan::StateWrite &write : m_plan.settle()) {
        if (!(write.remove ? m_state.remove(write.collection, write.item.href)
                           : m_state.put(write.collection, write.item)))
            return stateRefused();
    }
    // A change of the file left for the next pass may wait on what this pass sent: the token
    // from before the sends keeps it listed.
    const bool allApplied = std::all_of(m_plan.localChanges.cbegin(),
                                        m_plan.localChanges.cend(),
                                        [](const LocalChange &change) { return change.applied; });
    for (auto it = m_tokens.constBegin(); it != m_tokens.constEnd(); ++it)
        if (!m_state.setMeta(it.key() + QStringLiteral(".token"),
                             allApplied ? m_confirmedTokens.value(it.key(), it.value())
                                        : it.value()))
            return stateRefused();
    const QString listedOn = passDate().toString(Qt::ISODate);
    for (qsizetype i = 0; i < m_listings.size(); ++i) {
        const QString key = m_collections.at(i).id + wholeListingKey;
        if (m_listings.at(i).complete && m_state.meta(key) != listedOn
            && !m_state.setMeta(key, listedOn))
            return stateRefused();
    }
    return m_state.commit() || stateRefused();
}

// Rewrites one line on the error stream, at most every 100 ms. The final call skips that interval
// and ends the line, but a total below the threshold prints nothing even then.
void Engine::showProgress(bool last)
{
    if (!m_options.progress || m_progressTotal < progressThreshold)
        return;
    if (!last && m_progressClock.isValid() && m_progressClock.elapsed() < 100)
        return;
    m_progressClock.start();
    m_err << QStringLiteral("\rSynchronisation : %1 envoyés, %2 reçus sur %3 ")
                 .arg(m_progressSent)
                 .arg(m_progressReceived)
                 .arg(m_progressTotal);
    if (last)
        m_err << Qt::endl;
    m_err.flush();
}

void Engine::printPlan()
{
    QStringList sendNew, sendChanged, deleteServer, receive, deleteFile;
    for (const ServerOp &op : std::as_const(m_plan.ops)) {
        if (op.method == ServerOp::Method::Delete)
            deleteServer << plan::wording(op.label);
        else if (op.ifNoneMatch && op.localChange < 0)
            sendNew << plan::wording(op.label);
        else if (op.localChange < 0)
            sendChanged << plan::wording(op.label);
    }
    for (qsizetype i = 0; i < m_plan.localChanges.size(); ++i) {
        (m_plan.localChanges.at(i).op == LocalChange::Op::Delete ? deleteFile : receive)
            << plan::wording(m_plan.localWhy.at(i));
    }
    auto section = [this](const QString &title, const QStringList &items) {
        m_out << title << QStringLiteral(" : ") << items.size() << Qt::endl;
        for (const QString &item : items)
            m_out << QStringLiteral("  ") << item << Qt::endl;
    };
    m_out << QStringLiteral("Essai à blanc : rien n'est modifié, ni dans le fichier ni sur le "
                            "serveur.")
          << Qt::endl;
    if (m_stranger)
        m_out << QStringLiteral("Ce fichier n'est pas celui que la dernière synchronisation a vu "
                                "(il est nouveau, ou c'est une copie plus ancienne) : il est "
                                "rapproché du serveur comme à une première synchronisation, et "
                                "ce qui lui manque en revient au lieu d'être supprimé sur le "
                                "serveur.")
              << Qt::endl;
    section(QStringLiteral("À envoyer (nouveaux)"), sendNew);
    section(QStringLiteral("À envoyer (modifiés)"), sendChanged);
    section(QStringLiteral("À recevoir"), receive);
    section(QStringLiteral("À supprimer sur le serveur"), deleteServer);
    section(QStringLiteral("À supprimer dans le fichier"), deleteFile);
    QStringList merges;
    for (const plan::Merge &merge : std::as_const(m_plan.merges))
        merges << plan::wording(merge);
    section(QStringLiteral("À fusionner ou à créer"), merges);
}

// The pass, step by step: each step that fails has said why (fail()), and the pass ends there.
int Engine::run(SyncSummary *summary)
{
    const bool done = leftByWindows() && openBothSides() && recognizeFile() && openCollections()
                      && readFile() && readServer() && planPass()
                      && (m_options.dryRun || carryOut());
    return finish(done, summary);
}

// A window on the file is waited for, unless it takes part or the pass changes nothing.
bool Engine::leftByWindows()
{
    return m_options.dryRun || m_options.windowTakesPart || waitForWindow(nullptr);
}

// The file, the server's certificates and the state; the state names the file at the first
// pass, for the addresses of its uploads.
bool Engine::openBothSides()
{
    QString error;
    if (!m_file.open(m_options.databasePath, &error)
        || (!m_options.caFile.isEmpty() && !m_client.addCaFile(m_options.caFile, &error))
        || !m_state.open(m_options.databasePath, &error))
        return failBecause(error);
    m_fileId = m_state.meta(QStringLiteral("file-id"));
    if (!m_fileId.isEmpty())
        return true;
    m_fileId = QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
    return m_state.setMeta(QStringLiteral("file-id"), m_fileId) || stateRefused();
}

bool Engine::readFile()
{
    QString error;
    return m_file.read(&m_persons, &m_memos, &error) || failBecause(error);
}

// What each collection holds that the pass must read. A collection gone since the last pass
// is looked for again, once, and then listed whole: the tokens kept are another's.
bool Engine::readServer()
{
    switch (readCollections(false)) {
    case Read::Done:
        return true;
    case Read::Failed:
        return false;
    case Read::Stale:
        break;
    }
    m_collections.clear();
    return discover() && (m_options.dryRun || rememberCollections())
           && readCollections(true) == Read::Done;
}

Engine::Read Engine::readCollections(bool foundAgain)
{
    m_listings.clear();
    m_fetched.clear();
    for (const Collection &collection : std::as_const(m_collections)) {
        Listing listing;
        // Past the bound, listed whole whatever the token: a server may have dropped the
        // changes it stood for and answer with no deletions.
        const QString token = foundAgain || wholeListingDue(collection)
                                  ? QString()
                                  : m_state.meta(collection.id + QStringLiteral(".token"));
        if (!list(collection, &listing, token))
            return !foundAgain && goneSinceLastPass() ? Read::Stale : Read::Failed;
        if (!token.isEmpty() && !listing.complete && !listing.etags.isEmpty()
            && listsUnchanged(m_state.items(collection.id), listing)) {
            // A server that no longer knows the token may answer with all it holds, as to a
            // first listing, instead of refusing it (DAViCal does, once it has pruned its old
            // tokens), and so names nothing of what went. A member listed unchanged is the
            // sign (or an upload of the last pass's listed again): what it holds is listed
            // whole, with no token, so that what went is seen to have gone.
            listing = {};
            if (!list(collection, &listing, QString()))
                return Read::Failed;
            listing.forgotten = true;
        }
        const Wanted wanted = toFetch(collection, listing);
        m_progressTotal += int(wanted.hrefs.size());
        QHash<QString, ServerItem> items;
        if (!fetch(collection, wanted.hrefs, wanted.etags, listing.sizes, &items))
            return Read::Failed;
        listing.forgotten = listing.forgotten || foundAgain;
        m_listings << listing;
        m_fetched << items;
    }
    return Read::Done;
}

// Servers forget the changes behind an old token in ways a client cannot always see: DAViCal
// prunes its tokens after 7 days and answers an old one with every member and no deletions,
// SabreDAV answers a token whose changes were dropped as though nothing had changed. Listed
// whole every few days, a collection shows what went from it within that bound, and before
// DAViCal's week is up. A state of an older version names no such day: listed long ago.
bool Engine::wholeListingDue(const Collection &collection) const
{
    const QDate listed = QDate::fromString(m_state.meta(collection.id + wholeListingKey),
                                           Qt::ISODate);
    if (!listed.isValid())
        return true;
    const qint64 days = listed.daysTo(passDate());
    // A day to come is a clock set back since: no token is trusted over it.
    return days < 0 || days >= wholeListingDays;
}

// Whether the listing failed for want of the collection (a 404): that failure is then
// forgotten, since the collection is looked for again.
bool Engine::goneSinceLastPass()
{
    if (m_summary.failure.kind != SyncFailure::Kind::Refused || m_summary.failure.status != 404)
        return false;
    m_summary.failure = {};
    return true;
}

// The items to read: those whose ETag the last pass did not see, and every item it left
// aside (unreadable, too large, not Morvane's), changed or not, so that each pass names what
// it leaves aside.
Engine::Wanted Engine::toFetch(const Collection &collection, const Listing &listing)
{
    Wanted wanted;
    const QList<StateItem> known = knownItems(collection);
    QHash<QString, QByteArray> knownEtags;
    for (const StateItem &item : known)
        knownEtags.insert(item.href, item.etag);
    for (auto it = listing.etags.constBegin(); it != listing.etags.constEnd(); ++it) {
        const auto seen = knownEtags.constFind(it.key());
        if (seen == knownEtags.constEnd() || seen->isEmpty() || *seen != it.value())
            wanted.hrefs << it.key();
    }
    wanted.etags = listing.etags;
    const QSet<QString> changed(wanted.hrefs.cbegin(), wanted.hrefs.cend());
    for (const StateItem &item : known) {
        if (item.key.isEmpty() && !item.etag.isEmpty() && !changed.contains(item.href)
            && !listing.deleted.contains(item.href)
            && (!listing.complete || listing.etags.contains(item.href))) {
            wanted.hrefs << item.href;
            wanted.etags.insert(item.href, listing.etags.value(item.href, item.etag));
        }
    }
    wanted.hrefs.sort();
    return wanted;
}

// What goes where, decided from both sides as read; a dry run says it. A pass that would
// delete most of a side stops here.
bool Engine::planPass()
{
    for (qsizetype i = 0; i < m_collections.size(); ++i) {
        const Collection &collection = m_collections.at(i);
        plan::Input input;
        input.collection = collection.planned();
        input.local = collection.contacts() ? m_persons : m_memos;
        input.known = knownItems(collection);
        input.listing = m_listings.at(i);
        input.fetched = m_fetched.at(i);
        input.retired = m_state.retired(collection.id);
        plan::Planner(context(), &m_plan).plan(input);
        if (collection.syncReport && !m_listings.at(i).token.isEmpty())
            m_tokens.insert(collection.id, m_listings.at(i).token);
    }
    if (m_options.dryRun)
        printPlan();
    return deletionsAccepted();
}

bool Engine::deletionsAccepted()
{
    const plan::Deletions deletions = plan::deletionsOf(m_plan,
                                                        int(m_persons.size()),
                                                        int(m_memos.size()));
    if (!deletions.tooMany() || m_options.acceptDeletions)
        return true;
    // The plan words its own refusal, with the file's and the state's places in it.
    SyncFailure failure;
    failure.kind = SyncFailure::Kind::TooManyDeletions;
    failure.persons = deletions.persons;
    failure.memos = deletions.memos;
    failure.serverPersons = deletions.serverPersons;
    failure.serverMemos = deletions.serverMemos;
    failure.cause = plan::refusal(deletions, m_options.databasePath, SyncState::directory());
    return fail(std::move(failure));
}

// The plan carried out: what the server loses kept first, the server's side sent, then the
// file's side written with the state.
bool Engine::carryOut()
{
    if (!keepServerCopy() || !forgetLostCollections())
        return false;
    m_progressTotal += int(m_plan.ops.size());
    showProgress();
    if (!sendOps())
        return false;
    for (const Collection &collection : std::as_const(m_collections))
        if (collection.syncReport && m_tokens.contains(collection.id))
            confirmToken(collection, m_tokens.value(collection.id));
    if (!writeFileAndState())
        return false;
    showProgress(true);
    return true;
}

// What the state knew of a collection that lost it all goes before this pass's uploads are
// kept.
bool Engine::forgetLostCollections()
{
    if (m_plan.forgotten.isEmpty())
        return true;
    if (!m_state.begin())
        return stateRefused();
    for (const QString &collection : std::as_const(m_plan.forgotten))
        if (!m_state.removeCollection(collection))
            return stateRefused();
    return m_state.commit() || stateRefused();
}

// The pass's end, told: its summary for the caller, its failure and warnings on `err`.
int Engine::finish(bool done, SyncSummary *summary)
{
    // A pass the client stopped for want of progress has failed, even where the step that met
    // it could do without (the token confirmed after the sends).
    if (done && m_client.stalled()) {
        SyncFailure stall;
        stall.kind = SyncFailure::Kind::Other;
        stall.dav = m_client.stallFailure();
        done = fail(std::move(stall));
    }
    m_summary.requests = m_client.requestCount();
    for (const plan::Warning &warning : std::as_const(m_plan.warnings))
        m_warnings << plan::wording(warning);
    m_summary.merged = m_plan.merged;
    m_summary.conflicts = m_plan.conflicts;
    m_summary.skipped = m_plan.skipped;
    if (!done) {
        m_summary.failure.message = describe(m_summary.failure);
        m_err << QStringLiteral("morvane-db sync : ") << m_summary.failure.message << Qt::endl;
    }
    if (summary)
        *summary = m_summary;
    for (const QString &warning : std::as_const(m_warnings))
        m_err << QStringLiteral("morvane-db sync : ") << warning << Qt::endl;
    return done && m_warnings.isEmpty() ? 0 : 1;
}

} // namespace morvane::sync::engine

namespace morvane::sync {

int synchronize(const SyncOptions &options, QTextStream &out, QTextStream &err, SyncSummary *summary)
{
    int status = 0;
    {
        engine::Engine engine(options, out, err);
        status = engine.run(summary);
    }
    engine::releaseFreed();
    return status;
}

} // namespace morvane::sync
