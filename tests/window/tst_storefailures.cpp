#include "tests/support/locker.h"
#include "tests/support/typing.h"
#include "tests/support/windowtest.h"

#include <QDirIterator>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QtTest>

#include <sys/stat.h>

using namespace morvane;

// The window when the file misbehaves under it: stores that fail while the user types, a
// close that cannot store, a file replaced while open, damaged pages, a value another tool
// stored as bytes. Nothing typed is lost, and the user is told what happens.
class TestStoreFailures : public test::WindowTest
{
    Q_OBJECT

private Q_SLOTS:
    void failingStoresToldOnceAndAgainWhenStored();
    void closingWithoutStoringKeepsTheText_data();
    void closingWithoutStoringKeepsTheText();
    void damagedFileToldOnce();
    void binaryValueShownReadOnly();
};

namespace {

QPlainTextEdit *area(Morvane &window, const char *name)
{
    auto *found = window.findChild<QPlainTextEdit *>(QString::fromUtf8(name));
    Q_ASSERT(found);
    return found;
}

// The recovery files under XDG_STATE_HOME, as the window wrote them.
QStringList recoveryFiles()
{
    QStringList found;
    QDirIterator files(qEnvironmentVariable("XDG_STATE_HOME") + QStringLiteral("/morvane"),
                       {QStringLiteral("récupération-*.txt")},
                       QDir::Files);
    while (files.hasNext())
        found << files.next();
    return found;
}

QString contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

int modeOf(const QString &path)
{
    struct stat status
    {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777)
                                                                     : -1;
}

} // namespace

void TestStoreFailures::failingStoresToldOnceAndAgainWhenStored()
{
    Morvane window(m_dialogs, m_clock);
    QVERIFY(startUp(window));
    window.controls().data1->setStoreRetry({100, 400, 800, 50});
    test::Locker locker(m_db->path(), data::busyTimeoutMs / 1000.0);
    QVERIFY(locker.isLocked());
    test::type(area(window, "Mémo1"), QStringLiteral("pendant le verrou"));
    QTRY_COMPARE_WITH_TIMEOUT(m_dialogs.notices.size(), 1, 10000);
    const QString failing = m_dialogs.notices.first();
    QVERIFY2(failing.contains(QStringLiteral("bloc-notes")), qPrintable(failing));
    QVERIFY2(failing.contains(QStringLiteral("verrouillé par un autre programme")),
             qPrintable(failing));
    QVERIFY2(failing.contains(QStringLiteral("continue d'essayer")), qPrintable(failing));
    QTRY_COMPARE_WITH_TIMEOUT(m_dialogs.notices.size(), 2, 15000);
    QVERIFY2(m_dialogs.notices.last().contains(QStringLiteral("de nouveau enregistrées")),
             qPrintable(m_dialogs.notices.last()));
    QVERIFY(locker.release());
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT mémo1 FROM Tableau_Mémo")).toString(),
             QStringLiteral("pendant le verrou"));
    window.close();
    QCOMPARE(m_dialogs.retryQuestions.size(), 0);
    QCOMPARE(m_dialogs.notices.size(), 2);
}

void TestStoreFailures::closingWithoutStoringKeepsTheText_data()
{
    QTest::addColumn<QString>("cause");
    // The state folder as an older version left it, open to all.
    QTest::addColumn<bool>("olderFolder");
    QTest::newRow("locked, closed without storing") << "lock" << false;
    QTest::newRow("locked, folder of an older version") << "lock" << true;
    QTest::newRow("file replaced while open") << "replace" << false;
    QTest::newRow("file removed while open") << "remove" << false;
}

