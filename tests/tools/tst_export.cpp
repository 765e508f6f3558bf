/*
 * Checks what the export command writes by reading it back independently. The round-trip tests
 * store rows in a TestDatabase, call test::runTool with a Console that collects both output
 * streams, then parse the text, taken from a file or from standard output, and compare it with
 * what was stored. vCard text goes through parseVCards, which undoes folding and escaping with its
 * own code, and JSON through QJsonDocument. The folding test calls vcard::foldLine directly, and
 * the refusal test checks that a failed export gives its reason and leaves the output folder as it
 * was. Databases and folders are local to each test run, so the tests share no state.
 */
#include "tests/support/testdatabase.h"
#include "tests/tools/toolstest.h"
#include "vcard/vcard.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QtTest>

using namespace morvane;

namespace {

// One unfolded content line: "TEL;TYPE=voice:01" gives the name TEL, the parameter list
// [TYPE=voice] and the value 01. The name is stored in upper case, the parameters as written, and
// the value with its escapes already undone.
struct Property
{
    QString name;
    QStringList parameters;
    QString value;
};
using Card = QList<Property>;

// Reads vCard text as a receiving program would: CR LF line ends, lines unfolded, values
// unescaped. Whatever breaks RFC 6350 fails the test that calls it.
QList<Card> parseVCards(const QByteArray &text)
{
    QList<Card> cards;
    // Empty text is no failure here and gives an empty list, so callers must compare the number of
    // cards themselves.
    if (text.isEmpty())
        return cards;
    // QVERIFY2, QCOMPARE and QFAIL leave the enclosing function with a plain return, which a
    // function returning a list does not allow; hence the void lambda. After a failure the test is
    // marked as failed, but the caller still receives the cards completed so far and goes on with
    // them.
    [&] {
        QVERIFY2(text.endsWith("\r\n"), "the last line has no CR LF");
        QStringList logical;
        QList<QByteArray> physical = text.split('\n');
        physical.removeLast(); // what follows the last line end: nothing
        for (const QByteArray &raw : std::as_const(physical)) {
            QVERIFY2(raw.endsWith('\r'), "a line ends without CR LF");
            const QByteArray line = raw.chopped(1);
            QVERIFY2(!line.contains('\r'), "a lone CR");
            // The CR is already gone from the line and the LF went with the split, so the limit
            // counts content only, including the leading space of a continuation line.
            QVERIFY2(line.size() <= vcard::maxLineOctets, line.constData());
            // Each physical line is whole UTF-8 on its own: no sequence was split by folding.
            QStringDecoder decoder(QStringDecoder::Utf8);
            const QString decoded = decoder.decode(line);
            // The conversion takes place when the result of decode() is stored in the QString, so
            // the error state means something only after that statement.
            QVERIFY2(!decoder.hasError(), line.constData());
            if (line.startsWith(' ') || line.startsWith('\t')) {
                // Without this check last() would be called on an empty list. Just one character
                // is dropped from a continuation, since any further space belongs to the value.
                QVERIFY2(!logical.isEmpty(), "a continuation line first");
                logical.last() += decoded.mid(1);
            } else {
                logical << decoded;
            }
        }
        Card card;
        for (const QString &line : std::as_const(logical)) {
            // The first colon ends the head, and later ones belong to the value, as in a name that
            // begins with "C:". Position 0 would mean an empty name and -1 no colon at all, so
            // both are refused. This relies on parameters that hold no colon or semicolon of their
            // own.
            const qsizetype colon = line.indexOf(QLatin1Char(':'));
            QVERIFY2(colon > 0, qPrintable(line));
            QStringList head = line.left(colon).split(QLatin1Char(';'));
            // Initialisers in braces are evaluated from left to right, so takeFirst() has already
            // removed the name when the rest of head is copied as parameters. With a parenthesised
            // call that order would not be guaranteed.
            Property property{head.takeFirst().toUpper(), head, {}};
            const QString raw = line.mid(colon + 1);
            for (qsizetype i = 0; i < raw.size(); ++i) {
                const QChar c = raw.at(i);
                // Each value is read as a single text, in which a bare comma or semicolon can only
                // be a forgotten escape. A property with several components, such as N, would
                // therefore fail here and needs its own parsing if it is ever exported.
                QVERIFY2(c != QLatin1Char(',') && c != QLatin1Char(';'),
                         qPrintable(QStringLiteral("unescaped separator in ") + line));
                if (c != QLatin1Char('\\')) {
                    property.value += c;
                    continue;
                }
                QVERIFY2(i + 1 < raw.size(), "a backslash at the end of a value");
                // The escaped character is consumed together with its backslash. Two backslashes
                // followed by n thus give one backslash and the letter n, not a line end.
                const QChar next = raw.at(++i);
                if (next == QLatin1Char('n') || next == QLatin1Char('N'))
                    property.value += QLatin1Char('\n');
                else if (next == QLatin1Char('\\') || next == QLatin1Char(',')
                         || next == QLatin1Char(';'))
                    property.value += next;
                else
                    QFAIL(qPrintable(QStringLiteral("unknown escape in ") + line));
            }
            // A card still open at BEGIN means that the previous one was never closed, or that
            // properties stand outside any card.
            if (property.name == QLatin1String("BEGIN")) {
                QVERIFY(card.isEmpty());
                QCOMPARE(property.value, QStringLiteral("VCARD"));
            }
            card << property;
            if (property.name == QLatin1String("END")) {
                QCOMPARE(property.value, QStringLiteral("VCARD"));
                // BEGIN, VERSION, at least one other property, and END. The check also keeps at(1)
                // below within range, and VERSION has to come directly after BEGIN.
                QVERIFY(card.size() >= 4);
                QCOMPARE(card.at(1).name, QStringLiteral("VERSION"));
                QCOMPARE(card.at(1).value, QStringLiteral("4.0"));
                cards << card;
                card.clear();
            }
        }
        // END clears the card, so anything left over here was never closed.
        QVERIFY2(card.isEmpty(), "a card without END");
    }();
    return cards;
}

// The values of every property `name` (with `parameter` among its parameters, if given).
QStringList values(const Card &card, const QString &name, const QString &parameter = {})
{
    QStringList found;
    for (const Property &property : card) {
        // The name is compared exactly and must be passed in upper case, as parseVCards stores it.
        // Parameters are matched whole but without regard to case, so "type=VOICE" answers to
        // "TYPE=voice".
        if (property.name == name
            && (parameter.isEmpty() || property.parameters.contains(parameter, Qt::CaseInsensitive)))
            found << property.value;
    }
    return found;
}

// One row to insert into "personne", its fields in the order in which storePersons binds them. A
// null QVariant is stored as NULL, which differs from an empty text.
struct Person
{
    QVariant name, telephone, email, fax, mobile;
};

// One round takes 20 octets while the number has one digit and 21 once it has two. Ten rounds give
// 200 octets, the next 221 and the twelfth 242, where the loop stops; that fills more than three
// lines of 75 octets.
QString longName()
{
    // Accented letters of two, three and four octets at every offset around the fold.
    QString name;
    for (int i = 0; name.toUtf8().size() < 230; ++i)
        name += QStringLiteral("Éloïse-€-%1-😀 ").arg(i);
    return name;
}

// Between them the rows hold every character that the vCard reader expects to be escaped (comma,
// semicolon, backslash, line end), both kinds of line end, commas in a telephone field, a row
// without a name and a name that must be folded. Their number is repeated in the message that
// vcardReadsBack expects.
QList<Person> trickyPersons()
{
    const QVariant null;
    return {
        {QStringLiteral("Dupont, Jean; dit \"Jeannot\""),
         QStringLiteral("01 23 45 67 89"),
         QStringLiteral("jean.dupont@example.org"),
         null,
         QStringLiteral("06 12 34 56 78")},
        {QStringLiteral("d'Artagnan Charles"), null, null, QStringLiteral("05 62 00 00 01"), null},
        {QStringLiteral("Zoé\nà la ligne\r\npuis encore"),
         QStringLiteral("poste 12, bureau 3"),
         null,
         null,
         null},
        {null, QStringLiteral("04 00 00 00 00"), null, null, null},
        {QStringLiteral("C:\\dossiers\\Hélène"),
         null,
         QStringLiteral("helene@example.org"),
         null,
         QStringLiteral("07 11 22 33 44")},
        {longName(), null, null, null, null},
    };
}

// Rows go in one by one in list order, which vcardReadsBack relies on when it compares card i with
// person i. Binding the values lets quotes, backslashes and line ends reach the table without any
// SQL quoting.
void storePersons(const test::TestDatabase &db, const QList<Person> &persons)
{
    for (const Person &p : persons) {
        db.exec(QStringLiteral(R"(INSERT INTO "personne" ("Nom_pers", "Tph", "E_mail", "Fax",
                                  "Portable") VALUES (?, ?, ?, ?, ?))"),
                {p.name, p.telephone, p.email, p.fax, p.mobile});
    }
}

