/*
 * Exercises data::RecordSet on small SQLite databases: moving, finding, deleting, adding, sorting,
 * and reading keys at once or in the background. Record source texts and text sort keys are
 * checked on their own, without a database. The database cases insert rows through a
 * test::TestDatabase, then open a test::Connection on the same path and build the record set on
 * that, so the rows must be in place first. The largest table of cases is a small step language:
 * operations() plays the steps, and where() and kindName() turn the final position or the caught
 * DataError into the text that a row expects.
 */
#include "data/database.h"
#include "data/dataerror.h"
#include "data/recordset.h"
#include "data/recordsource.h"
#include "tests/support/connection.h"
#include "tests/support/testdatabase.h"

#include <QtTest>

using namespace morvane;
using morvane::data::DataError;

// Each case fills table mémo with weeks (in table order), opens "select * from mémo order by
// semaine", runs a few operations and looks at where the record set stands after the last one.
class TestRecordSet : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest pairs a slot with the one of the same name plus _data and runs it once for each row
    // added there. Renaming one of the two without the other would break that link.
    void operations_data();
    void operations();
    void orderOfText_data();
    void orderOfText();
    void recordSourceForms_data();
    void recordSourceForms();
    void orderKeyOfText_data();
    void orderKeyOfText();
    void fieldNamesIgnoreCase();
    void findsValueNotText();
    void largeSetOpensAsKeyset();
    void fieldGoneMeanwhileIsAnError();
    void keySetReadInBackground_data();
    void keySetReadInBackground();
};

namespace {

// Gives the word that follows "error:" in the expected column. The switch has no default, so a
// compiler can warn when a new kind is not listed here.
QString kindName(DataError::Kind kind)
{
    switch (kind) {
    case DataError::Kind::NotOpen:
        return QStringLiteral("NotOpen");
    case DataError::Kind::NoRecords:
        return QStringLiteral("NoRecords");
    case DataError::Kind::BeyondEnd:
        return QStringLiteral("BeyondEnd");
    case DataError::Kind::NoCurrentRecord:
        return QStringLiteral("NoCurrentRecord");
    case DataError::Kind::UnknownField:
        return QStringLiteral("UnknownField");
    case DataError::Kind::Engine:
        return QStringLiteral("Engine");
    }
    // A kind not listed above ends here and yields an empty text. The outcome is then a bare
    // "error:", which no row expects, so the case fails.
    return {};
}

// Where the record set stands: the current week number, "eof", "bof", "eof+bof" (empty),
// "none" (after Delete) or "new" (during addNew).
QString where(const data::RecordSet &records)
{
    // Asked before the position: addNew on an empty set has to read as "new", whatever eof() and
    // bof() answer at that moment.
    if (records.isAdding())
        return QStringLiteral("new");
    // Reading a value without a current record throws NoCurrentRecord, so hasCurrent() has to
    // guard the read. The week comes back as text, 10 as "10", to be compared with the expected
    // column.
    if (records.hasCurrent())
        return records.value(QStringLiteral("semaine")).toString();
    // Both ends together mean an empty set. This test has to come before the two single ones, or
    // an empty set would be reported as "eof".
    if (records.eof() && records.bof())
        return QStringLiteral("eof+bof");
    if (records.eof())
        return QStringLiteral("eof");
    if (records.bof())
        return QStringLiteral("bof");
    // Not adding, no current record and at neither end: the gap left by a deletion while other
    // records remain. Deleting the last remaining record gives "eof+bof" instead.
    return QStringLiteral("none");
}

} // namespace

