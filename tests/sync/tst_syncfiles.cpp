/*
 * Checks that a write to the database either goes through whole or leaves nothing behind, and that
 * each refusal tested is reported in French with its cause. The LocalFile tests open and read a
 * temporary database, alter it or its folder behind the open file, then apply a list of changes;
 * reading first matters, as the trouble has to arise between the read and the write. The SyncState
 * tests put an obstacle where the state file belongs, or a trigger inside it. Expected causes come
 * from fileFailureCause(), so the tests follow its wording.
 */
#include "data/filefailure.h"
#include "sync/localfile.h"
#include "sync/syncstate.h"
#include "tests/support/immutable.h"
#include "tests/support/testdatabase.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

using namespace morvane::sync;
using morvane::data::FileFailure;
using morvane::test::TestDatabase;

// Lets QFETCH and addColumn carry these types, which travel through the data table as QVariant.
Q_DECLARE_METATYPE(morvane::sync::ItemContent)
Q_DECLARE_METATYPE(morvane::data::FileFailure)

// The files the sync writes, driven without a server: what reaches Morvane.mdb, and what the
// user reads when a file refuses.
class TestSyncFiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void applyFailureNamesFileAndCause_data();
    void applyFailureNamesFileAndCause();
    void applyInImmutableFolderNamesIt();
    void padAreaWithoutRecord_data();
    void padAreaWithoutRecord();
    void stateRefusedInFrench_data();
    void stateRefusedInFrench();
    void stateWriteRefusedInFrench();

private:
    QTemporaryDir m_stateHome; // the sync's state files, away from the user's
};

