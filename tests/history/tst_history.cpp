/*
 * Exercises the history of texts from recording to restoring, each test on a database of its own.
 * Times are passed to most calls as numbers counted from a fixed start, so bursts and ages do not
 * depend on the real clock. Changes arrive directly through History, through a Recorder observing
 * a DataSource, or through keepChanges() and keepAdded(). The versions left are then mostly
 * compared as one string built by shown(). Where a Recorder is used, flush() has to come before
 * the history is read.
 */
#include "data/datasource.h"
#include "data/recordkey.h"
#include "history/history.h"
#include "history/keep.h"
#include "history/recorder.h"
#include "history/restore.h"

#include "../support/fakecontrol.h"
#include "../support/testdatabase.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace morvane;
using history::History;
using history::Kind;
using history::Origin;

namespace {

// Times are in milliseconds, so a step at minute 30 falls at start + 1,800,000.
constexpr qint64 minute = 60 * 1000;
// A fixed start, so that the ages the bounds look at are the test's own.
constexpr qint64 start = 1'800'000'000'000;

// There is no default case, so a compiler that checks enum switches can point out an origin left
// out here. Such an origin would get an empty word and appear as ":text", which fails the
// comparison instead of passing for another origin.
QString originWord(Origin origin)
{
    switch (origin) {
    case Origin::Typed:
        return QStringLiteral("typed");
    case Origin::Server:
        return QStringLiteral("server");
    case Origin::Import:
        return QStringLiteral("import");
    case Origin::Deleted:
        return QStringLiteral("deleted");
    case Origin::Earlier:
        return QStringLiteral("earlier");
    case Origin::Restored:
        return QStringLiteral("restored");
    }
    return {};
}

// A field's versions, oldest first, as "origin:text", the field named where it is not the name.
QString shown(const QList<history::Version> &versions)
{
    // The history lists versions newest first, hence the backward walk. A name gives
    // "typed:Dupont" and a telephone "Tph=typed:0102", joined by bars.
    QStringList words;
    for (auto it = versions.crbegin(); it != versions.crend(); ++it) {
        const QString field = it->field == QLatin1String("Nom_pers") ? QString() : it->field + u'=';
        words << field + originWord(it->origin) + u':' + it->text;
    }
    return words.join(u'|');
}

} // namespace

// QtTest calls init() before each test function, and again before each row of a data-driven one,
// so rows share no history and may run alone or in any order.
class HistoryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void editSequences_data();
    void editSequences();
    void rowKeyOfADeletedRecordServesANewOne();
    void boundsKeepTheNewest_data();
    void boundsKeepTheNewest();
    void fileIsPrivate();
    void followsAMovedFile();
    void unwritableHistoryIsToldOnce();
    void dataSourceTellsStoresAndDeletions();
    void restoreIntoTheField();
    void restoreADeletedPerson();
    void importedPersonComesBackOnceDeleted();
    void commandChangesReachTheirRecord_data();
    void commandChangesReachTheirRecord();
    void restoreAMemoWhoseWeekIsTaken();

private:
    // Filled by init(). Replacing the value destroys the former directory object, which deletes
    // its folder and what the earlier test left in it.
    std::optional<QTemporaryDir> m_data;
};

void HistoryTest::init()
{
    // Each test its own data folder: histories of the files of earlier tests stay out.
    m_data.emplace();
    QVERIFY(m_data->isValid());
    // Must be set before a History or Recorder is used, since the history's folder is looked for
    // under it. The folder itself is not created here, and unwritableHistoryIsToldOnce() relies on
    // that to put a plain file in its place. The accent makes the tests cover paths beyond ASCII.
    qputenv("XDG_DATA_HOME", m_data->filePath(QStringLiteral("données")).toUtf8());
}

