/*
 * Runs the backup command against a live database and against sources and destinations it must
 * turn down. A thread with its own connection commits numbered transactions while the copies are
 * made, and each copy is then opened by itself and its two counts compared. The refusal rows build
 * one bad situation each, and check the message as well as the files on both sides, which must be
 * as they were before.
 */
#include "data/database.h"
#include "tests/support/testdatabase.h"
#include "tests/tools/toolstest.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace morvane;

namespace {

// Another program that has the file open and keeps writing to it: each transaction adds a
// memo and writes the number of memos into the memo pad, so that a copy of any one committed
// state has as many memos as its memo pad says.
class Writer
{
public:
    // The thread starts as soon as the object is built, so the database file must already be
    // there.
    explicit Writer(QString path)
        : m_path(std::move(path))
        , m_thread([this] { run(); })
    {}
    // Joining here also covers a check that fails halfway through a test: a std::thread destroyed
    // while still joinable ends the program.
    ~Writer() { stop(); }

    int committed() const { return m_committed.load(); }
    QString failure() const { return m_failure; }
    // Lets the current transaction finish, then waits for the thread. It may be called more than
    // once, as the test and then the destructor do, since a joined thread is no longer joinable.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run()
    {
        const QString name = QStringLiteral("writer");
        {
            // A Qt SQL connection belongs to the thread that made it, so it is opened here and not
            // in the constructor. The name keeps it apart from the connections of the main thread.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(m_path);
            // While a backup holds a lock, the writer waits up to this time instead of failing
            // with a busy error.
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(data::busyTimeoutMs));
            if (!db.open()) {
                m_failure = db.lastError().text();
                return;
            }
            // Long texts, so that the file spans many pages and a copy takes a while.
            const QString text = QStringLiteral("Mémo écrit pendant la copie. ").repeated(60);
            QSqlQuery query(db);
            // Without waiting for the disk the writer commits more often; locking is unchanged.
            if (!query.exec(QStringLiteral("PRAGMA synchronous = OFF"))) {
                m_failure = query.lastError().text();
                return;
            }
            // Each round is one transaction, and the && chain stops at its first failing step.
            // BEGIN IMMEDIATE takes the write lock at the start, so the waiting is done before
            // anything is changed. The bindings return nothing, hence the commas that put them
            // before exec in one expression. The week stays between 1 and 52: n = 51 gives 52 and
            // n = 52 gives 1.
            for (int n = 1; !m_stop; ++n) {
                const bool ok
                    = query.exec(QStringLiteral("BEGIN IMMEDIATE"))
                      && query.prepare(QStringLiteral(
                          R"(INSERT INTO "mémo" ("Semaine", "Commentaire") VALUES (?, ?))"))
                      && (query.addBindValue(n % 52 + 1), query.addBindValue(text), query.exec())
                      && query.prepare(QStringLiteral(R"(UPDATE "Tableau_Mémo" SET "mémo1" = ?)"))
                      && (query.addBindValue(QString::number(n)), query.exec())
                      && query.exec(QStringLiteral("COMMIT"));
                if (!ok) {
                    m_failure = query.lastError().text();
                    return;
                }
                // Set only after COMMIT, so the number never runs ahead of what is in the file.
                m_committed = n;
            }
        }
        // Qt wants no database or query object left on a connection when it is removed; the inner
        // block has destroyed both by now.
        QSqlDatabase::removeDatabase(name);
    }

    QString m_path;
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_committed = 0;
    QString m_failure;
    // Must stay the last member: members are initialised in the order they are declared, and the
    // thread uses all the others from its first moment.
    std::thread m_thread;
};

} // namespace

// `morvane-db backup`: a copy of one committed state, even while another program writes.
class TestBackup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void consistentWhileAnotherProgramWrites();
    void intoAFolder();
    void refuses_data();
    void refuses();
};