namespace {

// The key stays empty, since the record does not exist yet; apply() reports the one it got in
// resultKey.
LocalChange insertion(ItemContent content)
{
    LocalChange change;
    change.op = LocalChange::Op::Insert;
    change.content = std::move(content);
    return change;
}

// Leaves expectedHash unset: a caller that has read the record must fill it in from there.
LocalChange update(const QString &key, ItemContent content)
{
    LocalChange change;
    change.op = LocalChange::Op::Update;
    change.key = key;
    change.content = std::move(content);
    return change;
}

// Puts a path in the absolute, native form in which the messages quote it.
QString nativePath(const QString &path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

// No text of SQLite's or Qt's own, which speak English.
bool speaksEnglish(const QString &message)
{
    // The comparison respects case, hence both spellings of "unable". "refused by" is the text of
    // the trigger that stateWriteRefusedInFrench installs.
    for (const char *word : {"unable", "Unable", "not a database", "no such", "refused by"}) {
        if (message.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

} // namespace

void TestSyncFiles::initTestCase()
{
    QVERIFY(m_stateHome.isValid());
    // Set before any test asks SyncState for a path, so that no test touches the user's own state.
    qputenv("XDG_STATE_HOME", QFile::encodeName(m_stateHome.path()));
}

void TestSyncFiles::applyFailureNamesFileAndCause_data()
{
    // The statements in breaking run after the read. failingKey is the record whose update must
    // fail, and resultCode selects the cause expected in the message: 1 for a missing table, 19
    // for a broken unique index.
    QTest::addColumn<QStringList>("breaking");
    QTest::addColumn<QString>("failingKey");
    QTest::addColumn<ItemContent>("content");
    QTest::addColumn<int>("resultCode");

    const ItemContent person{ItemKind::Person, {"Anne Martin", "01 02", "", "", ""}};
    const ItemContent memo{ItemKind::WeeklyMemo, {"12", "Réunion"}};
    const ItemContent area{ItemKind::PadArea, {"2", "Pain"}};
    // A table dropped under the open file: the read of the record before its write fails.
    QTest::newRow("person read") << QStringList{R"(DROP TABLE personne)"} << "p:1" << person << 1;
    QTest::newRow("memo read") << QStringList{R"(DROP TABLE "mémo")"} << "w:1" << memo << 1;
    QTest::newRow("pad read") << QStringList{R"(DROP TABLE "Tableau_Mémo")"} << "pad:2" << area
                              << 1;
    // The read passes, the write is refused by the file's own rule: the name it would take
    // is another's, and names are unique here.
    QTest::newRow("write refused")
        << QStringList{R"(INSERT INTO personne (Nom_pers) VALUES ('Anne Martin'))",
                       R"(CREATE UNIQUE INDEX refuse ON personne (Nom_pers))"}
        << "p:1" << person << 19;
}

void TestSyncFiles::applyFailureNamesFileAndCause()
{
    QFETCH(QStringList, breaking);
    QFETCH(QString, failingKey);
    QFETCH(ItemContent, content);
    QFETCH(int, resultCode);

    TestDatabase db;
    db.exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES ('Anne')"));
    db.exec(QStringLiteral("INSERT INTO \"mémo\" (Semaine, Commentaire) VALUES (3, 'Vu')"));
    LocalFile file;
    QString error;
    QVERIFY2(file.open(db.path(), &error), qPrintable(error));
    QList<LocalItem> persons, memos;
    QVERIFY2(file.read(&persons, &memos, &error), qPrintable(error));
    // These go through the test's own connection while LocalFile keeps its own open, as another
    // program would do it.
    for (const QString &statement : std::as_const(breaking))
        db.exec(statement);

    // A change that passes comes first: the failure must take it back too.
    const ItemContent earlier = content.kind == ItemKind::WeeklyMemo
                                    ? ItemContent{ItemKind::Person, {"Bruno", "", "", "", ""}}
                                    : ItemContent{ItemKind::WeeklyMemo, {"40", "Vacances"}};
    // The insertion goes to another table than the failing update: a person before a memo, a memo
    // before anything else. The damage therefore cannot stop it, and the failure comes second.
    QList<LocalChange> changes{insertion(earlier), update(failingKey, content)};
    // The update carries the hash of the record as it was read. Pad areas are read into memos, so
    // the two lists together cover the three kinds.
    for (const LocalItem &item : persons + memos) {
        if (item.key == failingKey)
            changes[1].expectedHash = item.content.hash();
    }
    QVERIFY(!file.apply(&changes, &error));

    const QString cause = morvane::data::fileFailureCause(morvane::data::FileFailure::Other,
                                                          resultCode);
    QVERIFY2(error.contains(QStringLiteral("« %1 »").arg(nativePath(db.path()))), qPrintable(error));
    QVERIFY2(error.contains(cause), qPrintable(error));
    QVERIFY2(!speaksEnglish(error), qPrintable(error));
    // The insertion had passed when the update failed. Its flag must not say so, or the caller
    // would take a change that was undone for one that is in the file.
    QVERIFY(!changes.at(0).applied);
    const QString earlierCount = content.kind == ItemKind::WeeklyMemo
                                     ? QStringLiteral("SELECT count(*) FROM personne")
                                     : QStringLiteral("SELECT count(*) FROM \"mémo\"");
    // The one row left is the one inserted at the start, Anne or the memo of week 3; two would
    // mean that the earlier insertion survived the failure.
    QCOMPARE(db.scalar(earlierCount).toInt(), 1);
}

// A folder made immutable keeps SQLite from making its journal beside the file, which it words
// as a file it cannot open: the user must hear what refuses, not that the file is gone, and
// the change waits for the next pass.
void TestSyncFiles::applyInImmutableFolderNamesIt()
{
    TestDatabase db;
    LocalFile file;
    QString error;
    QVERIFY2(file.open(db.path(), &error), qPrintable(error));
    QList<LocalItem> persons, memos;
    // Done while the folder can still be written to, so that the refusal can come from apply()
    // alone.
    QVERIFY2(file.read(&persons, &memos, &error), qPrintable(error));
    if (!morvane::test::setImmutable(db.dir(), true))
        QSKIP("the immutable attribute needs root and a file system that has it");
    // Covers the ways out through a failed check. Declared after db, it runs before db is
    // destroyed, so the temporary folder can be deleted.
    const auto thaw = qScopeGuard([&db] { morvane::test::setImmutable(db.dir(), false); });

    QList<LocalChange> changes{insertion({ItemKind::Person, {"Anne Martin", "01 02", "", "", ""}})};
    QVERIFY(!file.apply(&changes, &error));
    // Both the cause and the advice for a read-only place must be there, and the wording for a
    // missing file must not.
    QVERIFY2(error.contains(morvane::data::fileFailureCause(FileFailure::ReadOnly))
                 && error.contains(morvane::data::fileFailureAdvice(FileFailure::ReadOnly))
                 && !error.contains(QStringLiteral("n'existe pas")),
             qPrintable(error));
    QVERIFY(!changes.at(0).applied);

    QVERIFY(morvane::test::setImmutable(db.dir(), false));
    // The same list is applied again as it stands: a failed apply() must leave it fit for a retry.
    QVERIFY2(file.apply(&changes, &error), qPrintable(error));
    QCOMPARE(db.scalar(QStringLiteral("SELECT count(*) FROM personne")).toInt(), 1);
}

void TestSyncFiles::padAreaWithoutRecord_data()
{
    QTest::addColumn<bool>("storedSince");
    QTest::addColumn<QList<int>>("areas");

    // The pad's table emptied by another program: the window would begin a record there.
    QTest::newRow("one area") << false << QList<int>{2};
    // Two insertions must end up in one record, as each area is a column and not a row.
    QTest::newRow("two areas, one record") << false << QList<int>{1, 3};
    // The window opened and closed between the sync's read and its write, storing the record
    // it had begun: that record receives the area, no second one is made.
    QTest::newRow("record stored since the read") << true << QList<int>{4};
}

void TestSyncFiles::padAreaWithoutRecord()
{
    QFETCH(bool, storedSince);
    QFETCH(QList<int>, areas);

    TestDatabase db;
    // Removes the pad's record, so the read below finds no area at all.
    db.exec(QStringLiteral("DELETE FROM \"Tableau_Mémo\""));
    LocalFile file;
    QString error;
    QVERIFY2(file.open(db.path(), &error), qPrintable(error));
    QList<LocalItem> persons, memos;
    QVERIFY2(file.read(&persons, &memos, &error), qPrintable(error));
    QVERIFY(memos.isEmpty());
    // Inserted after the read, so LocalFile can learn of this record only when it writes.
    if (storedSince)
        db.exec(QStringLiteral("INSERT INTO \"Tableau_Mémo\" (\"mémo1\") VALUES ('Déjà là')"));

    QList<LocalChange> changes;
    for (int area : std::as_const(areas)) {
        changes << insertion(
            {ItemKind::PadArea, {QString::number(area), QStringLiteral("Texte %1").arg(area)}});
    }
    QVERIFY2(file.apply(&changes, &error), qPrintable(error));
    for (int i = 0; i < areas.size(); ++i) {
        QVERIFY(changes.at(i).applied);
        // The key names the area and not a record: area 3 gives pad:3.
        QCOMPARE(changes.at(i).resultKey, QStringLiteral("pad:%1").arg(areas.at(i)));
    }

    const QList<QVariantList> rows = db.rows(
        QStringLiteral("SELECT \"mémo1\", \"Mémo2\", \"Mémo3\", \"Mémo4\" FROM \"Tableau_Mémo\""));
    // No condition limits the query, so a second record made by mistake would be counted here.
    QCOMPARE(rows.size(), 1);
    // Area n is column n - 1. For a record stored since the read, with area 4 inserted, the
    // columns read "Déjà là", empty, empty, "Texte 4": the text already there is kept. An empty
    // column may be null, which compares equal to the empty expected string.
    for (int area = 1; area <= 4; ++area) {
        QString expected;
        if (areas.contains(area))
            expected = QStringLiteral("Texte %1").arg(area);
        else if (storedSince && area == 1)
            expected = QStringLiteral("Déjà là");
        QCOMPARE(rows.first().at(area - 1).toString(), expected);
    }

    // Read again, the areas are the file's memo pad.
    LocalFile again;
    QVERIFY2(again.open(db.path(), &error), qPrintable(error));
    // Emptied first, so that the count below is about this read alone.
    persons.clear();
    memos.clear();
    QVERIFY2(again.read(&persons, &memos, &error), qPrintable(error));
    // Areas 1 and 3 give 2 items; area 4 beside the stored area 1 also gives 1 + 1 = 2.
    QCOMPARE(memos.size(), areas.size() + (storedSince ? 1 : 0));
}

void TestSyncFiles::stateRefusedInFrench_data()
{
    QTest::addColumn<bool>("folder");
    QTest::addColumn<FileFailure>("failure");

    QTest::newRow("folder in its place") << true << FileFailure::NotAFile;
    QTest::newRow("not a database") << false << FileFailure::NotDatabase;
}

void TestSyncFiles::stateRefusedInFrench()
{
    QFETCH(bool, folder);
    QFETCH(FileFailure, failure);

    TestDatabase db;
    const QString path = SyncState::pathFor(db.path());
    // SyncState has not been opened yet, so the folder that should hold its file may not exist.
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    if (folder) {
        QVERIFY(QDir().mkdir(path));
    } else {
        // Local to this block, so the text is flushed and the file closed before SyncState opens
        // it.
        QFile text(path);
        QVERIFY(text.open(QIODevice::WriteOnly));
        // Each line is 37 bytes in UTF-8, so this makes 3700: far more than the 100-byte header of
        // an SQLite database, and the refusal is due to the content, not to a short file.
        for (int i = 0; i < 100; ++i)
            text.write(QStringLiteral("Des notes, pas une base de données.\n").toUtf8());
    }

    SyncState state;
    QString error;
    QVERIFY(!state.open(db.path(), &error));
    QVERIFY2(error.contains(QStringLiteral("« %1 »").arg(nativePath(path))), qPrintable(error));
    QVERIFY2(error.contains(morvane::data::fileFailureCause(failure)), qPrintable(error));
    QVERIFY2(!speaksEnglish(error), qPrintable(error));
    // What stood there is left as it was.
    QCOMPARE(QFileInfo(path).isDir(), folder);
    // A log file here would mean that SQLite had begun to work on something that is not its own.
    QVERIFY(!QFileInfo::exists(path + QStringLiteral("-wal")));
}

void TestSyncFiles::stateWriteRefusedInFrench()
{
    TestDatabase db;
    SyncState state;
    QString error;
    // Creates the state file with its tables; the trigger below needs the item table to exist.
    QVERIFY2(state.open(db.path(), &error), qPrintable(error));
    const QString path = SyncState::pathFor(db.path());
    {
        // The block ends the life of this handle before removeDatabase(), which must not find the
        // connection still in use.
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"),
                                                       QStringLiteral("other"));
        other.setDatabaseName(path);
        QVERIFY(other.open());
        // RAISE(ABORT) makes SQLite refuse the insertion as a constraint failure, which is the 19
        // expected below. Its English text is there to be caught if it leaks into the message.
        QVERIFY(QSqlQuery(other).exec(
            QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON item BEGIN "
                           "SELECT RAISE(ABORT, 'refused by trigger'); END")));
        other.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("other"));

    // Opening succeeded and the table is intact, so the refusal can come only from the insertion
    // itself.
    QVERIFY(!state.put(QStringLiteral("contacts"), {QStringLiteral("/a.vcf"), {}, {}, {}, {}, {}}));
    const QString message = state.lastError();
    QVERIFY2(message.contains(QStringLiteral("« %1 »").arg(nativePath(path))), qPrintable(message));
    QVERIFY2(message.contains(morvane::data::fileFailureCause(FileFailure::Other, 19)),
             qPrintable(message));
    QVERIFY2(!speaksEnglish(message), qPrintable(message));
}

// As these tests show no window, a QCoreApplication is enough and they run without a display.
QTEST_GUILESS_MAIN(TestSyncFiles)
#include "tst_syncfiles.moc"