// A file that cannot be opened gives an empty string, just like an empty file. Callers notice
// because their next comparison fails: no cards are found, the JSON does not parse, or the
// expected content differs.
QString readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

// `morvane-db export`: what another program reads back from the vCard and JSON files.
class TestExport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs each slot once for every row that the slot of the same name with the suffix
    // _data has added, and QFETCH reads the columns by name. Renaming one of a pair means renaming
    // the other.
    void vcardReadsBack_data();
    void vcardReadsBack();
    void foldsWithoutSplittingCharacters_data();
    void foldsWithoutSplittingCharacters();
    void jsonReadsBack_data();
    void jsonReadsBack();
    void refuses_data();
    void refuses();
    void vcardHoldsNoControlCharacters_data();
    void vcardHoldsNoControlCharacters();
};

void TestExport::vcardReadsBack_data()
{
    QTest::addColumn<bool>("toStandardOutput");
    QTest::newRow("to a file") << false;
    QTest::newRow("to standard output") << true;
}

void TestExport::vcardReadsBack()
{
    QFETCH(bool, toStandardOutput);
    test::TestDatabase db;
    const QList<Person> persons = trickyPersons();
    storePersons(db, persons);
    QTemporaryDir out;
    // "-" as the file name sends the export to standard output. Otherwise the path lies in a new
    // temporary folder, since the command refuses to write over an existing file.
    const QString file = toStandardOutput ? QStringLiteral("-")
                                          : out.filePath(QStringLiteral("contacts.vcf"));

    test::Console console;
    QCOMPARE(test::runTool({QStringLiteral("export"), QStringLiteral("--vcard"), file, db.dir()},
                           console),
             0);
    QCOMPARE(console.errText(), QString());
    const QString text = toStandardOutput ? console.outText() : readFile(file);
    // The summary is looked for only when exporting to a file. On standard output the text is the
    // vCard data itself, and an extra line in it would make parseVCards fail. The 6 is the number
    // of rows in trickyPersons.
    if (!toStandardOutput)
        QVERIFY2(console.outText().contains(QStringLiteral("6 personnes")),
                 qPrintable(console.outText()));

    const QList<Card> cards = parseVCards(text.toUtf8());
    // QCOMPARE returns from the test on a mismatch, so at(i) below stays within both lists.
    QCOMPARE(cards.size(), persons.size());
    for (qsizetype i = 0; i < persons.size(); ++i) {
        const Person &person = persons.at(i);
        const Card &card = cards.at(i);
        // A null name turns into an empty string here, so a person without a name is still
        // expected to have exactly one FN, with an empty value.
        QString name = person.name.toString();
        // A vCard value knows a single escape for a line end, and parseVCards reads it as LF. A CR
        // LF stored in the database therefore comes back as LF alone.
        name.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        QCOMPARE(values(card, QStringLiteral("FN")), QStringList{name});
        // A null field must give no property at all, not an empty one; any other must give exactly
        // one.
        const auto expect = [](const QVariant &value) {
            return value.isNull() ? QStringList() : QStringList{value.toString()};
        };
        QCOMPARE(values(card, QStringLiteral("TEL"), QStringLiteral("TYPE=voice")),
                 expect(person.telephone));
        QCOMPARE(values(card, QStringLiteral("TEL"), QStringLiteral("TYPE=fax")),
                 expect(person.fax));
        QCOMPARE(values(card, QStringLiteral("TEL"), QStringLiteral("TYPE=cell")),
                 expect(person.mobile));
        QCOMPARE(values(card, QStringLiteral("EMAIL")), expect(person.email));
        // The total catches a TEL that carries none of the three types, which the comparisons
        // above would pass over. The first person has a telephone and a mobile but no fax, so 1 +
        // 0 + 1 = 2 TEL are expected.
        QCOMPARE(values(card, QStringLiteral("TEL")).size(),
                 expect(person.telephone).size() + expect(person.fax).size()
                     + expect(person.mobile).size());
    }
}

