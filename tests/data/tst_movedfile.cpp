/*
 * Checks that a companion database is found again once the file it belongs to has moved. One
 * table-driven test compares identity strings directly through data::sameFile(). The other builds
 * a real file and two companions in a temporary folder, moves, copies or links the file, then asks
 * data::movedCompanion() for the companion matching the file at its new place. The identity has to
 * be read before the file leaves its old place, since it is looked up by path.
 */
#include "data/movedfile.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace morvane;

namespace {

// A companion file naming `database` and `identity`, as the sync's state and the history keep.
bool writeCompanion(const QString &path, const QString &database, const QString &identity)
{
    // The result outlives the inner block on purpose: the connection and its query must be
    // destroyed before removeDatabase(), which otherwise warns that the connection is still in
    // use. Removing it also frees the name "companion" for the next call, as a test row calls this
    // twice.
    bool written = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "companion");
        db.setDatabaseName(path);
        QSqlQuery query(db);
        written = db.open()
                  && query.exec(QStringLiteral("CREATE TABLE meta (key TEXT PRIMARY KEY, value "
                                               "TEXT)"))
                  && query.prepare(QStringLiteral("INSERT INTO meta VALUES ('database', ?), "
                                                  "('inode', ?)"));
        // The bound values fill the placeholders in order, so the database path lands under the
        // key 'database' and the identity under 'inode'.
        query.addBindValue(database);
        query.addBindValue(identity);
        written = written && query.exec();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("companion"));
    return written;
}

bool touch(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
}

} // namespace

// The companion files of a Morvane.mdb (the sync's state, the history) found again once it
// moved, by what names the file on its disk.
class TestMovedFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sameFile_data();
    void sameFile();
    void companionFollowsTheFile_data();
    void companionFollowsTheFile();
};

void TestMovedFile::sameFile_data()
{
    QTest::addColumn<QString>("kept");
    QTest::addColumn<QString>("now");
    QTest::addColumn<bool>("same");

    QTest::newRow("the same, birth time and all") << "64769:131:1700000000.5"
                                                  << "64769:131:1700000000.5" << true;
    QTest::newRow("kept without a birth time") << "64769:131"
                                               << "64769:131:1700000000.5" << true;
    // Disk and inode agree here, and the third part alone tells the files apart. A missing third
    // part, as in the row above, is no contradiction, but a different one is.
    QTest::newRow("a new file given a deleted one's inode") << "64769:131:1600000000.1"
                                                            << "64769:131:1700000000.5" << false;
    QTest::newRow("another inode") << "64769:132"
                                   << "64769:131:1700000000.5" << false;
    QTest::newRow("another disk") << "64770:131"
                                  << "64769:131" << false;
    QTest::newRow("nothing kept") << ""
                                  << "64769:131" << false;
    QTest::newRow("a file that cannot be looked at") << "64769:131"
                                                     << "" << false;
}

void TestMovedFile::sameFile()
{
    QFETCH(QString, kept);
    QFETCH(QString, now);
    QFETCH(bool, same);
    QCOMPARE(data::sameFile(kept, now), same);
}

void TestMovedFile::companionFollowsTheFile_data()
{
    QTest::addColumn<QString>("how"); // the file went to its new place: moved, copied, linked
    QTest::addColumn<bool>("withBirthTime"); // the companion kept the identity as it is now
    QTest::addColumn<bool>("found");

    QTest::newRow("moved") << "moved" << true << true;
    QTest::newRow("moved, named by an older version") << "moved" << false << true;
    QTest::newRow("copied: another file") << "copied" << true << false;
    QTest::newRow("linked: the old place still holds it") << "linked" << true << false;
}

void TestMovedFile::companionFollowsTheFile()
{
    QFETCH(QString, how);
    QFETCH(bool, withBirthTime);
    QFETCH(bool, found);
    QTemporaryDir dir;
    const QString oldPlace = dir.filePath(QStringLiteral("old.mdb"));
    const QString newPlace = dir.filePath(QStringLiteral("new.mdb"));
    QVERIFY(touch(oldPlace));
    const QString identity = data::fileIdentity(oldPlace);
    QVERIFY(!identity.isEmpty());
    // A rename within one folder keeps the inode, a copy gets an inode of its own, and a hard link
    // shares the inode while the old name stays. The linked row therefore matches by identity and
    // must be turned down because the old place still exists.
    if (how == QLatin1String("moved"))
        QVERIFY(QFile::rename(oldPlace, newPlace));
    else if (how == QLatin1String("copied"))
        QVERIFY(QFile::copy(oldPlace, newPlace));
    else
        QCOMPARE(::link(QFile::encodeName(oldPlace).constData(),
                        QFile::encodeName(newPlace).constData()),
                 0);
    const QString companions = dir.filePath(QStringLiteral("companions"));
    QVERIFY(QDir().mkpath(companions));
    const QString companion = companions + QStringLiteral("/c-old.sqlite");
    // Without the birth time just the first two parts are written: "64769:131:1700000000.5" would
    // become "64769:131".
    QVERIFY(writeCompanion(companion,
                           oldPlace,
                           withBirthTime ? identity : identity.section(QLatin1Char(':'), 0, 1)));
    // Another file's companion beside it is never taken.
    QVERIFY(writeCompanion(companions + QStringLiteral("/c-other.sqlite"),
                           dir.filePath(QStringLiteral("other.mdb")),
                           QStringLiteral("1:2")));

    // The first argument is where the new place's companion would be, and no such file exists yet.
    // An empty string is the answer when no companion may be taken over.
    QCOMPARE(data::movedCompanion(companions + QStringLiteral("/c-new.sqlite"),
                                  QStringLiteral("c-*.sqlite"),
                                  data::fileIdentity(newPlace)),
             found ? companion : QString());
}

QTEST_GUILESS_MAIN(TestMovedFile)
#include "tst_movedfile.moc"