// The last resort: the text goes to a recovery file that names its table, field and record,
// and the message names the file.
void TestStoreFailures::closingWithoutStoringKeepsTheText()
{
    QFETCH(QString, cause);
    QFETCH(bool, olderFolder);
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (olderFolder) {
        QVERIFY(QDir().mkpath(state + QStringLiteral("/morvane")));
        QCOMPARE(::chmod(QFile::encodeName(state + QStringLiteral("/morvane")).constData(), 0755),
                 0);
    }
    Morvane window(m_dialogs, m_clock);
    QVERIFY(startUp(window));
    test::type(area(window, "Mémo2"), QStringLiteral("à ne pas perdre\nsur deux lignes"));
    std::unique_ptr<test::Locker> locker;
    if (cause == QLatin1String("lock")) {
        locker = std::make_unique<test::Locker>(m_db->path());
        QVERIFY(locker->isLocked());
    } else {
        // Another program puts a file of its own in its place, or takes it away.
        const QString other = m_db->dir() + QStringLiteral("/autre.mdb");
        QVERIFY(QFile::copy(m_db->path(), other));
        if (cause == QLatin1String("replace"))
            QCOMPARE(::rename(QFile::encodeName(other).constData(),
                              QFile::encodeName(m_db->path()).constData()),
                     0);
        else
            QVERIFY(QFile::remove(m_db->path()));
    }
    m_dialogs.retries = {false};
    window.close();
    QVERIFY(window.hasUnloaded());
    // Trying again cannot help a file that is gone: the question is not asked.
    QCOMPARE(m_dialogs.retryQuestions.size(), cause == QLatin1String("lock") ? 1 : 0);
    if (cause == QLatin1String("lock")) {
        // The cause, what to do about it, then the question, each on a line of its own.
        const QString question = m_dialogs.retryQuestions.first();
        QVERIFY2(!question.contains(QStringLiteral("\n\n")), qPrintable(question));
        QVERIFY2(question.contains(
                     QStringLiteral(".\nRéessayer, ou fermer sans les enregistrer ?")),
                 qPrintable(question));
    }
    const QStringList files = recoveryFiles();
    QCOMPARE(files.size(), 1);
    const QString kept = contents(files.first());
    for (const QString &part : {QStringLiteral("Table : Tableau_Mémo"),
                                QStringLiteral("Champ : Mémo2"),
                                QStringLiteral("n° 1"),
                                QStringLiteral("à ne pas perdre\nsur deux lignes")})
        QVERIFY2(kept.contains(part), qPrintable(kept));
    // Only its owner may read what was typed, as with Morvane.mdb's copies.
    QCOMPARE(modeOf(files.first()), 0600);
    QCOMPARE(modeOf(state + QStringLiteral("/morvane")), 0700);
    if (!olderFolder)
        QCOMPARE(modeOf(state), 0700);
    QCOMPARE(m_dialogs.messages.size(), 1);
    QVERIFY2(m_dialogs.messages.first().contains(QDir::toNativeSeparators(files.first())),
             qPrintable(m_dialogs.messages.first()));
    if (cause != QLatin1String("lock")) {
        QVERIFY2(m_dialogs.messages.first().contains(QStringLiteral("remplacé")),
                 qPrintable(m_dialogs.messages.first()));
        QVERIFY2(!m_dialogs.messages.first().contains(QStringLiteral("lecture seule")),
                 qPrintable(m_dialogs.messages.first()));
    }
}

// Pages of the directory's table scribbled over: the window opens, reads what it can, and
// says once that the file is damaged and what to do.
void TestStoreFailures::damagedFileToldOnce()
{
    for (int i = 0; i < 2000; ++i)
        m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES (?)"),
                   {QStringLiteral("Personne numéro %1 ")
                        .arg(i, 4, 10, QLatin1Char('0'))
                        .repeated(8)});
    {
        QFile file(m_db->path());
        QVERIFY(file.open(QIODevice::ReadWrite));
        for (qint64 page = 6; page * 4096 < file.size(); page += 3) {
            QVERIFY(file.seek(page * 4096 + 8));
            file.write(QByteArray(64, '\x5a'));
        }
    }
    Morvane window(m_dialogs, m_clock);
    QVERIFY(startUp(window));
    window.controls().suivantNom->click();
    window.controls().suivantNom->click();
    QTRY_COMPARE(m_dialogs.notices.size(), 1);
    QTest::qWait(200);
    QCOMPARE(m_dialogs.notices.size(), 1);
    const QString told = m_dialogs.notices.first();
    for (const QString &part : {QStringLiteral("est abîmé"),
                                QStringLiteral("morvane-db backup"),
                                QStringLiteral("morvane-db check")})
        QVERIFY2(told.contains(part), qPrintable(told));
    // Nothing was typed: closing has nothing to store, whatever the file's pages, and asks
    // nothing.
    window.close();
    QVERIFY(window.hasUnloaded());
    QCOMPARE(m_dialogs.retryQuestions, QStringList());
    QCOMPARE(m_dialogs.messages, QStringList());
    QCOMPARE(recoveryFiles(), QStringList());
}

void TestStoreFailures::binaryValueShownReadOnly()
{
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET Mémo3 = ?"), {QByteArray("\x00\x01\x02", 3)});
    Morvane window(m_dialogs, m_clock);
    QVERIFY(startUp(window));
    QPlainTextEdit *memo3 = area(window, "Mémo3");
    QVERIFY(memo3->isReadOnly());
    QVERIFY2(memo3->toolTip().contains(QStringLiteral("binaires")), qPrintable(memo3->toolTip()));
    QVERIFY(!area(window, "Mémo2")->isReadOnly());
    test::type(memo3, QStringLiteral("effacer"));
    window.close();
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Mémo3 FROM Tableau_Mémo")),
             QVariant(QByteArray("\x00\x01\x02", 3)));
}

QTEST_MAIN(TestStoreFailures)
#include "tst_storefailures.moc"
