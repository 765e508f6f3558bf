/*
 * Plays out random use of a sync planner entirely in memory, with no network or database. World
 * owns three Device models and one Server and moves them one step at a time, an edit or a pass. A
 * pass gives the planner the device's records, its remembered state and the server's listing,
 * sends the resulting requests in rounds, and hands refused ones back to the planner. Local
 * changes are applied after the requests, and the state that depends on them is written last.
 * World also logs each typed token and each deletion, so that missing() can tell lost text from
 * text that was deleted.
 */
#include "sync/syncplan.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <array>

using namespace morvane::sync;
using namespace morvane::sync::plan;

// Several devices and a model of a server, each device's pass decided by the planner and
// carried out as the engine carries it out: random edits, deletions, passes and passes
// stopped midway, then passes until nothing moves. Every device must then hold the same, with
// every text typed anywhere (unless its person or memo was deleted somewhere), no name
// twice, and a last pass that writes nothing.
class TestSyncDevices : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void devicesSettle_data();
    void devicesSettle();
};

namespace {

// A fixed day, so that planning and reading items do not depend on the clock.
const QDate today(2024, 3, 14);
// pass() looks a request's collection up by position, "contacts" at 0 and the other at 1, so the
// order matters. The server keeps both collections in one map, so neither path may be a prefix of
// the other.
const QList<Collection>
    collections{{QStringLiteral("contacts"), QStringLiteral("/c/"), true, contactcard::Version::V40},
                {QStringLiteral("memos"), QStringLiteral("/m/"), false, contactcard::Version::V40}};

struct Server
{
    struct Entry
    {
        QByteArray etag;
        QByteArray body;
    };
    QMap<QString, Entry> items;
    // Goes up with each accepted PUT and is not reset, so an item deleted and created again at the
    // same href gets a new ETag and an old If-Match cannot match it.
    int serial = 0;

    // The answer's status, and the new ETag of a PUT.
    int apply(const ServerOp &op, QByteArray *etag)
    {
        const auto found = items.constFind(op.href);
        const bool exists = found != items.constEnd();
        // The precondition comes before the method, so a stale request changes nothing: a missing
        // item gives 404, a different ETag 412.
        if (!op.ifMatch.isEmpty() && (!exists || found->etag != op.ifMatch))
            return exists ? 412 : 404;
        if (op.method == ServerOp::Method::Delete) {
            if (!exists)
                return 404;
            items.remove(op.href);
            return 204;
        }
        if (op.ifNoneMatch && exists)
            return 412;
        *etag = '"' + QByteArray::number(++serial) + '"';
        items.insert(op.href, {*etag, op.body});
        // Replacing an item answers 201 as well; pass() just tests for a status below 300.
        return 201;
    }
};

// Morvane.mdb as the sync sees it, with SQLite's row numbers: a new row takes the largest
// one plus one, so a row deleted at the end frees its number.
struct Device
{
    QString fileId;
    QMap<qint64, QStringList> persons;
    // By row number, the week and its text. The week is not the key, and nothing here stops two
    // rows from holding the same week.
    QMap<qint64, QPair<int, QString>> memos;
    std::array<QString, 4> pad; // not a C array, whose implicit copy clang-tidy misreads
    // By collection id, then href: what this device remembers of the server's items from one pass
    // to the next.
    QHash<QString, QHash<QString, StateItem>> state;

    // Weekly memos and pad areas go into one list, for the memo collection. An empty pad area is
    // not listed, so it counts as absent. read() must build the same content for the same key,
    // since apply() compares hashes.
    QList<LocalItem> items(bool contacts) const
    {
        QList<LocalItem> found;
        if (contacts) {
            for (auto it = persons.constBegin(); it != persons.constEnd(); ++it)
                found << LocalItem{RecordKey{ItemKind::Person, it.key()}.text(),
                                   {ItemKind::Person, it.value()}};
            return found;
        }
        for (auto it = memos.constBegin(); it != memos.constEnd(); ++it)
            found << LocalItem{RecordKey{ItemKind::WeeklyMemo, it.key()}.text(),
                               {ItemKind::WeeklyMemo, {QString::number(it->first), it->second}}};
        // Areas are numbered 1 to 4 in keys and contents but 0 to 3 in the array.
        for (int area = 1; area <= 4; ++area)
            if (!pad[area - 1].isEmpty())
                found << LocalItem{RecordKey{ItemKind::PadArea, area}.text(),
                                   {ItemKind::PadArea, {QString::number(area), pad[area - 1]}}};
        return found;
    }

