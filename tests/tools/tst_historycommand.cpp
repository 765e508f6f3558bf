#include "history/recorder.h"
#include "tests/support/testdatabase.h"
#include "tests/tools/toolstest.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace morvane;

// morvane-db history names each version's record as the window shows it: a person by the name
// the file holds, a weekly memo by its week, even where the history kept no version of them.
class TestHistoryCommand : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void recordsNamedAsTheFileHoldsThem_data();
    void recordsNamedAsTheFileHoldsThem();

private:
    std::optional<QTemporaryDir> m_data;
};

void TestHistoryCommand::init()
{
    m_data.emplace();
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_data->path()));
}

void TestHistoryCommand::recordsNamedAsTheFileHoldsThem_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("insert");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("label");
    QTest::newRow("a person whose name never changed")
        << "personne"
        << "INSERT INTO personne (Nom_pers, Tph) VALUES ('Dupont Jeanne', '01')"
        << "Tph"
        << "Dupont Jeanne, téléphone";
    QTest::newRow("a weekly memo") << "mémo"
                                   << "INSERT INTO mémo (Semaine, Commentaire) VALUES (12, 'a')"
                                   << "Commentaire"
                                   << "Semaine 12, mémo";
}

void TestHistoryCommand::recordsNamedAsTheFileHoldsThem()
{
    QFETCH(QString, table);
    QFETCH(QString, insert);
    QFETCH(QString, field);
    QFETCH(QString, label);
    test::TestDatabase db;
    db.exec(insert);
    const qint64 row = db.rows(QStringLiteral("SELECT MAX(rowid) FROM %1").arg(table))
                           .value(0)
                           .value(0)
                           .toLongLong();
    {
        history::Recorder recorder(db.path());
        recorder.stored(table,
                        row,
                        {{field, QStringLiteral("avant"), QStringLiteral("après")}},
                        false);
        recorder.flush();
    }
    test::Console console;
    QCOMPARE(test::runTool({QStringLiteral("history"), db.dir()}, console), 0);
    const QStringList lines = console.outText().split(u'\n', Qt::SkipEmptyParts);
    QVERIFY2(!lines.isEmpty(), qPrintable(console.errText()));
    for (const QString &line : lines)
        QCOMPARE(line.section(u'\t', 2, 2), label);
}

QTEST_GUILESS_MAIN(TestHistoryCommand)
#include "tst_historycommand.moc"