// Steps are separated by blanks and take an argument after a colon, as in "next find:99". Weeks
// are listed in the order of insertion, so "10,2,44" is walked as 2, 10, 44. An empty step list
// checks the position right after opening.
void TestRecordSet::operations_data()
{
    QTest::addColumn<QString>("weeks");
    QTest::addColumn<QString>("operations");
    QTest::addColumn<QString>("expected"); // where it stands, or "error:Kind" of the last step
    // Compared after failing steps too. It is true where the latest search found nothing, and a
    // later successful search clears it.
    QTest::addColumn<bool>("noMatch");

    // empty
    QTest::newRow("empty: opens on no record") << ""
                                               << ""
                                               << "eof+bof" << false;
    // Moves in an empty set fail with NoRecords. BeyondEnd is kept for a set that has records but
    // is already past one of its ends.
    QTest::newRow("empty: first fails") << ""
                                        << "first"
                                        << "error:NoRecords" << false;
    QTest::newRow("empty: last fails") << ""
                                       << "last"
                                       << "error:NoRecords" << false;
    QTest::newRow("empty: next fails") << ""
                                       << "next"
                                       << "error:NoRecords" << false;
    QTest::newRow("empty: previous fails") << ""
                                           << "prev"
                                           << "error:NoRecords" << false;
    // A search without a result is no error, even in an empty set: it sets noMatch and leaves the
    // position alone.
    QTest::newRow("empty: find finds none") << ""
                                            << "find:2"
                                            << "eof+bof" << true;
    // Reading and deleting need a current record, so here they fail with NoCurrentRecord, where
    // the moves fail with NoRecords.
    QTest::newRow("empty: read fails") << ""
                                       << "read"
                                       << "error:NoCurrentRecord" << false;
    QTest::newRow("empty: delete fails") << ""
                                         << "delete"
                                         << "error:NoCurrentRecord" << false;
    QTest::newRow("empty: addNew begins") << ""
                                          << "addnew"
                                          << "new" << false;
    // first and last
    QTest::newRow("opens on the first in order") << "10,2,44"
                                                 << ""
                                                 << "2" << false;
    // Weeks sort as numbers. Sorted as text, "10" would come before "2", and one step from the
    // first record would show 2 instead of 10.
    QTest::newRow("weeks in numeric order") << "10,2,44"
                                            << "next"
                                            << "10" << false;
    QTest::newRow("last") << "10,2,44"
                          << "last"
                          << "44" << false;
    QTest::newRow("previous from first: before first") << "10,2,44"
                                                       << "prev"
                                                       << "bof" << false;
    QTest::newRow("read before first fails") << "10,2,44"
                                             << "prev read"
                                             << "error:NoCurrentRecord" << false;
    // Before first is a position that can be reached once: the first step goes from 2 to it, and
    // the second has nowhere to go and fails.
    QTest::newRow("previous before first fails") << "10,2,44"
                                                 << "prev prev"
                                                 << "error:BeyondEnd" << false;
    // The step from before first lands on the first record, 2, and does not skip to 10.
    QTest::newRow("next from before first: first") << "10,2,44"
                                                   << "prev next"
                                                   << "2" << false;
    // beyond the last
    QTest::newRow("next from last: after last") << "10,2,44"
                                                << "last next"
                                                << "eof" << false;
    QTest::newRow("next after last fails") << "10,2,44"
                                           << "last next next"
                                           << "error:BeyondEnd" << false;
    // After last is not a dead end: last, and prev in the next row, both return to 44.
    QTest::newRow("after last, last shows it again") << "10,2,44"
                                                     << "last next last"
                                                     << "44" << false;
    QTest::newRow("previous from after last: last") << "10,2,44"
                                                    << "last next prev"
                                                    << "44" << false;
    QTest::newRow("read after last fails") << "10,2,44"
                                           << "last next read"
                                           << "error:NoCurrentRecord" << false;
    // Delete
    QTest::newRow("delete: none current") << "10,2,44"
                                          << "delete"
                                          << "none" << false;
    // The deleted record's place is kept until the next move. With 2 deleted, next shows 10;
    // counting from the record that moved up into the gap would skip to 44.
    QTest::newRow("delete then next: the one after") << "10,2,44"
                                                     << "delete next"
                                                     << "10" << false;
    // The same gap seen from the other side: next stands on 10, delete removes it, and prev shows
    // 2.
    QTest::newRow("delete then previous: the one before") << "10,2,44"
                                                          << "next delete prev"
                                                          << "2" << false;
    QTest::newRow("delete first then previous: before first") << "10,2,44"
                                                              << "delete prev"
                                                              << "bof" << false;
    QTest::newRow("delete last then next: after last") << "10,2,44"
                                                       << "last delete next"
                                                       << "eof" << false;
    // Deletion does not move on to a neighbour, so a second delete finds no current record and
    // cannot remove 10 by accident.
    QTest::newRow("delete twice fails") << "10,2,44"
                                        << "delete delete"
                                        << "error:NoCurrentRecord" << false;
    QTest::newRow("read after delete fails") << "10,2,44"
                                             << "delete read"
                                             << "error:NoCurrentRecord" << false;
    QTest::newRow("delete the only record: empty") << "7"
                                                   << "delete"
                                                   << "eof+bof" << false;
    // Once its only record is deleted, the set counts as empty, so next fails with NoRecords and
    // not with BeyondEnd.
    QTest::newRow("delete the only record then next fails") << "7"
                                                            << "delete next"
                                                            << "error:NoRecords" << false;
    QTest::newRow("delete then first") << "10,2,44"
                                       << "delete first"
                                       << "10" << false;
    // FindFirst
    QTest::newRow("find") << "10,2,44"
                          << "find:44"
                          << "44" << false;
    // A failed search must not move: next stands on 10, find:99 finds nothing, and 10 is still
    // current.
    QTest::newRow("find nothing: current stays") << "10,2,44"
                                                 << "next find:99"
                                                 << "10" << true;
    QTest::newRow("find nothing after last: stays after last") << "10,2,44"
                                                               << "last next find:99"
                                                               << "eof" << true;
    QTest::newRow("find after delete") << "10,2,44"
                                       << "delete find:44"
                                       << "44" << false;
    QTest::newRow("find after no match clears noMatch") << "10,2,44"
                                                        << "find:99 find:2"
                                                        << "2" << false;
    QTest::newRow("find the first of equal weeks") << "5,3,5"
                                                   << "find:5 read"
                                                   << "5" << false;
    // AddNew
    QTest::newRow("addNew: none current") << "10,2,44"
                                          << "addnew"
                                          << "new" << false;
    // The record being added is not yet a current record, so delete refuses it and leaves the
    // stored ones alone.
    QTest::newRow("addNew then delete fails") << "10,2,44"
                                              << "addnew delete"
                                              << "error:NoCurrentRecord" << false;
    // cancelNew has to restore the position held before addNew, here 10, and not go back to the
    // first record.
    QTest::newRow("addNew given up: back where it was") << "10,2,44"
                                                        << "next addnew cancel"
                                                        << "10" << false;
    // After write the new record is the current one, placed by its week: 2, 10, 12, 44. The two
    // rows below step away from such a place, to 44 after 12 and to 2 before 3.
    QTest::newRow("addNew stored: in its place") << "10,2,44"
                                                 << "addnew write:12"
                                                 << "12" << false;
    QTest::newRow("stored new record: next goes on from it") << "10,2,44"
                                                             << "addnew write:12 next"
                                                             << "44" << false;
    QTest::newRow("stored new record: previous goes back from it") << "10,2,44"
                                                                   << "addnew write:3 prev"
                                                                   << "2" << false;
    QTest::newRow("stored new record in an empty set") << ""
                                                       << "addnew write:9 next"
                                                       << "eof" << false;
}