void HistoryTest::editSequences_data()
{
    // Steps "MINUTE:WHAT:[FIELD=]TEXT" on one person, WHAT being typed (stored by the window),
    // server (a pass), import, file (written by another program the history never heard of),
    // delete (the window shows TEXT as it deletes); what each leaves, oldest first.
    QTest::addColumn<QString>("steps");
    // The expected versions are in the form shown() gives. The next column tells whether the
    // record, with its versions, must end up marked as deleted.
    QTest::addColumn<QString>("versions");
    QTest::addColumn<bool>("deleted");

    // The texts at minutes 1 and 4 both fall within five minutes of the first, so each replaces
    // the one before it.
    QTest::newRow("a burst keeps its last text") << "0:typed:D|1:typed:Du|4:typed:Dupont"
                                                 << "typed:Dupont" << false;
    // Five minutes count from the start of a burst, not from the last key. Minute 3 replaces the
    // text of minute 0, minute 6 begins a second version, minute 9 replaces that one, and minute
    // 12, six minutes after the second began, starts a third.
    QTest::newRow("typing longer than five minutes keeps one every five")
        << "0:typed:a|3:typed:ab|6:typed:abc|9:typed:abcd|12:typed:abcde"
        << "typed:ab|typed:abcd|typed:abcde" << false;
    // A text that comes back after another one is a version again: duplicates are not merged
    // across the list.
    QTest::newRow("texts apart in time are each kept")
        << "0:typed:Dupont|30:typed:Durand|60:typed:Dupont"
        << "typed:Dupont|typed:Durand|typed:Dupont" << false;
    QTest::newRow("a text the history never saw is kept before it is typed over")
        << "0:file:Ancien|1:typed:Nouveau"
        << "earlier:Ancien|typed:Nouveau" << false;
    // The pass at minute 2 closes the burst although five minutes have not gone by. "ab" is
    // therefore not overwritten, and the typing at minute 3 does not replace the server's text.
    QTest::newRow("a pass keeps the typing and its own text")
        << "0:typed:a|1:typed:ab|2:server:Serveur|3:typed:Serveur bis"
        << "typed:ab|server:Serveur|typed:Serveur bis" << false;
    // The pass brings no new text and adds no version, yet it still ends the burst. Without that,
    // "ab" one minute later would replace "a", the text the server holds.
    QTest::newRow("a pass that brings the typed text ends the burst")
        << "0:typed:a|1:server:a|2:typed:ab"
        << "typed:a|typed:ab" << false;
    QTest::newRow("a pass over a text the history never saw") << "0:file:a|1:server:b"
                                                              << "earlier:a|server:b" << false;
    // The history last saw "a", but the pass replaces "b". That mismatch is what brings in the
    // "earlier" version, ahead of the server's own.
    QTest::newRow("a pass over a change no one told") << "0:typed:a|10:file:b|11:server:c"
                                                      << "typed:a|earlier:b|server:c" << false;
    QTest::newRow("an emptied box is no version") << "0:typed:a|10:typed:|20:typed:b"
                                                  << "typed:a|typed:b" << false;
    QTest::newRow("an import") << "0:import:Dupont"
                               << "import:Dupont" << false;
    // Bursts are counted per field, so the telephone typed in between does not close the one on
    // the name. The merged name keeps the place of its first text, ahead of the telephone,
    // although its last key came later.
    QTest::newRow("fields each keep their own")
        << "0:typed:Dupont|1:typed:Tph=01|2:typed:Tph=0102|3:typed:Dupond"
        << "typed:Dupond|Tph=typed:0102" << false;
    QTest::newRow("a deletion keeps what the box showed") << "0:typed:a|1:delete:ab"
                                                          << "typed:a|deleted:ab" << true;
    QTest::newRow("a deletion of a text already kept adds nothing")
        << "0:typed:Dupont|1:delete:Dupont"
        << "typed:Dupont" << true;
    // The file's text differs from the last version and is kept as "earlier". The box shows that
    // same text, so no "deleted" version follows.
    QTest::newRow("a deletion after a change no one told") << "0:typed:a|10:file:b|11:delete:b"
                                                           << "typed:a|earlier:b" << true;
}