void TestBackup::consistentWhileAnotherProgramWrites()
{
    test::TestDatabase db;
    QTemporaryDir copies;
    // Declared after the database and the folder, so it is destroyed first and the thread has
    // ended before their files go away.
    Writer writer(db.path());
    // Twenty commits make sure that the first copy has something to catch. A failure also ends the
    // wait, so that the next line can show its text instead of a bare timeout.
    QTRY_VERIFY_WITH_TIMEOUT(writer.committed() >= 20 || !writer.failure().isEmpty(), 20000);
    QVERIFY2(writer.failure().isEmpty(), qPrintable(writer.failure()));

    int previous = 0;
    for (int i = 0; i < 5; ++i) {
        // A new name for each round, since the command refuses a destination that exists.
        const QString copy = copies.filePath(QStringLiteral("copie-%1.mdb").arg(i));
        test::Console console;
        QCOMPARE(test::runTool({QStringLiteral("backup"), copy, db.dir()}, console), 0);
        QVERIFY2(console.errText().isEmpty(), qPrintable(console.errText()));

        QCOMPARE(test::scalar(copy, QStringLiteral("PRAGMA integrity_check")).toString(),
                 QStringLiteral("ok"));
        QVERIFY(data::inspectDatabaseFile(copy).ok());
        // Both numbers are read from the copy by one query. A copy that caught the state after
        // transaction 37 gives 37 memos and the text "37"; one that mixed two states would give
        // different numbers.
        const QVariantList state = test::rows(copy,
                                              QStringLiteral(R"(SELECT (SELECT count(*) FROM "mémo"),
                                                      "mémo1" FROM "Tableau_Mémo")"))
                                       .value(0);
        // If the query gave no row, value(0) is an empty list; this stops the test before at()
        // reaches past its end.
        QCOMPARE(state.size(), 2);
        const int memos = state.at(0).toInt();
        QCOMPARE(state.at(1).toString(), QString::number(memos));
        // A later copy may hold the same state as the one before it, but never an older one.
        QVERIFY(memos >= previous);
        QVERIFY(memos >= 20);
        previous = memos;
    }
    // The writer went on after the last copy: the copies were taken while it was writing.
    QTRY_VERIFY_WITH_TIMEOUT(writer.committed() > previous, 20000);
    // Once the thread is joined its failure text is final, so the check that follows also covers
    // the last transactions.
    writer.stop();
    QVERIFY2(writer.failure().isEmpty(), qPrintable(writer.failure()));
    // Five copies and nothing else: no journal or temporary file stays beside them.
    QCOMPARE(test::entries(copies.path()).size(), 5);
}

void TestBackup::intoAFolder()
{
    test::TestDatabase db;
    db.exec(QStringLiteral(R"(INSERT INTO "personne" ("Nom_pers") VALUES (?))"),
            {QStringLiteral("d'Artagnan Charles")});
    QTemporaryDir folder;
    test::Console console;
    // DEST is an existing folder here, so the copy goes inside it under the name Morvane.mdb, and
    // the output must give that full path.
    QCOMPARE(test::runTool({QStringLiteral("backup"), folder.path(), db.dir()}, console), 0);
    const QString copy = folder.filePath(QStringLiteral("Morvane.mdb"));
    QCOMPARE(test::entries(folder.path()), QStringList{QStringLiteral("Morvane.mdb")});
    QCOMPARE(test::scalar(copy, QStringLiteral(R"(SELECT "Nom_pers" FROM "personne")")).toString(),
             QStringLiteral("d'Artagnan Charles"));
    QVERIFY2(console.outText().contains(copy), qPrintable(console.outText()));
}

void TestBackup::refuses_data()
{
    QTest::addColumn<QString>("source");      // what DIR/Morvane.mdb is
    QTest::addColumn<QString>("destination"); // what is already at DEST
    QTest::addColumn<QString>("said");
    QTest::newRow("an existing file") << "good"
                                      << "file"
                                      << "existe déjà";
    QTest::newRow("a folder that holds a Morvane.mdb") << "good"
                                                       << "folder with one"
                                                       << "existe déjà";
    QTest::newRow("DEST in a missing folder") << "good"
                                              << "missing folder"
                                              << "n'existe pas";
    QTest::newRow("no Morvane.mdb to copy") << "none"
                                            << "nothing"
                                            << "ne contient pas";
    QTest::newRow("a text file to copy") << "text"
                                         << "nothing"
                                         << "n'est pas une base";
    QTest::newRow("an Access file to copy") << "access"
                                            << "nothing"
                                            << "base Access";
    // SQLite would take such a copy for a stale journal of its neighbour and delete it.
    for (const char *suffix : {"-journal", "-wal", "-shm"})
        QTest::addRow("a name ending in %s", suffix)
            << "good" << suffix << "Choisissez un autre nom";
}

void TestBackup::refuses()
{
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(QString, said);
    // Only the good source gets the tables. The text and Access rows write their own bytes to the
    // same path just below.
    test::TestDatabase db(source == QLatin1String("good") ? test::TestDatabase::Content::Schema
                                                          : test::TestDatabase::Content::Empty);
    if (source == QLatin1String("text")) {
        QVERIFY(test::writeFile(db.path(), "Courses : lait\n"));
    } else if (source == QLatin1String("access")) {
        QFile access(test::fixture(QStringLiteral("access-jet4-Morvane.mdb")));
        QVERIFY(access.open(QIODevice::ReadOnly));
        QVERIFY(test::writeFile(db.path(), access.readAll()));
    }
    QTemporaryDir out;
    QString dest = out.filePath(QStringLiteral("copie.mdb"));
    if (destination == QLatin1String("file")) {
        QVERIFY(test::writeFile(dest, "ancienne copie"));
    } else if (destination == QLatin1String("folder with one")) {
        // Here DEST is the folder itself, and the file in the way is the one that the command
        // would have to create inside it.
        dest = out.path();
        QVERIFY(test::writeFile(out.filePath(QStringLiteral("Morvane.mdb")), "ancienne copie"));
    } else if (destination == QLatin1String("missing folder")) {
        dest = out.filePath(QStringLiteral("absent/copie.mdb"));
    } else if (destination.startsWith(QLatin1Char('-'))) {
        // For example, the suffix -wal gives DEST the name Morvane.mdb-wal. No such file exists
        // yet, so the refusal can come only from the name.
        dest = out.filePath(QStringLiteral("Morvane.mdb") + destination);
    }
    // Taken once the situation is set up and before the command runs, to show that a refusal adds
    // and removes nothing.
    const QStringList before = test::entries(out.path());
    const QByteArray sourceBefore = test::fileHash(db.path());

    test::Console console;
    QCOMPARE(test::runTool({QStringLiteral("backup"), dest, db.dir()}, console), 1);
    QVERIFY2(console.errText().contains(said), qPrintable(console.errText()));
    QCOMPARE(test::entries(out.path()), before);
    QCOMPARE(test::fileHash(db.path()), sourceBefore);
    // The list of names would not show an overwritten file, so the content is compared too. In
    // rows that put nothing at the destination the loop has nothing to do.
    for (const QString &name : before) {
        QFile kept(out.filePath(name));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("ancienne copie"));
    }
}

QTEST_GUILESS_MAIN(TestBackup)
#include "tst_backup.moc"