void TestExport::foldsWithoutSplittingCharacters_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("74 octets") << QString(70, QLatin1Char('a'));
    QTest::newRow("75 octets") << QString(71, QLatin1Char('a'));
    QTest::newRow("76 octets") << QString(72, QLatin1Char('a'));
    // "FN:" and 71 letters make 74 octets, so the first é would take octets 75 and 76 and must
    // move whole to the next line. In the next two rows 73 octets precede the three of € and 72
    // the four of 😀, so those characters straddle the limit too.
    QTest::newRow("é across octet 75") << QString(71, QLatin1Char('a')) + QStringLiteral("éééé");
    QTest::newRow("€ across octet 75") << QString(70, QLatin1Char('a')) + QStringLiteral("€€€€");
    QTest::newRow("😀 across octet 75") << QString(69, QLatin1Char('a')) + QStringLiteral("😀😀");
    QTest::newRow("only é, many lines") << QString(300, QChar(0xE9));
    QTest::newRow("only 😀, many lines") << QStringLiteral("😀").repeated(120);
}

void TestExport::foldsWithoutSplittingCharacters()
{
    QFETCH(QString, value);
    const QByteArray line = "FN:" + value.toUtf8();
    const QByteArray folded = vcard::foldLine(line);
    QByteArray unfolded;
    // Dropping the final CR LF first avoids an empty last item. It also leaves the last line
    // without a CR, which is why the check in the loop exempts it.
    const QList<QByteArray> lines = folded.chopped(2).split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray physical = lines.at(i);
        QVERIFY(physical.endsWith('\r') || i == lines.size() - 1 || physical.isEmpty());
        if (physical.endsWith('\r'))
            physical.chop(1);
        QVERIFY2(physical.size() <= 75, physical.constData());
        // Octets of the form 10xxxxxx continue a UTF-8 character. For é, encoded C3 A9, a line may
        // begin with C3 but not with A9, whose top bits give 0x80. On continuation lines the test
        // looks at index 1, behind the folding space.
        QVERIFY2(!physical.isEmpty() && (uchar(physical.at(i == 0 ? 0 : 1)) & 0xC0) != 0x80,
                 "a line begins inside a character");
        // The size of the previous line includes its CR, hence the - 1. A character takes at most
        // 4 octets, so a line of 71 or fewer could still have held the next one. With 😀 alone, a
        // continuation holds its space and 18 characters, 73 octets; a 19th would make 77.
        if (i > 0) {
            QCOMPARE(physical.at(0), ' ');
            // Folding uses the room a line has: only a whole character can push it out.
            QVERIFY(lines.at(i - 1).size() - 1 > 75 - 4);
            physical = physical.mid(1);
        }
        unfolded += physical;
    }
    QVERIFY(folded.endsWith("\r\n"));
    QCOMPARE(unfolded, line);
}

