/*
 * Imports a genuine Access file with morvane-db and compares the resulting Morvane.mdb with a JSON
 * list of the expected records. initTestCase() runs two imports, one of the file as it is and one
 * of a copy with its names in capitals, and the tests of values, types, report and data sources
 * then read those shared results without changing them. The refusal tests each make a bad source
 * or a hostile target in temporary folders of their own, run the command, and check the French
 * message, the exit code 1 and a target folder left empty. Variants of the Access file are made by
 * changing its bytes in place.
 */
#include "data/database.h"
#include "data/datasource.h"
#include "peers/fileowner.h"
#include "tests/tools/toolstest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

#include <unistd.h>

using namespace morvane;

namespace {

// Gives an empty object when the file cannot be opened or is not valid JSON, which initTestCase()
// turns into a failure before any test compares against nothing.
QJsonObject expectedContent()
{
    QFile file(test::fixture(QStringLiteral("access-jet4-Morvane.expected.json")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// A copy of the genuine file with names respelled in place, as another Access user might have
// typed them. Jet 4 keeps table and field names as UTF-16; each new name has the old one's
// length, so that nothing else in the file moves.
bool writeRenamed(const QString &path, const QList<std::pair<QString, QString>> &renames)
{
    QFile original(test::fixture(QStringLiteral("access-jet4-Morvane.mdb")));
    if (!original.open(QIODevice::ReadOnly))
        return false;
    QByteArray content = original.readAll();
    for (const auto &[from, to] : renames) {
        // QString::size() counts UTF-16 units, each of two bytes: "Tph" gives 6 bytes, and an
        // accented letter such as é takes one unit like the others.
        const auto utf16 = [](const QString &name) {
            return QByteArray(reinterpret_cast<const char *>(name.utf16()), name.size() * 2);
        };
        const QByteArray before = utf16(from);
        const QByteArray after = utf16(to);
        // The old name must occur exactly once. A second match would leave it unclear which bytes
        // are the name, so the function gives up before it writes anything. The search is exact
        // about case.
        const qsizetype at = content.indexOf(before);
        if (before.size() != after.size() || at < 0 || content.indexOf(before, at + 1) >= 0)
            return false;
        content.replace(at, after.size(), after);
    }
    return test::writeFile(path, content);
}

// Searching with exact case is what makes the short names unique: "mémo" does not match inside
// "Tableau_Mémo" or "Mémo1", whose M is a capital. Each pair keeps its length, as writeRenamed()
// demands.
const QList<std::pair<QString, QString>> otherCase = {
    {QStringLiteral("Tableau_Mémo"), QStringLiteral("TABLEAU_MÉMO")},
    {QStringLiteral("mémo"), QStringLiteral("MÉMO")},
    {QStringLiteral("personne"), QStringLiteral("PERSONNE")},
    {QStringLiteral("Mémo1"), QStringLiteral("MÉMO1")},
    {QStringLiteral("Semaine"), QStringLiteral("SEMAINE")},
    {QStringLiteral("Nom_pers"), QStringLiteral("NOM_PERS")},
};

// Only the pair CR LF is changed; a carriage return standing alone stays in the text.
QString withoutCarriageReturns(QString text)
{
    return text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
}

} // namespace

// `morvane-db import`: every record and field of a genuine Access file, in a Morvane.mdb that
// the window opens as it is; and nothing written when the file cannot be taken whole.
class TestImport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before the other tests and skips them all if it fails, so they can rely on
    // the two imports having succeeded.
    void initTestCase();
    void keepsEveryValue_data();
    void keepsEveryValue();
    void reportsTheRecordsOfEachTable();
    void keysAndTypes_data();
    void keysAndTypes();
    void leavesTheAccessFileAsItWas();
    void findsNamesRegardlessOfCase();
    void windowReadsTheImport_data();
    void windowReadsTheImport();
    void refuses_data();
    void refuses();
    void refusesDamage_data();
    void refusesDamage();
    void neverReplacesAnExistingDatabase();
    void memoWithNulKeepsItsWholeText();

private:
    // The imported database of the genuine file. The folder has to hold nothing else, because a
    // test lists its entries.
    QTemporaryDir m_imported;
    // Holds both the renamed Access file and the database imported from it.
    QTemporaryDir m_cased;
    // Taken before the first import and compared again by leavesTheAccessFileAsItWas().
    QByteArray m_accessHashBefore;
    QString m_output;
    QJsonObject m_expected;

    // The first record of Tableau_Mémo. Should the table be lacking from the expected content, the
    // result is an empty object and not an error.
    QJsonObject memoPad() const
    {
        return m_expected.value(QStringLiteral("Tableau_Mémo")).toArray().at(0).toObject();
    }
    QString importedPath() const { return m_imported.filePath(QStringLiteral("Morvane.mdb")); }
};

void TestImport::initTestCase()
{
    m_expected = expectedContent();
    QVERIFY2(!m_expected.isEmpty(), "the expected content of the Access file is unreadable");
    const QString access = test::fixture(QStringLiteral("access-jet4-Morvane.mdb"));
    m_accessHashBefore = test::fileHash(access);
    test::Console console;
    QCOMPARE(test::runTool({QStringLiteral("import"), access, m_imported.path()}, console), 0);
    m_output = console.outText();
    QVERIFY2(console.errText().isEmpty(), qPrintable(console.errText()));

    // The source may share the folder with the result because it has another name: Ancien.mdb
    // beside Morvane.mdb.
    const QString cased = m_cased.filePath(QStringLiteral("Ancien.mdb"));
    QVERIFY(writeRenamed(cased, otherCase));
    test::Console casedConsole;
    QCOMPARE(test::runTool({QStringLiteral("import"), cased, m_cased.path()}, casedConsole), 0);
}

void TestImport::keepsEveryValue_data()
{
    QTest::addColumn<QString>("table");
    QTest::newRow("memo pad, with a memo of 22,400 characters") << "Tableau_Mémo";
    QTest::newRow("weekly memos, with a Null comment") << "mémo";
    QTest::newRow("persons, with a Null name and an extra field") << "personne";
}

// Every record in the file's order, every field by the file's own name, every value exact:
// Null stays Null, CR LF becomes LF.
void TestImport::keepsEveryValue()
{
    QFETCH(QString, table);
    const QJsonArray expected = m_expected.value(table).toArray();
    QVERIFY(!expected.isEmpty());

    QList<QSqlRecord> records;
    {
        // The block makes the query and the database handle go away before removeDatabase(), which
        // Qt requires for a connection no longer in use. The records hold their own values and
        // outlive it. The table's name serves as the connection's name.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), table);
        db.setDatabaseName(importedPath());
        QVERIFY(db.open());
        QSqlQuery query(db);
        // The rowid order stands for the order of the Access file, so that record i can be
        // compared with entry i of the JSON array.
        QVERIFY(query.exec(QStringLiteral("SELECT * FROM \"%1\" ORDER BY rowid").arg(table)));
        while (query.next())
            records << query.record();
    }
    QSqlDatabase::removeDatabase(table);

    QCOMPARE(records.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const QJsonObject want = expected.at(i).toObject();
        const QSqlRecord &got = records.at(i);
        // Both lists are sorted, so the order of the columns does not count, but a field too many,
        // lacking or spelled otherwise fails the test.
        QStringList gotFields;
        for (int f = 0; f < got.count(); ++f)
            gotFields << got.fieldName(f);
        QStringList wantFields = want.keys();
        gotFields.sort();
        wantFields.sort();
        QCOMPARE(gotFields, wantFields);
        for (const QString &field : std::as_const(wantFields)) {
            const QJsonValue wanted = want.value(field);
            const QVariant value = got.value(field);
            // Names the place in a failure message, with records counted from 1.
            const QByteArray where
                = QStringLiteral("%1, record %2, field %3").arg(table).arg(i + 1).arg(field).toUtf8();
            // Null is tested first and by isNull(), since an empty text or a zero would otherwise
            // pass for it after conversion.
            if (wanted.isNull()) {
                QVERIFY2(value.isNull(), where.constData());
            } else if (wanted.isDouble()) {
                // The place is joined to both sides so that a failure tells which field has the
                // wrong type. A number stored as text would convert to the right value below and
                // go unnoticed without this.
                QCOMPARE(where + ' ' + value.typeName(), where + " qlonglong");
                // JSON numbers are read as doubles, which hold whole numbers exactly up to 2 to
                // the power 53.
                QCOMPARE(value.toLongLong(), qint64(wanted.toDouble()));
            } else {
                QCOMPARE(where + ' ' + value.typeName(), where + " QString");
                const QString text = value.toString();
                QVERIFY2(!text.contains(QLatin1Char('\r')), where.constData());
                // Sizes come first: for a memo cut short, two numbers say more than two long
                // texts.
                QCOMPARE(text.size(), withoutCarriageReturns(wanted.toString()).size());
                QCOMPARE(text, withoutCarriageReturns(wanted.toString()));
            }
        }
    }
}

void TestImport::reportsTheRecordsOfEachTable()
{
    // The line must match whole, plural included: a count of 5 gives "mémo : 5 enregistrements", a
    // count of 1 has no "s".
    for (const char *table : {"Tableau_Mémo", "mémo", "personne"}) {
        const qsizetype count = m_expected.value(QString::fromUtf8(table)).toArray().size();
        const QString line = QStringLiteral("%1 : %2 enregistrement%3")
                                 .arg(QString::fromUtf8(table))
                                 .arg(count)
                                 .arg(count > 1 ? QStringLiteral("s") : QString());
        QVERIFY2(m_output.split(QLatin1Char('\n')).contains(line), qPrintable(m_output));
    }
    // Nothing but the database may remain in the folder, such as a working file of the import.
    QCOMPARE(test::entries(m_imported.path()), QStringList{QStringLiteral("Morvane.mdb")});
    // A matching report is not enough: the program's own inspection has to accept the file as
    // well.
    const data::OpenProblem problem = data::inspectDatabaseFile(importedPath());
    QVERIFY2(problem.ok(), qPrintable(data::describeProblem(problem)));
}

void TestImport::keysAndTypes_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("key");
    // An autonumber has to become the table's INTEGER primary key, while a plain number such as
    // Semaine is INTEGER without being a key.
    QTest::newRow("autonumber N°") << "Tableau_Mémo"
                                   << "N°"
                                   << "INTEGER" << true;
    QTest::newRow("autonumber Numéro") << "mémo"
                                       << "Numéro"
                                       << "INTEGER" << true;
    QTest::newRow("week number") << "mémo"
                                 << "Semaine"
                                 << "INTEGER" << false;
    QTest::newRow("memo field") << "Tableau_Mémo"
                                << "Mémo3"
                                << "TEXT" << false;
    QTest::newRow("text field") << "personne"
                                << "Nom_pers"
                                << "TEXT" << false;
    QTest::newRow("extra memo field") << "personne"
                                      << "Remarque"
                                      << "TEXT" << false;
}

void TestImport::keysAndTypes()
{
    QFETCH(QString, table);
    QFETCH(QString, field);
    QFETCH(QString, type);
    QFETCH(bool, key);
    const QList<QVariantList> columns
        = test::rows(importedPath(),
                     QStringLiteral("SELECT type, pk FROM pragma_table_info(?) WHERE name = ?"),
                     {table, field});
    // A field that is missing gives no row at all, so this has to hold before first() is used.
    QCOMPARE(columns.size(), 1);
    QCOMPARE(columns.first().at(0).toString(), type);
    QCOMPARE(columns.first().at(1).toInt() == 1, key);
    // The week searches and the name order go through the program's indexes.
    QCOMPARE(test::scalar(importedPath(),
                          QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'index' "
                                         "AND sql IS NOT NULL"))
                 .toInt(),
             2);
}