void TestRecordSet::operations()
{
    QFETCH(QString, weeks);
    QFETCH(QString, operations);
    QFETCH(QString, expected);
    QFETCH(bool, noMatch);

    // Built anew for each row, so that the deletions and additions of one row do not reach the
    // next.
    test::TestDatabase database;
    int serial = 0;
    // Empty parts are skipped, so an empty list inserts nothing; otherwise it would give one
    // record with week 0. The serial number tells equal weeks apart: "5,3,5" gets memo 1, memo 2
    // and memo 3.
    for (const QString &week : weeks.split(QLatin1Char(','), Qt::SkipEmptyParts))
        database.exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (?, ?)"),
                      {week.toInt(), QStringLiteral("memo %1").arg(++serial)});

    const test::Connection connection(database.path());
    QVERIFY(connection.isOpen());
    // Stands outside the try block: a failure to open is then not mistaken for the error a row
    // expects, and noMatch() can still be asked after a step has thrown.
    data::RecordSet records(connection.db(), {QStringLiteral("mémo"), QStringLiteral("semaine")});
    QString outcome;
    try {
        for (const QString &step : operations.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            // "find:44" splits into "find" and "44". A step without a colon, such as "next",
            // leaves an empty argument, which the moves do not use.
            const QString name = step.section(QLatin1Char(':'), 0, 0);
            const QString argument = step.section(QLatin1Char(':'), 1);
            if (name == QLatin1String("first"))
                records.moveFirst();
            else if (name == QLatin1String("last"))
                records.moveLast();
            else if (name == QLatin1String("next"))
                records.moveNext();
            else if (name == QLatin1String("prev"))
                records.movePrevious();
            else if (name == QLatin1String("find"))
                records.findFirst(QStringLiteral("Semaine"), argument.toInt());
            else if (name == QLatin1String("delete"))
                records.deleteCurrent();
            else if (name == QLatin1String("addnew"))
                records.addNew();
            else if (name == QLatin1String("cancel"))
                records.cancelNew();
            else if (name == QLatin1String("write"))
                records.write({{*records.fieldIndex(QStringLiteral("semaine")), argument.toInt()}});
            else if (name == QLatin1String("read"))
                records.value(QStringLiteral("commentaire"));
            else
                QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
        }
        // Reached when no step has thrown. It stays inside the try block because where() reads a
        // value, which may throw a DataError as well.
        outcome = where(records);
    } catch (const DataError &error) {
        outcome = QStringLiteral("error:") + kindName(error.kind());
    }
    QCOMPARE(outcome, expected);
    QCOMPARE(records.noMatch(), noMatch);
}