    // Gives nothing for a key that does not parse, a row that is gone, an empty pad area or an
    // area outside 1 to 4.
    std::optional<ItemContent> read(const QString &key) const
    {
        const std::optional<RecordKey> record = RecordKey::parse(key);
        if (!record)
            return std::nullopt;
        const qint64 id = record->number;
        if (record->kind == ItemKind::Person && persons.contains(id))
            return ItemContent{ItemKind::Person, persons.value(id)};
        if (record->kind == ItemKind::WeeklyMemo && memos.contains(id))
            return ItemContent{ItemKind::WeeklyMemo,
                               {QString::number(memos.value(id).first), memos.value(id).second}};
        if (record->kind == ItemKind::PadArea && id >= 1 && id <= 4 && !pad[id - 1].isEmpty())
            return ItemContent{ItemKind::PadArea, {QString::number(id), pad[id - 1]}};
        return std::nullopt;
    }

    // With rows 1, 2 and 3, deleting 3 makes the next row 3 again, while deleting 2 makes it 4.
    // The same key can therefore name another record later.
    template<typename Map>
    static qint64 nextRow(const Map &rows)
    {
        return rows.isEmpty() ? 1 : rows.lastKey() + 1;
    }

    // As LocalFile::apply: a change whose record no longer holds what was read is left out.
    void apply(QList<LocalChange> *changes)
    {
        for (LocalChange &change : *changes) {
            change.applied = false;
            const bool isPad = change.op == LocalChange::Op::Insert
                                   ? change.content.kind == ItemKind::PadArea
                                   : RecordKey::kindOf(change.key) == ItemKind::PadArea;
            // A new person or memo takes a fresh row, so there is nothing to compare. A pad area
            // is a fixed slot that may already hold text, so even an insert is checked, under a
            // key built from its content.
            if (change.op != LocalChange::Op::Insert || isPad) {
                const QString key
                    = change.op == LocalChange::Op::Insert
                          ? RecordKey{ItemKind::PadArea,
                                      change.content.values.value(MemoPlace).toLongLong()}
                                .text()
                          : change.key;
                const std::optional<ItemContent> now = read(key);
                // An absent record counts as an empty hash, so a change expecting an empty hash
                // goes through just when there is no record. A skipped change keeps applied false.
                // pass() makes no edits between planning and this call, so a record can change
                // meanwhile just through an earlier entry of the same list.
                if ((now ? now->hash() : QByteArray()) != change.expectedHash)
                    continue;
                change.key = key;
            }
            const std::optional<RecordKey> record = RecordKey::parse(change.key);
            const qint64 id = record ? record->number : 0;
            const QStringList &v = change.content.values;
            change.applied = true;
            // Holds for updates, deletions and pad areas; an inserted person or memo replaces it
            // below with the key of the row it got.
            change.resultKey = change.key;
            if (isPad) {
                pad[id - 1] = change.op == LocalChange::Op::Delete ? QString() : v.value(MemoText);
            } else if (change.op == LocalChange::Op::Delete) {
                if (RecordKey::kindOf(change.key) == ItemKind::Person)
                    persons.remove(id);
                else
                    memos.remove(id);
            } else if (change.content.kind == ItemKind::Person) {
                const qint64 row = change.op == LocalChange::Op::Insert ? nextRow(persons) : id;
                persons.insert(row, v);
                change.resultKey = RecordKey{ItemKind::Person, row}.text();
            } else {
                const qint64 row = change.op == LocalChange::Op::Insert ? nextRow(memos) : id;
                memos.insert(row, {v.value(MemoPlace).toInt(), v.value(MemoText)});
                change.resultKey = RecordKey{ItemKind::WeeklyMemo, row}.text();
            }
        }
    }