void TestImport::leavesTheAccessFileAsItWas()
{
    QCOMPARE(test::fileHash(test::fixture(QStringLiteral("access-jet4-Morvane.mdb"))),
             m_accessHashBefore);
}

// Names are the file's own, found whatever their case, accented capitals included; tables take
// the program's names.
void TestImport::findsNamesRegardlessOfCase()
{
    const QString path = m_cased.filePath(QStringLiteral("Morvane.mdb"));
    // The program's check must accept field names written in capitals, not only the spelling of
    // the first import.
    QVERIFY(data::inspectDatabaseFile(path).ok());
    QCOMPARE(test::scalar(path, QStringLiteral(R"(SELECT "MÉMO1" FROM "Tableau_Mémo")")).toString(),
             withoutCarriageReturns(memoPad().value(QStringLiteral("Mémo1")).toString()));
    // The weeks come in the file's own order, not sorted, which shows that the import kept the
    // sequence of the records.
    QCOMPARE(test::scalar(path, QStringLiteral(R"(SELECT group_concat(week)
                                                     FROM (SELECT "SEMAINE" AS week FROM "mémo"
                                                           ORDER BY rowid))"))
                 .toString(),
             QStringLiteral("10,2,44,52,30"));
    // count() of a column leaves out Null, so the six persons give 5: one of them has no name.
    QCOMPARE(test::scalar(path, QStringLiteral(R"(SELECT count("NOM_PERS") FROM "personne")"))
                 .toInt(),
             5);
}

void TestImport::windowReadsTheImport_data()
{
    QTest::addColumn<bool>("cased");
    QTest::newRow("names as the file spells them") << false;
    QTest::newRow("names in capitals") << true;
}

// The window's own data sources, with its own settings, on the imported file.
void TestImport::windowReadsTheImport()
{
    QFETCH(bool, cased);
    // Both folders hold a Morvane.mdb with the same values, so the same expectations serve for
    // both rows.
    const QDir dir(cased ? m_cased.path() : m_imported.path());
    const QJsonObject pad = memoPad();

    // Data1 names the file with its extension and a table; Data2 and Data3 below give "Morvane"
    // alone and a query. Each of these forms has to open the imported file.
    data::DataSource data1(
        {QStringLiteral("Data1"), QStringLiteral("Morvane.mdb"), QStringLiteral("Tableau_Mémo")});
    QVERIFY2(data1.open(dir).ok(), "Data1");
    // The field is asked for as "mémo1", while the file has "Mémo1" or "MÉMO1": the lookup has to
    // ignore case for é too.
    QCOMPARE(data1.value(QStringLiteral("mémo1")).toString(),
             withoutCarriageReturns(pad[QStringLiteral("Mémo1")].toString()));
    QCOMPARE(data1.value(QStringLiteral("Mémo3")).toString(),
             withoutCarriageReturns(pad[QStringLiteral("Mémo3")].toString()));
    data1.close();

    data::DataSource data2({QStringLiteral("Data2"),
                            QStringLiteral("Morvane"),
                            QStringLiteral("select * from mémo order by semaine")});
    QVERIFY2(data2.open(dir).ok(), "Data2");
    QList<int> weeks;
    while (!data2.eof()) {
        weeks << data2.value(QStringLiteral("semaine")).toInt();
        data2.moveNext();
    }
    // Sorted as numbers. Had the weeks been imported as text, 10 would come before 2.
    QCOMPARE(weeks, (QList<int>{2, 10, 30, 44, 52}));
    // The loop above has left the cursor past the last record, and the search still has to find
    // week 52, the one whose comment is Null.
    data2.findFirst(QStringLiteral("semaine"), 52);
    QVERIFY(!data2.noMatch());
    QVERIFY(data2.value(QStringLiteral("commentaire")).isNull());
    data2.close();

    data::DataSource data3({QStringLiteral("Data3"),
                            QStringLiteral("Morvane"),
                            QStringLiteral("select * from personne order by nom_pers")});
    QVERIFY2(data3.open(dir).ok(), "Data3");
    // The person without a name counts too, hence 6 and not 5.
    QCOMPARE(data3.recordCount(), 6);
    // The apostrophe belongs to the name and must not be taken for the end of a text in a query.
    data3.findFirst(QStringLiteral("nom_pers"), QStringLiteral("d'Alembert Hélène"));
    QVERIFY(!data3.noMatch());
    QCOMPARE(data3.value(QStringLiteral("e_mail")).toString(), QStringLiteral("helene@example.org"));
    QCOMPARE(data3.value(QStringLiteral("remarque")).toString(), QStringLiteral("amie"));
    data3.close();
}

void TestImport::refuses_data()
{
    QTest::addColumn<QString>("source"); // how the file to import is made
    // Each of these words has to occur in the error text. Where they contain %1 or %2, the test
    // fills in the path and the process number.
    QTest::addColumn<QStringList>("said");

    QTest::newRow("a table and a field missing") << "incomplete"
                                                 << QStringList{QStringLiteral("« personne »"),
                                                                QStringLiteral("« Commentaire »"),
                                                                QStringLiteral("« mémo »")};
    QTest::newRow("a field of personne respelled")
        << "no Tph" << QStringList{QStringLiteral("« Tph »"), QStringLiteral("« personne »")};
    QTest::newRow("a memo pad field respelled")
        << "no Mémo4"
        << QStringList{QStringLiteral("« Mémo4 »"), QStringLiteral("« Tableau_Mémo »")};
    QTest::newRow("a text file") << "text" << QStringList{QStringLiteral("pas une base Access")};
    QTest::newRow("an empty file") << "empty" << QStringList{QStringLiteral("pas une base Access")};
    QTest::newRow("an SQLite file")
        << "sqlite" << QStringList{QStringLiteral("pas une base Access"), QStringLiteral("SQLite")};
    // The cut comes at 3000 bytes, less than a single page of 4096, so the header is there but not
    // even the first page is whole.
    QTest::newRow("an Access header on a cut file")
        << "truncated" << QStringList{QStringLiteral("le fichier Access est tronqué")};
    QTest::newRow("no such file") << "missing" << QStringList{QStringLiteral("n'existe pas")};
    QTest::newRow("a folder") << "folder" << QStringList{QStringLiteral("ne peut pas être lu")};
    QTest::newRow("a file without read permission")
        << "unreadable" << QStringList{QStringLiteral("ne peut pas être lu")};
    QTest::newRow("no place for a lock, where a window could not hold one either")
        << "no lock"
        << QStringList{QStringLiteral("aucun verrou ne peut être posé sur « %1 »"),
                       QStringLiteral("Aucun fichier n'a été créé.")};
    // Left open on the file the user renamed to import it.
    QTest::newRow("a window open under the name")
        << "window"
        << QStringList{QStringLiteral("une fenêtre de Morvane (processus %2) est ouverte sur "
                                      "« %1 »"),
                       QStringLiteral("Aucun fichier n'a été créé.")};
}

void TestImport::refuses()
{
    QFETCH(QString, source);
    QFETCH(QStringList, said);
    // Source and target are separate folders, so that whatever is found in the target at the end
    // was put there by the command.
    QTemporaryDir sources;
    QTemporaryDir target;
    // The default name of the source. Most branches create a file there; some point path to
    // another place.
    QString path = sources.filePath(QStringLiteral("Ancien.mdb"));
    QFile genuine(test::fixture(QStringLiteral("access-jet4-Morvane.mdb")));
    QVERIFY(genuine.open(QIODevice::ReadOnly));

    if (source == QLatin1String("incomplete")) {
        path = test::fixture(QStringLiteral("access-jet4-incomplete.mdb"));
    } else if (source == QLatin1String("no Tph")) {
        // "Tél" has three letters like "Tph", so the field is renamed without moving anything
        // else.
        QVERIFY(writeRenamed(path, {{QStringLiteral("Tph"), QStringLiteral("Tél")}}));
    } else if (source == QStringLiteral("no Mémo4")) {
        QVERIFY(writeRenamed(path, {{QStringLiteral("Mémo4"), QStringLiteral("Mémo5")}}));
    } else if (source == QLatin1String("text")) {
        QVERIFY(test::writeFile(path, "Nom;Téléphone\nDupont;01 23 45 67 89\n"));
    } else if (source == QLatin1String("empty")) {
        QVERIFY(test::writeFile(path, QByteArray()));
    } else if (source == QLatin1String("sqlite")) {
        test::Console console;
        // The tool's own init command makes the SQLite file, which bears the usual Morvane.mdb
        // name.
        QCOMPARE(test::runTool({QStringLiteral("init"), sources.path()}, console), 0);
        path = sources.filePath(QStringLiteral("Morvane.mdb"));
    } else if (source == QLatin1String("truncated")) {
        QVERIFY(test::writeFile(path, genuine.read(3000)));
    } else if (source == QLatin1String("missing")) {
        path = sources.filePath(QStringLiteral("absent.mdb"));
    } else if (source == QLatin1String("folder")) {
        QVERIFY(QDir(sources.path()).mkdir(QStringLiteral("Ancien.mdb")));
    } else if (source == QLatin1String("unreadable")) {
        // Permission bits do not stop the superuser: the file would be read and imported, and the
        // refusal expected here would not come.
        if (::geteuid() == 0)
            QSKIP("the superuser reads every file");
        QVERIFY(test::writeFile(path, genuine.readAll()));
        QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
    }
    // The file that the import would create. It does not exist yet, but it is the one named in the
    // messages about locks.
    const QString made = QDir::toNativeSeparators(target.filePath(QStringLiteral("Morvane.mdb")));
    QTemporaryDir runtime;
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const auto restoreRuntime = qScopeGuard(
        [&savedRuntime] { qputenv("XDG_RUNTIME_DIR", savedRuntime); });
    // Declared after the guard and the runtime folder, so it is destroyed before them: the window
    // lets go of its lock while the variable still names the folder.
    std::optional<peers::FileOwner> window;
    if (source == QLatin1String("window")) {
        QVERIFY(test::writeFile(path, genuine.readAll()));
        // The window's lock away from the folder the test looks into.
        QVERIFY(QFile::setPermissions(runtime.path(), QFileDevice::Permissions(0x7000)));
        // The folder now has only the owner's read, write and execute rights, 0700 in Unix terms.
        // The variable has to name it before the FileOwner is made, or the lock would go
        // elsewhere.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        window.emplace(made);
        QVERIFY(window->take());
        // arg() replaces the lowest marker first: the path takes %1 and then the process number
        // takes %2, although %2 stands earlier in the sentence.
        said.first() = said.first().arg(made).arg(QCoreApplication::applicationPid());
    }
    std::optional<test::NoPlaceForALock> noLock;
    if (source == QLatin1String("no lock")) {
        if (!test::NoPlaceForALock::possible())
            QSKIP("this machine gives the user a runtime folder of their own under /run/user");
        QVERIFY(test::writeFile(path, genuine.readAll()));
        // Made only after the source is written, and kept until the function returns, so that the
        // target still refuses locks while the command runs.
        noLock.emplace(target.path());
        QVERIFY(noLock->made());
        said.first() = said.first().arg(made);
    }

    test::Console console;
    QCOMPARE(test::runTool({QStringLiteral("import"), path, target.path()}, console), 1);
    const QString err = console.errText();
    for (const QString &words : std::as_const(said))
        QVERIFY2(err.contains(words), qPrintable(err));
    // An empty target shows that no half-written database stays behind after a refusal.
    QCOMPARE(test::entries(target.path()), QStringList());
    QCOMPARE(console.outText(), QString());
}

// Where the genuine file keeps what the damage below changes (Jet 4, pages of 4096 bytes).
constexpr qint64 page = 4096;
// This is byte 4015 of page 38, as 38 * 4096 + 4015 = 159663. The first four bytes are the length
// and the next four the pointer, so the rows below change memo3Header or memo3Header + 4.
constexpr qint64 memo3Header = 159663;           // Mémo3's 12 bytes, pointing to its chain
constexpr qint64 memo3Chain = 26 * page + 20;    // the first row of that chain
constexpr qint64 weeklyDefinition = 40 * page;   // the table mémo
constexpr qint64 personDefinition = 44 * page;   // the table personne
constexpr qint64 firstPerson = 46 * page + 3925; // the first record of personne

void TestImport::refusesDamage_data()
{
    QTest::addColumn<qint64>("at");
    QTest::addColumn<QByteArray>("before"); // what the genuine file has there
    QTest::addColumn<QByteArray>("after");  // empty: the file ends there
    QTest::addColumn<QStringList>("said");

    const QString damaged = QStringLiteral("le fichier Access est endommagé : ");
    const QString memo3 = QStringLiteral(
        "le champ « Mémo3 » de l'enregistrement 1 de la table « Tableau_Mémo » est illisible.");
    // Numbers in the file have their low byte first: 06 00 is 6, the number of fields, and 2c 01
    // is 0x012c, 300.
    QTest::newRow("a record that declares more fields than its table")
        << firstPerson << QByteArray("\x06\x00", 2) << QByteArray("\x2c\x01", 2)
        << QStringList{damaged
                       + QStringLiteral("l'enregistrement 1 de la table « personne » est "
                                        "illisible.")};
    QTest::newRow("a table that declares 65,535 fields")
        << personDefinition + 45 << QByteArray("\x06\x00", 2) << QByteArray("\xff\xff", 2)
        << QStringList{damaged
                       + QStringLiteral("la définition de la table « personne » est illisible.")};
    // Tph given the slot of Nom_pers: it would be imported with the name's value.
    QTest::newRow("two fields that share a slot of the record")
        << personDefinition + 88 + 7 << QByteArray("\x01\x00", 2) << QByteArray("\x00\x00", 2)
        << QStringList{damaged
                       + QStringLiteral("la définition de la table « personne » est illisible.")};
    // The bytes 00 af 00 00 read as 0xaf00, 44,800 bytes: the memo's 22,400 characters at two
    // bytes each. Set to 0 with the pointer left in place, they would give an empty text for a
    // memo that has one.
    QTest::newRow("a memo of length 0 that points to its chain")
        << memo3Header << QByteArray("\x00\xaf\x00\x00", 4) << QByteArray(4, '\0')
        << QStringList{damaged + memo3};
    // 0xaf01 is 44,801, one byte more than the chain can supply.
    QTest::newRow("a memo one byte longer than its chain")
        << memo3Header << QByteArray("\x00\xaf\x00\x00", 4) << QByteArray("\x01\xaf\x00\x00", 4)
        << QStringList{damaged + memo3};
    // In the pointer 00 1a 00 00 the first byte is the row and the rest the page: row 0 of page
    // 26, where memo3Chain begins. 2a sends it to page 42.
    QTest::newRow("a memo pointing to a page of records")
        << memo3Header + 4 << QByteArray("\x00\x1a\x00\x00", 4) << QByteArray("\x00\x2a\x00\x00", 4)
        << QStringList{damaged + memo3};
    // 3c is page 60, beyond the last one. The message therefore speaks of a cut file and not of a
    // damaged one.
    QTest::newRow("a memo pointing past the end of the file")
        << memo3Header + 4 << QByteArray("\x00\x1a\x00\x00", 4) << QByteArray("\x00\x3c\x00\x00", 4)
        << QStringList{QStringLiteral("le fichier Access est tronqué : ") + memo3};
    // The first row of the chain starts with the pointer to the next part, on page 27. Changed to
    // 1a it leads back to page 26, to itself, and a reader that merely followed it would never
    // end.
    QTest::newRow("a memo chain that loops")
        << memo3Chain << QByteArray("\x00\x1b\x00\x00", 4) << QByteArray("\x00\x1a\x00\x00", 4)
        << QStringList{damaged + memo3};
    // Too few and too many announced records are both refused. The two messages differ, and the
    // singular "1 enregistrement" is checked along with them.
    QTest::newRow("a table that announces 1 record and holds 5")
        << weeklyDefinition + 16 << QByteArray("\x05\x00\x00\x00", 4)
        << QByteArray("\x01\x00\x00\x00", 4)
        << QStringList{damaged
                       + QStringLiteral("la table « mémo » annonce 1 enregistrement, mais on en "
                                        "trouve 5.")};
    QTest::newRow("a table that announces 9 records and holds 5")
        << weeklyDefinition + 16 << QByteArray("\x05\x00\x00\x00", 4)
        << QByteArray("\x09\x00\x00\x00", 4)
        << QStringList{damaged
                       + QStringLiteral("la table « mémo » annonce 9 enregistrements, mais on "
                                        "n'en trouve que 5.")};
    // libmdb would walk the pages of the list of tables through a map it never got.
    QTest::newRow("a list of tables whose usage map is an empty row")
        << 2 * page + 55 << QByteArray("\x00\x06", 2) << QByteArray("\x01\x08", 2)
        << QStringList{damaged + QStringLiteral("la liste de ses tables est illisible.")};
    // With no replacement bytes the file ends at this offset, the start of the page that holds the
    // first record of personne. The table's definition on page 44 is still there.
    QTest::newRow("cut before the records of personne")
        << 46 * page << QByteArray() << QByteArray()
        << QStringList{QStringLiteral("le fichier Access est tronqué : "),
                       QStringLiteral("« personne »")};
    // The tables' own list is cut: the three tables are not "missing".
    QTest::newRow("cut inside the list of tables")
        << 6 * page << QByteArray() << QByteArray()
        << QStringList{QStringLiteral("le fichier Access est tronqué : la liste de ses tables est "
                                      "illisible.")};
}

// Damage that a genuine reader would pass over in silence, with an empty or a shortened value,
// a record left out, or an English warning: each is a French refusal naming where it is, and
// no file is written.
void TestImport::refusesDamage()
{
    QFETCH(qint64, at);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(QStringList, said);
    QFile genuine(test::fixture(QStringLiteral("access-jet4-Morvane.mdb")));
    QVERIFY(genuine.open(QIODevice::ReadOnly));
    QByteArray content = genuine.readAll();
    // Makes sure that the offset still falls on the bytes it was chosen for. If the fixture
    // changed, the test would stop here and not damage some other place. For the rows that cut the
    // file, both sides are empty.
    QCOMPARE(content.mid(at, before.size()), before);
    // An empty replacement means a cut. Otherwise the new bytes are as many as the old ones, so
    // every later offset stays valid.
    if (after.isEmpty())
        content.truncate(at);
    else
        content.replace(at, after.size(), after);
    QTemporaryDir sources;
    QTemporaryDir target;
    const QString path = sources.filePath(QStringLiteral("Ancien.mdb"));
    QVERIFY(test::writeFile(path, content));

    test::Console console;
    QCOMPARE(test::runTool({QStringLiteral("import"), path, target.path()}, console), 1);
    const QString err = console.errText();
    for (const QString &words : std::as_const(said))
        QVERIFY2(err.contains(words), qPrintable(err));
    // Whatever the damage, the message has to close by telling the user that no file was created.
    QVERIFY2(err.endsWith(QStringLiteral("Aucun fichier n'a été créé.\n")), qPrintable(err));
    QCOMPARE(test::entries(target.path()), QStringList());
    QCOMPARE(console.outText(), QString());
}

void TestImport::neverReplacesAnExistingDatabase()
{
    QTemporaryDir dir;
    test::Console first;
    // The sample gives the existing database some content to lose.
    QCOMPARE(test::runTool({QStringLiteral("init"), QStringLiteral("--sample"), dir.path()}, first),
             0);
    const QString path = dir.filePath(QStringLiteral("Morvane.mdb"));
    const QByteArray before = test::fileHash(path);

    test::Console console;
    // This same Access file was imported without trouble in initTestCase(), so the refusal can
    // only be due to the database already in the folder.
    QCOMPARE(test::runTool({QStringLiteral("import"),
                            test::fixture(QStringLiteral("access-jet4-Morvane.mdb")),
                            dir.path()},
                           console),
             1);
    QVERIFY2(console.errText().contains(QStringLiteral("existe déjà")),
             qPrintable(console.errText()));
    // The hash covers the whole file, so even a change that left the records alone would show.
    QCOMPARE(test::fileHash(path), before);
    QCOMPARE(test::entries(dir.path()), QStringList{QStringLiteral("Morvane.mdb")});
}

// A NUL character inside a memo, as another program may have left it: the text after it is
// kept, in a short memo stored beside its record and in the long one stored in pages of its own.
void TestImport::memoWithNulKeepsItsWholeText()
{
    QFile genuine(test::fixture(QStringLiteral("access-jet4-Morvane.mdb")));
    QVERIFY(genuine.open(QIODevice::ReadOnly));
    QByteArray bytes = genuine.readAll();
    QStringList wanted;
    // One memo of each kind: Mémo1 is the short one, Mémo3 the long one whose pages are read as a
    // chain.
    for (const char *field : {"Mémo1", "Mémo3"}) {
        QString text = memoPad().value(QString::fromUtf8(field)).toString();
        // Jet 4 keeps these texts in UTF-16 as they are; a NUL takes a space's place.
        // The long memo's pages each hold a part: its beginning is found.
        const QByteArray stored(reinterpret_cast<const char *>(text.utf16()),
                                std::min<qsizetype>(text.size(), 30) * 2);
        // Finds the memo by its first 30 characters at most, that is 60 bytes, as these lie
        // together even when the rest of the text is on other pages.
        const qsizetype at = bytes.indexOf(stored);
        QVERIFY2(at >= 0, field);
        // The first space from index 8 on, so that there is text before the NUL as well as after
        // it. Index n of the text is byte 2 * n of the stored memo: a space at 10 is at bytes 20
        // and 21, and both are set to zero.
        const qsizetype nul = text.indexOf(QLatin1Char(' '), 8);
        bytes[at + 2 * nul] = '\0';
        bytes[at + 2 * nul + 1] = '\0';
        // The expected text gets the same NUL, and only then are its line ends changed, as
        // removing carriage returns first would shift the index.
        text[nul] = QChar(0);
        wanted << withoutCarriageReturns(text);
    }
    QTemporaryDir dir;
    const QString access = dir.filePath(QStringLiteral("Ancien.mdb"));
    QVERIFY(test::writeFile(access, bytes));
    test::Console console;
    QCOMPARE(test::runTool({QStringLiteral("import"), access, dir.path()}, console), 0);
    const QList<QVariantList> got = test::rows(dir.filePath(QStringLiteral("Morvane.mdb")),
                                               QStringLiteral(R"(SELECT "Mémo1", "Mémo3")"
                                                              R"( FROM "Tableau_Mémo")"));
    QCOMPARE(got.size(), 1);
    // Comparing two QStrings takes their full length into account, so a text that stopped at the
    // NUL would differ from the expected one.
    QCOMPARE(got.first().value(0).toString(), wanted.at(0));
    QCOMPARE(got.first().value(1).toString(), wanted.at(1));
}

// The tests need no screen: a QCoreApplication is enough, even for the data sources that the
// window uses.
QTEST_GUILESS_MAIN(TestImport)
#include "tst_import.moc"