void TestRecordSet::orderOfText_data()
{
    QTest::addColumn<QStringList>("tableOrder");
    QTest::addColumn<QStringList>("expected");

    // The keys are dupont, dupont, emile, eric and zoe. The two equal ones keep their order of
    // insertion, and Émile precedes Eric because m comes before r once the accent is gone.
    QTest::newRow("case and accents set aside, equal names in table order")
        << QStringList{"Zoé", "dupont", "Eric", "Émile", "Dupont"}
        << QStringList{"dupont", "Dupont", "Émile", "Eric", "Zoé"};
    // The reverse of the pair above: neither case wins, the table order decides.
    QTest::newRow("upper case first in the table stays first")
        << QStringList{"Dupont", "dupont"} << QStringList{"Dupont", "dupont"};
    // Œdipe sorts as oedipe, before oeuvre because d comes before u. Ça sorts as ca, before
    // cyrano.
    QTest::newRow("ligatures and cedilla") << QStringList{"Oeuvre", "Œdipe", "Cyrano", "Ça"}
                                           << QStringList{"Ça", "Cyrano", "Œdipe", "Oeuvre"};
    // Signs count in the order: after the common d, a blank comes before an apostrophe, and both
    // come before the u of dupont.
    QTest::newRow("apostrophe and blank") << QStringList{"Dupont", "d'Alembert", "D Artagnan"}
                                          << QStringList{"D Artagnan", "d'Alembert", "Dupont"};
}

void TestRecordSet::orderOfText()
{
    QFETCH(QStringList, tableOrder);
    QFETCH(QStringList, expected);

    test::TestDatabase database;
    for (const QString &name : tableOrder)
        database.exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES (?)"), {name});
    // Leaves Nom_pers Null. It is inserted last although it has to be walked first, so its place
    // cannot come from the table order.
    database.exec(QStringLiteral("INSERT INTO personne (Tph) VALUES ('sans nom')"));

    const test::Connection connection(database.path());
    QVERIFY(connection.isOpen());
    data::RecordSet records(connection.db(),
                            {QStringLiteral("personne"), QStringLiteral("nom_pers")});
    QStringList walked;
    while (!records.eof()) {
        // The field is asked for in upper case while the source names it in lower case, so the
        // walk also depends on names being matched without regard to case.
        walked << records.value(QStringLiteral("NOM_PERS")).toString();
        records.moveNext();
    }
    // A Null name comes first, as SQLite orders Null before any text.
    QCOMPARE(walked, QStringList{QString()} + expected);
}

