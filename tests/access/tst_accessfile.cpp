#include "access/accessfile.h"
#include "tests/support/files.h"
#include "tests/support/fixtures.h"

#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace morvane;

// Whether an unreadable Access file is called cut short ("tronqué") or damaged ("endommagé")
// comes from the file's pages and size, whatever libmdb happens to print on standard error.
class TestAccessFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void truncatedOrDamaged_data();
    void truncatedOrDamaged();
};

void TestAccessFile::truncatedOrDamaged_data()
{
    constexpr qint64 page = 4096;           // Jet 4
    QTest::addColumn<qint64>("cutAt");      // the file's length; 0 for the whole file
    QTest::addColumn<QByteArray>("stray");  // written on standard error before the read
    QTest::addColumn<bool>("cutWhileOpen"); // cut after open(), as a copy being replaced
    QTest::addColumn<QString>("said");

    // A line on standard error fails the read, but its words are not a fact about the file.
    QTest::newRow("a whole file, and a line that speaks of the end of the file")
        << qint64(0) << QByteArray("offset 188416 is beyond EOF\n") << false
        << QStringLiteral("le fichier Access est endommagé : la définition de la table "
                          "« personne » est illisible.");
    QTest::newRow("cut before the records of personne")
        << 46 * page << QByteArray() << false << QStringLiteral("le fichier Access est tronqué : ");
    QTest::newRow("cut before the records of personne while it is open")
        << 46 * page << QByteArray() << true << QStringLiteral("le fichier Access est tronqué : ");
}

void TestAccessFile::truncatedOrDamaged()
{
    QFETCH(qint64, cutAt);
    QFETCH(QByteArray, stray);
    QFETCH(bool, cutWhileOpen);
    QFETCH(QString, said);
    QFile genuine(test::fixture(QStringLiteral("access-jet4-Morvane.mdb")));
    QVERIFY(genuine.open(QIODevice::ReadOnly));
    const QByteArray content = genuine.readAll();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Ancien.mdb"));
    QVERIFY(test::writeFile(path, cutAt == 0 || cutWhileOpen ? content : content.left(cutAt)));

    QString error;
    access::ReaderComplaints complaints;
    access::AccessFile file;
    file.setComplaints(&complaints);
    QVERIFY2(file.open(path, &error), qPrintable(error));
    QVERIFY2(file.readCatalog(&error), qPrintable(error));
    if (cutWhileOpen)
        QVERIFY(QFile::resize(path, cutAt));
    if (!stray.isEmpty())
        QCOMPARE(::write(STDERR_FILENO, stray.constData(), size_t(stray.size())),
                 ssize_t(stray.size()));
    access::AccessTable table;
    QVERIFY(!file.readTable(QStringLiteral("personne"), &table, &error));
    QVERIFY2(error.startsWith(said), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestAccessFile)
#include "tst_accessfile.moc"