void HistoryTest::editSequences()
{
    QFETCH(QString, steps);
    QFETCH(QString, versions);
    QFETCH(bool, deleted);
    // The local map stands in for the file: nothing is written to the database itself, and the
    // history learns of the file's state just through the old text given with each change.
    const test::TestDatabase database;
    History history;
    QVERIFY2(history.open(database.path(), start), qPrintable(describe(history.problem())));
    QHash<QString, QString> file; // each field's text as Morvane.mdb holds it
    constexpr qint64 row = 7;
    for (const QString &step : steps.split(u'|')) {
        const qint64 at = start + step.section(u':', 0, 0).toLongLong() * minute;
        const QString what = step.section(u':', 1, 1);
        // Takes everything after the second colon, so a text may itself hold colons.
        // "1:typed:Tph=01" gives one minute after start, the word "typed", the field Tph and the
        // text "01".
        QString value = step.section(u':', 2);
        QString field = QStringLiteral("Nom_pers");
        if (value.contains(u'=')) {
            field = value.section(u'=', 0, 0);
            value = value.section(u'=', 1);
        }
        // A field not yet written has an empty old text, which leaves no "earlier" version behind.
        const QList<history::FieldChange> change{{field, file.value(field), value}};
        if (what == QLatin1String("typed"))
            QVERIFY(history.recordTyped(Kind::Person, row, change, false, at));
        else if (what == QLatin1String("server"))
            QVERIFY(history.recordChange(Kind::Person, row, change, Origin::Server, false, at));
        else if (what == QLatin1String("import"))
            QVERIFY(history.recordChange(Kind::Person, row, change, Origin::Import, true, at));
        else if (what == QLatin1String("delete"))
            QVERIFY(history.recordDeletion(Kind::Person, row, change, at));
        else
            QCOMPARE(what, QStringLiteral("file"));
        // A "file" step gets here without having told the history anything, so the next change
        // carries an old text the history never saw. An unknown word has already failed the
        // comparison above.
        file[field] = value;
    }
    QList<history::Version> all = history.allVersions();
    QCOMPARE(shown(all), versions);
    // The mark applies to the whole record, so versions older than the deletion carry it too.
    for (const history::Version &version : std::as_const(all))
        QCOMPARE(version.recordDeleted, deleted);
    // The name is the first of a person's values, and what it must hold is the text the box
    // showed, not the one replaced. The number given with the deleted record is that of its newest
    // version, the one restore() is later called with.
    const QList<history::DeletedRecord> gone = history.deleted();
    QCOMPARE(gone.size(), deleted ? 1 : 0);
    if (deleted) {
        QCOMPARE(gone.first().rowId, row);
        QCOMPARE(gone.first().values.value(0), file.value(QStringLiteral("Nom_pers")));
        QCOMPARE(gone.first().lastVersion, all.first().id);
    }
}

void HistoryTest::rowKeyOfADeletedRecordServesANewOne()
{
    const test::TestDatabase database;
    History history;
    QVERIFY(history.open(database.path(), start));
    QVERIFY(history.recordTyped(Kind::Person, 5, {{"Nom_pers", {}, "Dupont"}}, true, start));
    QVERIFY(history.recordDeletion(Kind::Person, 5, {{"Nom_pers", "Dupont", "Dupont"}}, start));
    // The true argument says the record is new. It is what cuts the versions of the earlier row 5
    // off from this one, where the key alone could not tell them apart.
    QVERIFY(history.recordTyped(Kind::Person, 5, {{"Nom_pers", {}, "Martin"}}, true, start + 1));
    QCOMPARE(shown(history.versions(Kind::Person, 5, QStringLiteral("Nom_pers"))),
             QStringLiteral("typed:Martin"));
    QCOMPARE(history.deleted().size(), 1);
    QCOMPARE(history.deleted().first().label(), QStringLiteral("Dupont"));

    // A row deleted by another program, its key then given to a new one: the new one's versions
    // begin with it, the old one's stay apart among the deleted.
    QVERIFY(history.recordTyped(Kind::Person, 6, {{"Nom_pers", {}, "Durand"}}, true, start));
    // No deletion was ever recorded for row 6. The arrival of a new record under the same key is
    // enough to count the old one, Durand, among the deleted, hence two in the end.
    QVERIFY(history.recordChange(Kind::Person,
                                 6,
                                 {{"Nom_pers", {}, "Leroy"}},
                                 Origin::Server,
                                 true,
                                 start + 2));
    QCOMPARE(shown(history.versions(Kind::Person, 6, QStringLiteral("Nom_pers"))),
             QStringLiteral("server:Leroy"));
    QCOMPARE(history.deleted().size(), 2);
}