// Two forms are accepted: a single word naming a table, or "select * from" a table, with an
// optional "order by" one field and a final semicolon. Refused texts expect no result at all, so
// their last two columns stay empty.
void TestRecordSet::recordSourceForms_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("orderField");

    QTest::newRow("bare table") << QStringLiteral("Tableau_Mémo") << true
                                << QStringLiteral("Tableau_Mémo") << QString();
    QTest::newRow("bare table, blanks") << QStringLiteral(" \tTableau_Mémo \n") << true
                                        << QStringLiteral("Tableau_Mémo") << QString();
    QTest::newRow("ordered") << QStringLiteral("select * from mémo order by semaine") << true
                             << QStringLiteral("mémo") << QStringLiteral("semaine");
    QTest::newRow("upper case, semicolon")
        << QStringLiteral("SELECT * FROM personne ORDER BY nom_pers;") << true
        << QStringLiteral("personne") << QStringLiteral("nom_pers");
    QTest::newRow("unordered, spaced semicolon") << QStringLiteral("select * from personne ; ")
                                                 << true << QStringLiteral("personne") << QString();
    QTest::newRow("any blanks") << QStringLiteral(
        "  select  *\tfrom\npersonne  order\tby  nom_pers ")
                                << true << QStringLiteral("personne") << QStringLiteral("nom_pers");
    // One final semicolon is dropped, no more: "t;;" gives the table name "t;".
    QTest::newRow("one semicolon taken")
        << QStringLiteral("select * from t;;") << true << QStringLiteral("t;") << QString();
    QTest::newRow("empty") << QString() << false << QString() << QString();
    QTest::newRow("fields named") << QStringLiteral("select nom from personne") << false
                                  << QString() << QString();
    QTest::newRow("no table") << QStringLiteral("select * from") << false << QString() << QString();
    QTest::newRow("two tables") << QStringLiteral("select * from a b") << false << QString()
                                << QString();
    // The words must be separated by blanks, so "select*from" is not recognised although SQL would
    // accept it.
    QTest::newRow("no blanks") << QStringLiteral("select*from t") << false << QString()
                               << QString();
    QTest::newRow("no order field")
        << QStringLiteral("select * from t order by") << false << QString() << QString();
    QTest::newRow("order without by")
        << QStringLiteral("select * from t order nom") << false << QString() << QString();
    QTest::newRow("where clause") << QStringLiteral("select * from t where 1 order by nom") << false
                                  << QString() << QString();
    QTest::newRow("two words") << QStringLiteral("deux mots") << false << QString() << QString();
    // The semicolon belongs to the select form; a bare table name does not lose it and is refused.
    QTest::newRow("bare table with semicolon")
        << QStringLiteral("t;") << false << QString() << QString();
    QTest::newRow("a longer first word")
        << QStringLiteral("selectall * from t") << false << QString() << QString();
    // A text beginning with "select" is not tried as a bare table name, even when it is a single
    // word.
    QTest::newRow("a table named like the keyword")
        << QStringLiteral("selection") << false << QString() << QString();
}

void TestRecordSet::recordSourceForms()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const std::optional<data::RecordSource> source = data::parseRecordSource(text);
    QCOMPARE(source.has_value(), valid);
    // A refused text leaves the optional empty, and reading table or orderField through it would
    // be undefined behaviour.
    if (!valid)
        return;
    QFETCH(QString, table);
    QFETCH(QString, orderField);
    QCOMPARE(source->table, table);
    QCOMPARE(source->orderField, orderField);
}

void TestRecordSet::orderKeyOfText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("key");

    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("ASCII upper case")
        << QStringLiteral("D'Artagnan 12") << QStringLiteral("d'artagnan 12");
    QTest::newRow("French accents")
        << QStringLiteral("ÉMILE Zoé Noël Ça") << QStringLiteral("emile zoe noel ca");
    // One letter may become two, so a key can be longer than its text: "ßß" gives the four letters
    // of "ssss".
    QTest::newRow("letters folding to two") << QStringLiteral("Œdipe Æsir Straße Þór ßß")
                                            << QStringLiteral("oedipe aesir strasse thor ssss");
    // × and ÷ sit among the accented letters in Latin-1, so folding that treated the whole range
    // as letters would alter them.
    QTest::newRow("signs kept") << QStringLiteral("2×3÷1") << QStringLiteral("2×3÷1");
    // The stroke of Ł is not a separable accent in Unicode, so the letter is lowered to ł and does
    // not become l.
    QTest::newRow("no decomposition: case folded")
        << QStringLiteral("Łukasz") << QStringLiteral("łukasz");
    QTest::newRow("Greek with tonos") << QStringLiteral("Ελένη") << QStringLiteral("ελενη");
    QTest::newRow("Cyrillic after Latin")
        << QStringLiteral("Dupont Ёлка") << QStringLiteral("dupont елка");
    // The two first letters of the key look alike but differ: Ё gives the Cyrillic е, É the Latin
    // e. Both scripts must fold properly within one text.
    QTest::newRow("Latin after Cyrillic") << QStringLiteral("ЁÉa") << QStringLiteral("еea");
    QTest::newRow("compatibility ligature") << QStringLiteral("ﬁlm") << QStringLiteral("film");
}