void TestExport::jsonReadsBack_data()
{
    QTest::addColumn<bool>("toStandardOutput");
    QTest::newRow("to a file") << false;
    QTest::newRow("to standard output") << true;
}

void TestExport::jsonReadsBack()
{
    QFETCH(bool, toStandardOutput);
    test::TestDatabase db;
    // There is no WHERE because the pad is expected to hold a single row already. "Mémo3" is left
    // out so that it stays NULL, beside "Mémo4", which is set to an empty text.
    db.exec(QStringLiteral(R"(UPDATE "Tableau_Mémo" SET "mémo1" = ?, "Mémo2" = ?, "Mémo4" = ?)"),
            {QStringLiteral("Courses : lait, œufs\nPharmacie"),
             QStringLiteral("l'été; « ici »"),
             QStringLiteral("")});
    // Week 10 is inserted before week 2, and neither row gives its "Numéro". The result expected
    // below follows the numbering, not the weeks.
    db.exec(QStringLiteral(R"(INSERT INTO "mémo" ("Semaine", "Commentaire") VALUES (?, ?))"),
            {10, QStringLiteral("Réunion d'équipe\nmardi")});
    db.exec(QStringLiteral(R"(INSERT INTO "mémo" ("Semaine", "Commentaire") VALUES (?, ?))"),
            {2, QVariant()});
    // Fields the window does not know are exported too, with their own types.
    db.exec(QStringLiteral(R"(ALTER TABLE "personne" ADD COLUMN "Poids" REAL)"));
    db.exec(QStringLiteral(R"(ALTER TABLE "personne" ADD COLUMN "Photo" BLOB)"));
    // No columns are named, so the values follow the table's own order: the five original fields,
    // then the two just added at its end. The byte array needs its explicit length because it
    // begins with a zero byte, where a plain C string would end.
    db.exec(QStringLiteral(R"(INSERT INTO "personne" VALUES (?, ?, ?, ?, ?, ?, ?))"),
            {QStringLiteral("d'Artagnan, Charles"),
             QStringLiteral("01 02"),
             QVariant(),
             QVariant(),
             QStringLiteral("06 07"),
             72.5,
             QByteArray("\x00\xff\x10", 3)});

    QTemporaryDir out;
    const QString file = toStandardOutput ? QStringLiteral("-")
                                          : out.filePath(QStringLiteral("morvane.json"));
    test::Console console;
    QCOMPARE(test::runTool({QStringLiteral("export"), QStringLiteral("--json"), file, db.dir()},
                           console),
             0);
    QCOMPARE(console.errText(), QString());
    const QString text = toStandardOutput ? console.outText() : readFile(file);
    QJsonParseError error;
    // On a syntax error fromJson returns a null document and object() an empty object, so the
    // error is compared before anything is looked up.
    const QJsonObject document = QJsonDocument::fromJson(text.toUtf8(), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    // QJsonObject returns its keys sorted, so this checks which tables are exported but not their
    // order in the file.
    QCOMPARE(document.keys(),
             (QStringList{QStringLiteral("Tableau_Mémo"),
                          QStringLiteral("mémo"),
                          QStringLiteral("personne")}));

    const QJsonArray pad = document.value(QStringLiteral("Tableau_Mémo")).toArray();
    QCOMPARE(pad.size(), 1);
    QCOMPARE(pad.at(0).toObject(),
             (QJsonObject{{QStringLiteral("N°"), 1},
                          {QStringLiteral("mémo1"),
                           QStringLiteral("Courses : lait, œufs\nPharmacie")},
                          {QStringLiteral("Mémo2"), QStringLiteral("l'été; « ici »")},
                          {QStringLiteral("Mémo3"), QJsonValue::Null},
                          {QStringLiteral("Mémo4"), QStringLiteral("")}}));
    // Empty text has to remain a string; turning it into null would make it look like "Mémo3",
    // which was never filled in.
    QCOMPARE(pad.at(0)[QStringLiteral("Mémo4")].type(), QJsonValue::String);

    QCOMPARE(document.value(QStringLiteral("mémo")).toArray(),
             (QJsonArray{QJsonObject{{QStringLiteral("Numéro"), 1},
                                     {QStringLiteral("Semaine"), 10},
                                     {QStringLiteral("Commentaire"),
                                      QStringLiteral("Réunion d'équipe\nmardi")}},
                         QJsonObject{{QStringLiteral("Numéro"), 2},
                                     {QStringLiteral("Semaine"), 2},
                                     {QStringLiteral("Commentaire"), QJsonValue::Null}}}));

    // REAL stays a number and BLOB becomes Base64: the bytes 00 FF 10 split into the 6-bit groups
    // 0, 15, 60 and 16, which are written A, P, 8 and Q.
    QCOMPARE(document.value(QStringLiteral("personne")).toArray(),
             (QJsonArray{
                 QJsonObject{{QStringLiteral("Nom_pers"), QStringLiteral("d'Artagnan, Charles")},
                             {QStringLiteral("Tph"), QStringLiteral("01 02")},
                             {QStringLiteral("E_mail"), QJsonValue::Null},
                             {QStringLiteral("Fax"), QJsonValue::Null},
                             {QStringLiteral("Portable"), QStringLiteral("06 07")},
                             {QStringLiteral("Poids"), 72.5},
                             {QStringLiteral("Photo"), QStringLiteral("AP8Q")}}}));
}

void TestExport::refuses_data()
{
    QTest::addColumn<QString>("database"); // what DIR holds
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("outputExists");
    QTest::addColumn<QString>("said");
    QTest::newRow("vCard over an existing file") << "good"
                                                 << "--vcard" << true << "existe déjà";
    QTest::newRow("JSON over an existing file") << "good"
                                                << "--json" << true << "existe déjà";
    QTest::newRow("no Morvane.mdb") << "none"
                                    << "--vcard" << false << "ne contient pas";
    QTest::newRow("no table personne") << "no personne"
                                       << "--json" << false << "« personne »";
}

void TestExport::refuses()
{
    QFETCH(QString, database);
    QFETCH(QString, format);
    QFETCH(bool, outputExists);
    QFETCH(QString, said);
    // Both "none" and "no personne" start from Empty; only the second then gets two of the three
    // tables, so that "personne" alone is lacking.
    test::TestDatabase db(database == QLatin1String("good") ? test::TestDatabase::Content::Schema
                                                            : test::TestDatabase::Content::Empty);
    if (database == QLatin1String("no personne")) {
        db.exec(QString::fromUtf8(data::schema::createMemoPad));
        db.exec(QString::fromUtf8(data::schema::createWeekly));
    }
    QTemporaryDir out;
    const QString file = out.filePath(QStringLiteral("export.txt"));
    if (outputExists)
        QVERIFY(test::writeFile(file, "à garder\n"));

    test::Console console;
    QCOMPARE(test::runTool({QStringLiteral("export"), format, file, db.dir()}, console), 1);
    QVERIFY2(console.errText().contains(said), qPrintable(console.errText()));
    // The listing must match exactly, so a refused export may leave neither a partial output file
    // nor a temporary one beside it.
    QCOMPARE(test::entries(out.path()),
             outputExists ? QStringList{QStringLiteral("export.txt")} : QStringList());
    if (outputExists)
        QCOMPARE(readFile(file), QStringLiteral("à garder\n"));
}

void TestExport::vcardHoldsNoControlCharacters_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown"); // FN as a reader unfolds and unescapes it
    QTest::newRow("NUL") << QStringLiteral("Jean") + QChar(0) + QStringLiteral("ne") << "Jeanne";
    QTest::newRow("U+0001") << QStringLiteral("A\u0001B") << "AB";
    // Only the ESC character goes; the printable rest of the terminal sequence stays in the name.
    QTest::newRow("escape") << QStringLiteral("\u001b[31mRouge") << "[31mRouge";
    QTest::newRow("DEL") << QStringLiteral("Effacé\u007f") << "Effacé";
    QTest::newRow("C1 control") << QStringLiteral("Zoé\u0085") << "Zoé";
    QTest::newRow("a tab stays") << QStringLiteral("Nom\tPrénom") << "Nom\tPrénom";
}