    // Everything the file holds, sorted, to compare devices.
    QStringList contents() const
    {
        // Row numbers are left out because each device hands out its own; the same record may be
        // row 2 here and row 5 there.
        QStringList all;
        for (const QStringList &person : persons)
            all << QStringLiteral("person ") + person.join(u'|');
        for (const auto &memo : memos)
            all << QStringLiteral("week %1 ").arg(memo.first) + memo.second;
        for (int area = 0; area < 4; ++area)
            all << QStringLiteral("pad %1 ").arg(area + 1) + pad[area];
        all.sort();
        return all;
    }
};

// Enough for a removal, where write() reads nothing but the href.
StateItem only(const QString &href)
{
    StateItem item;
    item.href = href;
    return item;
}

// Strips the conflict marks at the end of a name, however many: "Personne 004 (conflit) (conflit
// 2)" gives "Personne 004". Text typed into a conflict copy is thus logged and looked for under
// the original name.
QString plainName(QString name)
{
    static const QRegularExpression mark(QStringLiteral("( \\(conflit(?: \\d+)?\\))+$"));
    return name.remove(mark);
}

class World
{
public:
    explicit World(quint32 seed)
        : m_random(seed)
    {
        // The braces follow Device's member order. Each device starts with no records and no
        // state.
        for (int i = 0; i < 3; ++i)
            m_devices.append(Device{QStringLiteral("d%1").arg(i), {}, {}, {}, {}});
    }

    // One pass of `device`, stopped after `stopAfter` requests when not negative. True when
    // it sent or wrote anything.
    bool pass(Device &device, int stopAfter = -1)
    {
        Plan plan;
        const Context context{device.fileId, today};
        for (const Collection &collection : collections) {
            Input input;
            input.collection = collection;
            input.local = device.items(collection.contacts);
            const QHash<QString, StateItem> &known = device.state[collection.id];
            input.known = known.values();
            // QHash promises no order; sorting keeps it from affecting what the planner decides
            // for a given seed.
            std::sort(input.known.begin(), input.known.end(), [](const auto &a, const auto &b) {
                return a.href < b.href;
            });
            // The loop below goes through the whole server map, so an item missing from the
            // listing really is gone.
            input.listing.complete = true;
            for (auto it = m_server.items.constBegin(); it != m_server.items.constEnd(); ++it) {
                if (!it.key().startsWith(collection.path))
                    continue;
                input.listing.etags.insert(it.key(), it->etag);
                // A body is handed over just for an item that is unknown or whose ETag moved: with
                // "3" remembered and "5" on the server it is read, with "5" on both sides it is
                // not.
                const auto seen = known.constFind(it.key());
                if (seen == known.constEnd() || seen->etag != it->etag)
                    input.fetched.insert(it.key(),
                                         readItem(collection.contacts, today, it->etag, it->body));
            }
            Planner(context, &plan).plan(input);
        }
        // Taken before anything is sent: retries come from these requests, so an empty plan stays
        // empty. Writes to the state alone do not count as movement, which is what settle() relies
        // on.
        const bool wrote = !plan.ops.isEmpty() || !plan.localChanges.isEmpty();

        QList<ServerOp> pending = plan.ops;
        plan.ops.clear();
        int sent = 0;
        // A request's round is the earliest one it may go out in; those not yet due wait in later.
        for (int round = 0; round < 5 && !pending.isEmpty(); ++round) {
            QList<ServerOp> now, later, again;
            for (const ServerOp &op : std::as_const(pending))
                (op.round <= round ? now : later) << op;
            QList<StateWrite> uncommitted;
            // State tied to a local change must wait until the file has taken that change. Written
            // earlier, it would describe something the file does not hold if the pass were killed
            // in between.
            auto keep = [&](const ServerOp &op, const StateItem &item) {
                if (op.localChange >= 0)
                    plan.deferred << Deferred{op.localChange, op.collection, item};
                else
                    uncommitted << StateWrite{op.collection, item};
            };
            for (const ServerOp &op : std::as_const(now)) {
                // Tested before sending, so 0 stops ahead of the first request, and a pass needing
                // no more than stopAfter requests runs to its end.
                if (stopAfter >= 0 && sent == stopAfter) {
                    // Killed: what the state had not committed yet is lost.
                    uncommitted = uncommitted.mid(0, m_random.bounded(int(uncommitted.size()) + 1));
                    // A random first part of this round's writes survives: of 3 writes, 0 to 3.
                    // Earlier rounds are already written. Returning here also drops the local
                    // changes and the deferred state, though the server keeps what it accepted.
                    write(device, uncommitted);
                    return true;
                }
                ++sent;
                QByteArray etag;
                const int status = m_server.apply(op, &etag);
                if (status < 300) {
                    if (op.method == ServerOp::Method::Delete)
                        uncommitted << StateWrite{op.collection, only(op.href), true};
                    else
                        keep(op, Planner::sent(op, etag));
                    continue;
                }
                const Collection &collection = collections.at(
                    op.collection == QLatin1String("contacts") ? 0 : 1);
                // The item as the server holds it now, which may differ from the listing the plan
                // was made from; left empty when the item is gone.
                std::optional<ServerItem> current;
                if (m_server.items.contains(op.href))
                    current = readItem(collection.contacts,
                                       today,
                                       m_server.items.value(op.href).etag,
                                       m_server.items.value(op.href).body);
                Planner::Retry retry;
                Planner(context, &plan).retry(collection, op, current, &retry);
                if (retry.forget)
                    uncommitted << StateWrite{op.collection, only(op.href), true};
                if (retry.keep)
                    keep(op, *retry.keep);
                again << retry.again;
            }
            // Written once per round, so a kill in a later round cannot lose it.
            write(device, uncommitted);
            for (ServerOp &op : again)
                op.round = std::max(op.round, round + 1);
            // Requests already waiting go out ahead of the retries.
            pending = later + again;
        }
        if (!pending.isEmpty())
            qWarning("requests left after the last round: %lld", qlonglong(pending.size()));
        // Sets applied and resultKey on each change, so it has to run before plan.settle(), which
        // deals with the state that waited for those changes.
        device.apply(&plan.localChanges);
        // Dropped before the last write; the other way round, state just written for such a
        // collection would be lost.
        for (const QString &collection : std::as_const(plan.forgotten))
            device.state.remove(collection);
        write(device, plan.settle());
        return wrote;
    }