void TestRecordSet::orderKeyOfText()
{
    QFETCH(QString, text);
    QFETCH(QString, key);
    QCOMPARE(data::textOrderKey(text), key);
}

void TestRecordSet::fieldNamesIgnoreCase()
{
    // Starts without tables, so that the table can be created here with the exact spellings under
    // test.
    test::TestDatabase database(test::TestDatabase::Content::Empty);
    database.exec(QStringLiteral("CREATE TABLE \"TABLEAU_MÉMO\" (\"MÉMO1\" TEXT, \"mémo2\" TEXT, "
                                 "\"Mémo3\" TEXT, \"MéMo4\" TEXT)"));
    database.exec(
        QStringLiteral("INSERT INTO \"TABLEAU_MÉMO\" VALUES ('un', 'deux', 'trois', 'quatre')"));

    const test::Connection connection(database.path());
    QVERIFY(connection.isOpen());
    // SQLite ignores case for ASCII letters alone, so matching Tableau_Mémo to TABLEAU_MÉMO, or
    // mémo1 to MÉMO1, needs É and é to be compared outside it. The empty second part asks for no
    // order.
    data::RecordSet records(connection.db(), {QStringLiteral("Tableau_Mémo"), {}});
    QCOMPARE(records.value(QStringLiteral("mémo1")).toString(), QStringLiteral("un"));
    QCOMPARE(records.value(QStringLiteral("MÉMO2")).toString(), QStringLiteral("deux"));
    QCOMPARE(records.value(QStringLiteral("mémo3")).toString(), QStringLiteral("trois"));
    QCOMPARE(records.value(QStringLiteral("Mémo4")).toString(), QStringLiteral("quatre"));
    // A name that fits no column in any case must throw; a Null value would pass for an empty
    // field.
    QVERIFY_THROWS_EXCEPTION(DataError, records.value(QStringLiteral("mémo5")));
}

void TestRecordSet::findsValueNotText()
{
    // Each name holds a character with a meaning in SQL text or patterns. The last one, pasted
    // between quotes, would make a condition true for every record.
    const QStringList names{"O'Brien", "say \"hi\"", "100%", "back\\slash", "x' OR '1'='1"};
    test::TestDatabase database;
    for (const QString &name : names)
        database.exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES (?)"), {name});

    const test::Connection connection(database.path());
    QVERIFY(connection.isOpen());
    data::RecordSet records(connection.db(),
                            {QStringLiteral("personne"), QStringLiteral("nom_pers")});
    for (const QString &name : names) {
        // Gives each search the same starting point, so the result does not depend on where the
        // previous name was found.
        records.moveFirst();
        records.findFirst(QStringLiteral("nom_pers"), name);
        QVERIFY2(!records.noMatch(), qPrintable(name));
        QCOMPARE(records.value(QStringLiteral("nom_pers")).toString(), name);
    }
    // As a pattern, "%" would match every name in the table. As a value it equals none of them,
    // not even "100%".
    records.findFirst(QStringLiteral("nom_pers"), QStringLiteral("%"));
    QVERIFY(records.noMatch());
}