// RFC 6350 text holds no control character but the tab; a name from another tool may.
void TestExport::vcardHoldsNoControlCharacters()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    test::TestDatabase db;
    storePersons(db, {{name, QStringLiteral("01\u000702"), QVariant(), QVariant(), QVariant()}});
    test::Console console;
    QCOMPARE(test::runTool({QStringLiteral("export"),
                            QStringLiteral("--vcard"),
                            QStringLiteral("-"),
                            db.dir()},
                           console),
             0);
    const QByteArray text = console.outText().toUtf8();
    for (const QByteArray &line : text.split('\n')) {
        const QByteArray content = line.endsWith('\r') ? line.chopped(1) : line;
        // The casts matter where char is signed: octets from 0x80 up, found in every accented
        // letter, would otherwise be negative and count as below 0x20.
        for (const char c : content)
            QVERIFY2(uchar(c) >= 0x20 ? uchar(c) != 0x7f : c == '\t', line.toHex(' ').constData());
        // U+0085 is encoded as C2 85, and neither octet is caught by the loop above, so it is
        // looked for in the decoded text.
        QVERIFY2(!QString::fromUtf8(content).contains(QChar(0x85)), content.constData());
    }
    const QList<Card> cards = parseVCards(text);
    QCOMPARE(cards.size(), 1);
    QCOMPARE(values(cards.first(), QStringLiteral("FN")), QStringList{shown});
    QCOMPARE(values(cards.first(), QStringLiteral("TEL")), QStringList{QStringLiteral("0102")});
}

// The guiless main creates a QCoreApplication, so no display is needed. The moc file is included
// because the Q_OBJECT class is defined in this source file rather than in a header.
QTEST_GUILESS_MAIN(TestExport)
#include "tst_export.moc"