    void edit(Device &device)
    {
        // 0 adds a person, 1 to 4 extend a field, 5 deletes a person, 6 and 7 write a weekly memo,
        // 8 deletes one and 9 writes on the pad. Without persons any draw adds one; without memos
        // 8 goes to the pad.
        const int what = m_random.bounded(10);
        // The counter is shared by all devices, so a token stands for a single edit and finding it
        // proves that this edit survived.
        const QString token = QStringLiteral("t%1").arg(++m_tokens);
        if (what == 0 || device.persons.isEmpty()) {
            const QString name = QStringLiteral("Personne %1").arg(++m_names, 3, 10, QChar(u'0'));
            device.persons.insert(Device::nextRow(device.persons),
                                  {name, token, QString(), QString(), QString()});
            m_typed << qMakePair(name, token);
        } else if (what <= 4) {
            auto it = std::next(device.persons.begin(),
                                m_random.bounded(int(device.persons.size())));
            // Starts at 1 to leave the name alone, because the log finds persons by name.
            const int field = 1 + m_random.bounded(PersonFieldCount - 1);
            QString &value = (*it)[field];
            // Text is added, not replaced, so tokens typed earlier must still be found at the end.
            value = value.isEmpty() ? token : value + u' ' + token;
            m_typed << qMakePair(plainName(it->value(Name)), token);
        } else if (what == 5) {
            auto it = std::next(device.persons.begin(),
                                m_random.bounded(int(device.persons.size())));
            // Excuses every token logged under this name, on whichever device it was typed. Names
            // are numbered and not reused, so no later person is excused by it.
            m_deletedPersons.insert(plainName(it->value(Name)));
            device.persons.erase(it);
        } else if (what <= 7) {
            // Six weeks for three devices, so that they often write to the same one.
            const int week = 1 + m_random.bounded(6);
            auto it = std::find_if(device.memos.begin(), device.memos.end(), [&](const auto &m) {
                return m.first == week;
            });
            if (it == device.memos.end())
                device.memos.insert(Device::nextRow(device.memos), {week, token});
            else
                it->second += u' ' + token;
            m_typedMemos << qMakePair(week, token);
        } else if (what == 8 && !device.memos.isEmpty()) {
            auto it = std::next(device.memos.begin(), m_random.bounded(int(device.memos.size())));
            // The week stays excused for the rest of the run, even for text typed into it
            // afterwards.
            m_deletedWeeks.insert(it->first);
            device.memos.erase(it);
        } else {
            const int area = m_random.bounded(4);
            device.pad[area] = device.pad[area].isEmpty() ? token : device.pad[area] + u' ' + token;
            m_typedMemos << qMakePair(-1 - area, token);
        }
    }