void HistoryTest::boundsKeepTheNewest_data()
{
    QTest::addColumn<qint64>("reopenedAfterHours");
    QTest::addColumn<qint64>("maxTextBytes");
    QTest::addColumn<QString>("left");

    // Versions "a" at day 0, "bb" at day 50, "ccc" at day 80.
    QTest::newRow("nothing beyond the bounds") << qint64(81 * 24) << qint64(1000) << "a|bb|ccc";
    // At day 100 the versions are 100, 50 and 20 days old, and just the first is past the bound.
    QTest::newRow("older than 90 days") << qint64(100 * 24) << qint64(1000) << "bb|ccc";
    // The three texts take 1 + 2 + 3 = 6 bytes. Dropping "a" brings them to 5, which is within the
    // bound, so "bb" stays.
    QTest::newRow("beyond the size, oldest first") << qint64(81 * 24) << qint64(5) << "bb|ccc";
    QTest::newRow("beyond the size, even recent") << qint64(81 * 24) << qint64(3) << "ccc";
    // The 6 bytes exceed the bound of 3, but the file is reopened 12 hours after its first
    // opening, too soon for another pruning.
    QTest::newRow("pruned once a day at most") << qint64(12) << qint64(3) << "a|bb|ccc";
}

void HistoryTest::boundsKeepTheNewest()
{
    QFETCH(qint64, reopenedAfterHours);
    QFETCH(qint64, maxTextBytes);
    QFETCH(QString, left);
    constexpr qint64 day = 24 * 60 * minute;
    const test::TestDatabase database;
    {
        // This history lives in its own block so that it is closed before the second one opens the
        // same file with other bounds.
        History history;
        QVERIFY(history.open(database.path(), start));
        QString before;
        for (const auto &[days, value] : {std::pair{0, "a"}, {50, "bb"}, {80, "ccc"}}) {
            QVERIFY(history.recordTyped(Kind::Pad,
                                        1,
                                        {{"mémo1", before, value}},
                                        false,
                                        start + days * day));
            // The next change has to start from the text just kept. Another old text would be
            // taken for one the history never saw, and an "earlier" version would add to the bytes
            // counted.
            before = QString::fromUtf8(value);
        }
    }
    History::Settings settings;
    settings.maxTextBytes = maxTextBytes;
    History reopened(settings);
    // Nothing is recorded after this, so the opening itself has to do the pruning, by the time
    // handed to it.
    QVERIFY(reopened.open(database.path(), start + reopenedAfterHours * 60 * minute));
    QStringList texts;
    for (const history::Version &version : reopened.allVersions())
        texts.prepend(version.text);
    QCOMPARE(texts.join(u'|'), left);
}

void HistoryTest::fileIsPrivate()
{
    const test::TestDatabase database;
    History history;
    QVERIFY(history.open(database.path(), start));
    QVERIFY(history.recordTyped(Kind::Pad, 1, {{"mémo1", {}, "secret"}}, false, start));
    struct stat file
    {};
    struct stat folder
    {};
    QCOMPARE(::stat(QFile::encodeName(History::pathFor(database.path())).constData(), &file), 0);
    QCOMPARE(::stat(QFile::encodeName(History::directory()).constData(), &folder), 0);
    // The mask drops the file type bits and leaves the permissions. With the common umask of 022,
    // a plainly created file would give 0644 and a folder 0755, so these values do not come about
    // by default.
    QCOMPARE(file.st_mode & 0777, 0600u);
    QCOMPARE(folder.st_mode & 0777, 0700u);
    // Makes sure the environment set by init() is obeyed and the tests keep out of the user's own
    // data folder.
    QVERIFY(History::directory().startsWith(m_data->path()));
    // Morvane.mdb keeps its three tables and nothing else.
    QCOMPARE(database
                 .scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = "
                                        "'table'"))
                 .toInt(),
             3);
}