void TestRecordSet::largeSetOpensAsKeyset()
{
    // A walk over many records reaches every one once, in order, across fetch blocks.
    test::TestDatabase database;
    // Weeks go in backwards, 1000 for the first row down to 1 for the last, so a walk in table
    // order would fail on its first record.
    database.exec(QStringLiteral(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO mémo (Semaine, Commentaire) SELECT 1001 - i, 'm' || i FROM n"));
    const test::Connection connection(database.path());
    QVERIFY(connection.isOpen());
    data::RecordSet records(connection.db(), {QStringLiteral("mémo"), QStringLiteral("semaine")});
    // The full count has to be known right after opening, before any move.
    QCOMPARE(records.recordCount(), 1000);
    int expected = 1;
    while (!records.eof()) {
        QCOMPARE(records.value(QStringLiteral("semaine")).toInt(), expected++);
        records.moveNext();
    }
    // Catches a walk that stops early: after week 1000 the counter stands at 1001.
    QCOMPARE(expected, 1001);
    // The walk ended after the last record, so the first step back shows 1000 and the two
    // hundredth 1001 - 200 = 801.
    for (int i = 0; i < 200; ++i)
        records.movePrevious();
    QCOMPARE(records.value(QStringLiteral("semaine")).toInt(), 801);
}

void TestRecordSet::fieldGoneMeanwhileIsAnError()
{
    // A field renamed by another program after the opening: SQLite would read a quoted name it
    // no longer knows as a text, and the record would show its field's name as its value.
    test::TestDatabase database;
    database.exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Anne', '01')"));
    const test::Connection connection(database.path());
    QVERIFY(connection.isOpen());
    data::RecordSet records(connection.db(),
                            {QStringLiteral("personne"), QStringLiteral("Nom_pers")});
    // Done through the test database after the record set has opened, so the record set still
    // holds the field name Tph that the table has lost.
    database.exec(QStringLiteral("ALTER TABLE personne RENAME COLUMN Tph TO Téléphone"));
    QString shown;
    try {
        shown = records.value(QStringLiteral("Tph")).toString();
    } catch (const DataError &error) {
        // The kind is Engine and not UnknownField: the record set knew the field when it opened,
        // and the failure shows when the value is read.
        QCOMPARE(kindName(error.kind()), QStringLiteral("Engine"));
        // The expected error ends the test here, so the failure below is reached when the read
        // returned something.
        return;
    }
    QFAIL(qPrintable(QStringLiteral("the record showed « %1 »").arg(shown)));
}

void TestRecordSet::keySetReadInBackground_data()
{
    QTest::addColumn<int>("rows");
    // One part, then as many parts as the machine has threads for, up to four.
    QTest::newRow("small table") << 5000;
    QTest::newRow("three parts at most") << 30000;
    QTest::newRow("four parts at most") << 45000;
}

void TestRecordSet::keySetReadInBackground()
{
    // Read on connections of their own while the window shows, in parts for a large table:
    // the same records, in the same order, as when read at once. Equal names are many, and
    // cross the parts' bounds.
    QFETCH(int, rows);
    // The query gives Émile, dupont, Dupont and Null names in turn, followed by i % 7; Null joined
    // to a number stays Null. As dupont and Dupont sort alike, thousands of rows share 15 distinct
    // keys: seven for each of the two names, and Null. Tph holds the row's own number, which tells
    // equal names apart.
    test::TestDatabase database;
    database
        .exec(QStringLiteral(
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                  "INSERT INTO personne (Nom_pers, Tph) SELECT CASE i % 4 WHEN 0 THEN 'Émile ' "
                  "WHEN 1 THEN 'dupont ' WHEN 2 THEN 'Dupont ' ELSE NULL END || (i % 7), i FROM n"),
              {rows});
    const test::Connection connection(database.path());
    QVERIFY(connection.isOpen());
    const data::RecordSource source{QStringLiteral("personne"), QStringLiteral("nom_pers")};
    data::RecordSet now(connection.db(), source);
    // WhenAsked puts off the reading of the keys that the record set above does while it is built.
    data::RecordSet later(connection.db(), source, data::RecordSet::Reading::WhenAsked);
    later.readKeysInBackground();
    // Called after the background reading has begun, and before the count and the walk, which need
    // the complete set of keys.
    later.readKeys();
    QCOMPARE(later.recordCount(), rows);
    QStringList walkedNow, walkedLater;
    while (!now.eof()) {
        walkedNow << now.value(QStringLiteral("Tph")).toString();
        now.moveNext();
    }
    while (!later.eof()) {
        walkedLater << later.value(QStringLiteral("Tph")).toString();
        later.moveNext();
    }
    // Compares whole sequences. Since each Tph is unique, a lost or repeated record, or two equal
    // names swapped where parts are joined, makes the lists differ.
    QCOMPARE(walkedLater, walkedNow);
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestRecordSet)
#include "tst_recordset.moc"