    void run(int steps)
    {
        // Of ten draws, five edit, three run a full pass and two run a pass stopped after 0 to 5
        // requests.
        for (int step = 0; step < steps; ++step) {
            Device &device = m_devices[m_random.bounded(int(m_devices.size()))];
            const int what = m_random.bounded(10);
            if (what < 5)
                edit(device);
            else if (what < 8)
                pass(device);
            else
                pass(device, m_random.bounded(6));
        }
    }

    // Passes on every device in turn until a whole round moves nothing; false when that does
    // not come.
    bool settle()
    {
        for (int round = 0; round < 8; ++round) {
            bool moved = false;
            // pass() stands on the left of the || so that it runs for each device; the other way
            // round, one that moved would make the rest of the round be skipped.
            for (Device &device : m_devices)
                moved = pass(device) || moved;
            if (!moved)
                return true;
        }
        return false;
    }

    QList<Device> &devices() { return m_devices; }

    // What was typed and should still be there, as "name: token" or "week: token".
    QStringList missing(const Device &device) const
    {
        QStringList lost;
        for (const QPair<QString, QString> &typed : m_typed) {
            const QString &name = typed.first;
            const QString &token = typed.second;
            if (m_deletedPersons.contains(name))
                continue;
            // The token may be in any field of any person with this plain name, so text kept in a
            // conflict copy counts as found. The word boundaries stop t1 from being found inside
            // t12.
            const bool found
                = std::any_of(device.persons.cbegin(),
                              device.persons.cend(),
                              // clang 14 lets no lambda capture a structured binding.
                              [&, &name = name, &token = token](const QStringList &person) {
                                  return plainName(person.value(Name)) == name
                                         && person.join(u'|').contains(QRegularExpression(
                                             QStringLiteral("\\b%1\\b").arg(token)));
                              });
            if (!found)
                lost << name + QStringLiteral(": ") + token;
        }
        for (const auto &[week, token] : m_typedMemos) {
            if (m_deletedWeeks.contains(week))
                continue;
            const QRegularExpression word(QStringLiteral("\\b%1\\b").arg(token));
            bool found = false;
            // Undoes the encoding of the log: -1 is area index 0 and -4 is index 3. Weeks start at
            // 1, so the two cannot be confused.
            if (week < 0)
                found = device.pad[-1 - week].contains(word);
            for (const auto &memo : device.memos)
                found = found || (memo.first == week && memo.second.contains(word));
            if (!found)
                lost << QStringLiteral("%1: ").arg(week) + token;
        }
        return lost;
    }

private:
    static void write(Device &device, const QList<StateWrite> &writes)
    {
        for (const StateWrite &write : writes) {
            if (write.remove)
                device.state[write.collection].remove(write.item.href);
            else
                device.state[write.collection].insert(write.item.href, write.item);
        }
    }

    QRandomGenerator m_random;
    Server m_server;
    QList<Device> m_devices;
    int m_tokens = 0;
    int m_names = 0;
    QList<QPair<QString, QString>> m_typed;
    QList<QPair<int, QString>> m_typedMemos; // a pad area as -1 - its index
    QSet<QString> m_deletedPersons;
    QSet<int> m_deletedWeeks;
};

} // namespace

void TestSyncDevices::devicesSettle_data()
{
    QTest::addColumn<quint32>("seed");
    // One row per seed, so a failure names its seed and that row can be run alone.
    for (quint32 seed = 1; seed <= 40; ++seed)
        QTest::addRow("seed %u", seed) << seed;
}

void TestSyncDevices::devicesSettle()
{
    QFETCH(quint32, seed);
    World world(seed);
    world.run(120);
    // Must come before the comparisons: after run() devices may still hold edits they have not
    // sent.
    QVERIFY(world.settle());

    QList<Device> &devices = world.devices();
    for (const Device &device : devices) {
        QCOMPARE(device.contents(), devices.first().contents());
        QCOMPARE(world.missing(device), QStringList());
        QStringList names;
        for (const QStringList &person : device.persons)
            names << person.value(Name);
        // Full names are compared here, marks included, so an original and its conflict copy count
        // as two different names.
        const qsizetype count = names.size();
        names.removeDuplicates();
        QCOMPARE(names.size(), count);
    }
    // Settled: one more pass on each device sends and writes nothing.
    for (Device &device : devices)
        QVERIFY(!world.pass(device));
}

QTEST_GUILESS_MAIN(TestSyncDevices)
#include "tst_syncdevices.moc"