void HistoryTest::followsAMovedFile()
{
    const test::TestDatabase database;
    {
        // The history is closed before the database is renamed, so the second one finds it on disk
        // as a later run of the program would.
        History history;
        QVERIFY(history.open(database.path(), start));
        QVERIFY(history.recordTyped(Kind::Pad, 1, {{"mémo1", {}, "avant"}}, false, start));
    }
    const QString moved = database.dir() + QStringLiteral("/Renommé.mdb");
    QVERIFY(QFile::rename(database.path(), moved));
    History history;
    QVERIFY(history.open(moved, start + minute));
    QCOMPARE(shown(history.versions(Kind::Pad, 1, QStringLiteral("mémo1"))),
             QStringLiteral("mémo1=typed:avant"));
    // The history has been taken over, not copied: a file left under the old name could later be
    // mistaken for that of another database put there.
    QVERIFY(!QFileInfo::exists(History::pathFor(database.path())));
}

void HistoryTest::unwritableHistoryIsToldOnce()
{
    const test::TestDatabase database;
    // A plain file where the history's folder should be: nothing can be made under it, as on a
    // read-only or full disk, whoever runs the test.
    QFile blocker(m_data->filePath(QStringLiteral("données")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The spy is connected before the first store, so a failure told early is counted too.
    history::Recorder recorder(database.path());
    QSignalSpy told(&recorder, &history::Recorder::unwritable);
    for (int i = 0; i < 3; ++i)
        recorder.stored(QStringLiteral("Tableau_Mémo"),
                        1,
                        {{"mémo1", {}, QString::number(i)}},
                        false);
    recorder.flush();
    // The signal may come through the event loop, so the test waits for it. Once the first is in,
    // events are processed again to let a second one show itself before the count is checked.
    QTRY_COMPARE(told.size(), 1);
    QVERIFY(told.first().first().toString().contains(QStringLiteral("sans leurs versions")));
    QCoreApplication::processEvents();
    QCOMPARE(told.size(), 1);
}

void HistoryTest::dataSourceTellsStoresAndDeletions()
{
    const test::TestDatabase database;
    database.exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Dupont', '01')"));
    history::Recorder recorder(database.path());
    data::DataSource source({QStringLiteral("Data3"),
                             QStringLiteral("Morvane.mdb"),
                             QStringLiteral("select * from personne order by nom_pers")});
    test::FakeControl name(&source);
    test::FakeControl telephone(&source);
    source.bind(&name, QStringLiteral("Nom_pers"));
    // The case differs from the field's name in the history, and the versions below must still
    // come out under "Tph".
    source.bind(&telephone, QStringLiteral("TPH"));
    // The observer is in place before the source opens, so the first store is already told to it.
    source.setObserver(&recorder);
    QVERIFY(source.open(QDir(database.dir())).ok());
    name.type(QStringLiteral("Durand"));
    source.storeInPlace();
    // Typed but not stored when the record is deleted. The file still holds "01" and the box "02
    // 03", so both are kept, as "earlier" and as "deleted". The name, stored just before, adds
    // nothing.
    telephone.type(QStringLiteral("02 03"));
    source.deleteCurrent();
    recorder.flush();
    History history;
    QVERIFY(history.open(database.path(), start));
    QCOMPARE(shown(history.allVersions()),
             QStringLiteral("earlier:Dupont|typed:Durand|Tph=earlier:01|Tph=deleted:02 03"));
    QCOMPARE(history.deleted().size(), 1);
    // The values follow the order of the person's fields. The last three were never filled in and
    // come back empty.
    QCOMPARE(history.deleted().first().values,
             QStringList({"Durand", "02 03", QString(), QString(), QString()}));

    // A weekly memo without a text, as the book purges at each start, leaves nothing to keep.
    database.exec(QStringLiteral("INSERT INTO mémo (Semaine) VALUES (12)"));
    data::DataSource memos({QStringLiteral("Data2"),
                            QStringLiteral("Morvane"),
                            QStringLiteral("select * from mémo order by semaine")});
    test::FakeControl week(&memos);
    test::FakeControl memo(&memos);
    memos.bind(&week, QStringLiteral("Semaine"));
    memos.bind(&memo, QStringLiteral("Commentaire"));
    memos.setObserver(&recorder);
    QVERIFY(memos.open(QDir(database.dir())).ok());
    memos.deleteCurrent();
    recorder.flush();
    QCOMPARE(history.deleted().size(), 1);
}

void HistoryTest::restoreIntoTheField()
{
    const test::TestDatabase database;
    // Written behind the history's back. The doubled quote is SQL's way to put one apostrophe in a
    // text.
    database.exec(QStringLiteral("UPDATE \"Tableau_Mémo\" SET \"Mémo2\" = 'aujourd''hui'"));
    History history;
    QVERIFY(history.open(database.path(), start));
    QVERIFY(history.recordTyped(Kind::Pad, 1, {{"Mémo2", {}, "hier"}}, false, start));
    const qint64 yesterday = history.allVersions().first().id;
    // The text about to be replaced is unknown to the history, so it is kept as "earlier" before
    // the old one is written. A restore can thus be undone by restoring that version in turn.
    const history::Restored restored
        = history::restore(history, database.path(), yesterday, start + 10 * minute);
    QCOMPARE(restored.status, history::Restored::Status::Done);
    // The record still exists, so one field is written and no record is put back.
    QVERIFY(!restored.recordBack);
    QCOMPARE(database.scalar(QStringLiteral("SELECT \"Mémo2\" FROM \"Tableau_Mémo\"")).toString(),
             QStringLiteral("hier"));
    QCOMPARE(shown(history.versions(Kind::Pad, 1, QStringLiteral("Mémo2"))),
             QStringLiteral("Mémo2=typed:hier|Mémo2=earlier:aujourd'hui|Mémo2=restored:hier"));
    QCOMPARE(history::restore(history, database.path(), 999, start).status,
             history::Restored::Status::UnknownNumber);
}

void HistoryTest::restoreADeletedPerson()
{
    const test::TestDatabase database;
    database.exec(QStringLiteral("INSERT INTO personne (rowid, Nom_pers) VALUES (3, 'Autre')"));
    History history;
    QVERIFY(history.open(database.path(), start));
    const QList<history::FieldChange> fields{{"Nom_pers", {}, "Dupont"},
                                             {"Tph", {}, "01"},
                                             {"E_mail", {}, "d@exemple.fr"},
                                             {"Fax", {}, "02"},
                                             {"Portable", {}, "06"}};
    // The person was row 9, the last of the file, then deleted: SQLite would give 9 again.
    QVERIFY(history.recordChange(Kind::Person, 9, fields, Origin::Import, true, start));
    QVERIFY(history.recordTyped(Kind::Person, 9, {{"Tph", "01", "01 23"}}, false, start + minute));
    // No texts are given with the deletion, so the person has to be rebuilt from the versions
    // already kept: four fields from the import and the telephone as typed a minute later.
    QVERIFY(history.recordDeletion(Kind::Person, 9, {}, start + 2 * minute));
    const history::DeletedRecord gone = history.deleted().first();
    const history::Restored restored
        = history::restore(history, database.path(), gone.lastVersion, start + 3 * minute);
    QCOMPARE(restored.status, history::Restored::Status::Done);
    QVERIFY(restored.recordBack);
    // The highest key in the file is 3, yet the person gets 10, one past the highest the history
    // knows. Its versions thus cannot mix with those kept under 9.
    QCOMPARE(restored.rowId, 10);
    const QList<QVariantList> rows = database.rows(
        QStringLiteral("SELECT rowid, Nom_pers, Tph, E_mail, Fax, Portable FROM personne WHERE "
                       "rowid <> 3"));
    QCOMPARE(rows, QList<QVariantList>({{10, "Dupont", "01 23", "d@exemple.fr", "02", "06"}}));
    QVERIFY(history.deleted().isEmpty());
    QCOMPARE(shown(history.versions(Kind::Person, 10, QStringLiteral("Tph"))),
             QStringLiteral("Tph=restored:01 23"));
    QVERIFY(describe(restored, gone.lastVersion, database.path()).contains(u"rétablie"));
}

// An import adds persons without keeping their texts, none being replaced: the deletion keeps
// them, and the person comes back whole. A record the history still counted as live under the
// added person's key (deleted by another program) is not taken for the new person's.
void HistoryTest::commandChangesReachTheirRecord_data()
{
    using data::RecordKind;
    using Op = history::KeyedChange::Op;
    QTest::addColumn<int>("op");
    // The kind decides how the two lists below are read: five texts for a person, the week and the
    // text for a weekly memo, the area's number and its text for the pad.
    QTest::addColumn<int>("kind"); // data::RecordKind
    QTest::addColumn<qint64>("number");
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QStringList>("kept"); // "kind row field=origin:text", oldest first

    // The telephone did not change, but the history had never seen this record and keeps its text
    // as well. The three empty fields leave no version.
    QTest::newRow("a person's name")
        << int(Op::Update) << int(RecordKind::Person) << qint64(3)
        << QStringList{"Ana", "01", "", "", ""} << QStringList{"Anaïs", "01", "", "", ""}
        << QStringList{"3 3 Nom_pers=earlier:Ana",
                       "3 3 Nom_pers=server:Anaïs",
                       "3 3 Tph=earlier:01"};
    QTest::newRow("a weekly memo's text")
        << int(Op::Update) << int(RecordKind::WeeklyMemo) << qint64(4) << QStringList{"12", "lundi"}
        << QStringList{"12", "mardi"}
        << QStringList{"2 4 Semaine=earlier:12",
                       "2 4 Commentaire=earlier:lundi",
                       "2 4 Commentaire=server:mardi"};
    // The area's number is not kept as a text: 2 chooses the field Mémo2, and the row is that of
    // the pad, 9.
    QTest::newRow("an area of the pad, in the pad's record")
        << int(Op::Update) << int(RecordKind::PadArea) << qint64(2) << QStringList{"2", "a"}
        << QStringList{"2", "b"} << QStringList{"1 9 Mémo2=earlier:a", "1 9 Mémo2=server:b"};
    // The texts lost are kept as "earlier" because the history did not hold them. No "deleted"
    // version repeats them.
    QTest::newRow("a weekly memo deleted")
        << int(Op::Delete) << int(RecordKind::WeeklyMemo) << qint64(4) << QStringList{"12", "lundi"}
        << QStringList() << QStringList{"2 4 Semaine=earlier:12", "2 4 Commentaire=earlier:lundi"};
    // A number matching no field must leave nothing behind, and keepChanges() must still report
    // success.
    QTest::newRow("an area the pad has not")
        << int(Op::Update) << int(RecordKind::PadArea) << qint64(5) << QStringList{"5", "a"}
        << QStringList{"5", "b"} << QStringList();
}

// What a command's writes bring goes to the record its key names: a person, a weekly memo, or
// the field of an area in the memo pad's one record.
void HistoryTest::commandChangesReachTheirRecord()
{
    QFETCH(int, op);
    QFETCH(int, kind);
    QFETCH(qint64, number);
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QFETCH(QStringList, kept);
    const test::TestDatabase database;
    constexpr qint64 padRow = 9;
    QVERIFY(history::keepChanges(database.path(),
                                 padRow,
                                 {{history::KeyedChange::Op(op),
                                   data::RecordKey{data::RecordKind(kind), number},
                                   before,
                                   after}},
                                 Origin::Server));
    History history;
    QVERIFY(history.open(database.path(), start));
    QStringList found;
    const QList<history::Version> versions = history.allVersions();
    for (auto it = versions.crbegin(); it != versions.crend(); ++it)
        found << QStringLiteral("%1 %2 %3=%4:%5")
                     .arg(int(it->kind))
                     .arg(it->rowId)
                     .arg(it->field, originWord(it->origin), it->text);
    QCOMPARE(found, kept);
}

void HistoryTest::importedPersonComesBackOnceDeleted()
{
    const test::TestDatabase database;
    History history;
    QVERIFY(history.open(database.path(), start));
    QVERIFY(history.recordTyped(Kind::Person, 7, {{"Nom_pers", {}, "Ancien"}}, true, start));
    const QStringList fields{"Dupont", "01", "d@exemple.fr", "02", "06"};
    // The join supplies the quotes between the texts and the pattern those at both ends, giving
    // 'Dupont', '01' and so on. This holds as long as no text contains an apostrophe.
    database.exec(QStringLiteral("INSERT INTO personne (rowid, Nom_pers, Tph, E_mail, Fax, "
                                 "Portable) VALUES (7, '%1')")
                      .arg(fields.join(QStringLiteral("', '"))));
    QVERIFY(history::keepAdded(database.path(), Kind::Person, {7}));
    // The added person has no version yet, since an import's texts are not kept. Ancien, counted
    // as live under key 7 until now, has moved to the deleted records.
    QCOMPARE(shown(history.versions(Kind::Person, 7, QStringLiteral("Nom_pers"))), QString());
    QCOMPARE(history.deleted().size(), 1);
    QCOMPARE(history.deleted().first().label(), QStringLiteral("Ancien"));

    // Deleted from the window, which tells the file's texts and the boxes'.
    QList<history::FieldChange> shownAtDeletion;
    // Old and new text are the same, as the boxes show what the file holds. The history has none
    // of the five, so the deletion is what keeps them.
    for (qsizetype i = 0; i < fields.size(); ++i)
        shownAtDeletion << history::FieldChange{history::fieldsOf(Kind::Person).at(i),
                                                fields.at(i),
                                                fields.at(i)};
    QVERIFY(history.recordDeletion(Kind::Person, 7, shownAtDeletion, start + minute));
    // recordDeletion() writes to the history alone, so the row is removed from the file by hand
    // before the restore.
    database.exec(QStringLiteral("DELETE FROM personne WHERE rowid = 7"));
    const QList<history::DeletedRecord> gone = history.deleted();
    // Two deleted records share key 7 at this point, Ancien and Dupont, so the one wanted is
    // picked by its label.
    const auto dupont = std::find_if(gone.cbegin(), gone.cend(), [](const auto &record) {
        return record.label() == QLatin1String("Dupont");
    });
    QVERIFY(dupont != gone.cend());
    const history::Restored restored
        = history::restore(history, database.path(), dupont->lastVersion, start + 2 * minute);
    QCOMPARE(restored.status, history::Restored::Status::Done);
    const QList<QVariantList> rows = database.rows(
        QStringLiteral("SELECT Nom_pers, Tph, E_mail, Fax, Portable FROM personne"));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first(), QVariantList(fields.cbegin(), fields.cend()));
}

void HistoryTest::restoreAMemoWhoseWeekIsTaken()
{
    const test::TestDatabase database;
    History history;
    QVERIFY(history.open(database.path(), start));
    QVERIFY(history.recordTyped(Kind::Weekly,
                                2,
                                {{"Semaine", {}, "12"}, {"Commentaire", {}, "réunion"}},
                                true,
                                start));
    QVERIFY(history.recordDeletion(Kind::Weekly, 2, {}, start + 1));
    const qint64 number = history.deleted().first().lastVersion;
    database.exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (12, 'autre')"));
    // Another memo holds week 12 in the file, so the restore is refused and names the week. The
    // refusal uses nothing up: the same number works once the week is free.
    const history::Restored refused = history::restore(history, database.path(), number, start + 2);
    QCOMPARE(refused.status, history::Restored::Status::WeekTaken);
    QCOMPARE(refused.week, QStringLiteral("12"));
    database.exec(QStringLiteral("DELETE FROM mémo"));
    QCOMPARE(history::restore(history, database.path(), number, start + 3).status,
             history::Restored::Status::Done);
    QCOMPARE(database.rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo")),
             QList<QVariantList>({{12, "réunion"}}));
}

// Runs under a core application without a display, which still gives the recorder's signals an
// event loop.
QTEST_GUILESS_MAIN(HistoryTest)
#include "tst_history.moc"
