/*
 * Runs the vCard import command against throwaway databases and checks the stored rows, the
 * printed text and the exit code. The usual path is to write a .vcf file, hand it with the
 * database folder to test::runTool(), then read the persons back as short "a|b|c" texts. Code 0
 * goes with an import that had nothing to reject, even if duplicates or surplus numbers stay out;
 * code 1 goes with a refusal or with malformed cards. initTestCase() has to run first because it
 * sets the folder used for locks. The FIFO test starts the real program instead of calling
 * test::runTool().
 */
#include "peers/fileowner.h"
#include "tests/support/sqlrows.h"
#include "tests/support/testdatabase.h"
#include "tests/tools/toolstest.h"
#include "tools/vcardimport.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>
#include <sys/stat.h>

using namespace morvane;

namespace {

// Rows as texts, "a|b|c", a Null field as "-" as storePerson takes it.
QStringList rendered(const QList<QVariantList> &rows)
{
    return test::joined(rows, QStringLiteral("-"));
}

// The persons of the directory in the order they were stored, one text per person:
// "name|telephone|e-mail|fax|mobile".
QStringList persons(const test::TestDatabase &db)
{
    return rendered(db.rows(test::personsQuery()));
}

// The five fields are bound by position, in the order persons() prints them, so "Jean Dupont|01
// 23|-|-|-" split at the bars goes in and is read back as the same text.
void storePerson(const test::TestDatabase &db, const QStringList &fields)
{
    QVariantList values;
    for (const QString &field : fields)
        values << (field == u"-" ? QVariant() : QVariant(field));
    db.exec(
        QStringLiteral(
            R"(INSERT INTO "personne" ("Nom_pers", "Tph", "E_mail", "Fax", "Portable") VALUES (?, ?, ?, ?, ?))"),
        values);
}

// Expects bare "\n" endings: a "\r\n" already present would become "\r\r\n". The parameter is a
// copy, so replacing in place does not touch the caller's text.
QByteArray crlf(QByteArray text)
{
    return text.replace("\n", "\r\n");
}

// A phone's export of three contacts, as phones write vCard 2.1: quoted-printable UTF-8 with
// soft line breaks, bare parameters, one TEL per kind.
const QByteArray phoneExport = crlf(
    "BEGIN:VCARD\n"
    "VERSION:2.1\n"
    "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:L=C3=A9ger;=C3=89lo=C3=AFse;;;\n"
    "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C3=89lo=C3=AFse L=C3=A9ger=\n"
    "\n"
    "TEL;CELL;PREF:+33 6 12 34 56 78\n"
    "TEL;HOME:01 45 67 89 00\n"
    "TEL;WORK;FAX:01 45 67 89 01\n"
    "EMAIL;HOME:eloise@example.fr\n"
    "END:VCARD\n"
    "BEGIN:VCARD\n"
    "VERSION:2.1\n"
    "N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:Andr=E9;Ren=E9e;;;\n"
    "FN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:Ren=E9e Andr=E9\n"
    "TEL;VOICE:04 11 22 33 44\n"
    "END:VCARD\n"
    "BEGIN:VCARD\n"
    "VERSION:2.1\n"
    "N:;Plombier;;;\n"
    "TEL;CELL:06 00 00 00 01\n"
    "END:VCARD\n");

} // namespace

// Qt Test pairs functions by name: it calls refuses_data() to fill a table, then refuses() once
// for each row of it. A new column needs both an addColumn() in the first and a QFETCH of the same
// name and type in the second.
class TestVCardImport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void addsPersons_data();
    void addsPersons();
    void leavesOutWhatHasNoField();
    void duplicates_data();
    void duplicates();
    void malformedCardsAreSkippedAndNamed();
    void writesThroughTheFilesOwnSpelling();
    void oneTransaction();
    void triggersOfTheFileRunNothing();
    void refuses_data();
    void refuses();
    void fifoWithoutWriterIsRefusedAtOnce();

private:
    // A member rather than a local, because QTemporaryDir deletes its folder when destroyed and
    // XDG_RUNTIME_DIR points to it from initTestCase() until the last test.
    QTemporaryDir m_runtime;
};

// The locks that say which program owns a file go to a runtime folder of the test's own.
void TestVCardImport::initTestCase()
{
    QVERIFY(m_runtime.isValid());
    // The XDG base directory specification wants a runtime folder open to its owner alone, mode
    // 0700.
    QVERIFY(QFile::setPermissions(m_runtime.path(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Changes the environment of this process, which the child process started by the FIFO test
    // inherits, so both take their locks in the same place.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
}

void TestVCardImport::addsPersons_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("expected");

    // The kind of each TEL decides its column, not its position: the cell number comes first in
    // the card but last in the row, and "WORK;FAX" counts as a fax, not as a work telephone. The
    // third card has no FN, so its name is built from N, whose empty family name leaves no stray
    // space.
    QTest::newRow("a phone's 2.1 export") << phoneExport
                                          << QStringList{
                                                 "Éloïse Léger|01 45 67 89 00|eloise@example.fr|"
                                                 "01 45 67 89 01|+33 6 12 34 56 78",
                                                 "Renée André|04 11 22 33 44|-|-|-",
                                                 "Plombier|-|-|-|06 00 00 00 01",
                                             };
    QTest::newRow("3.0, folded, escaped, TYPE lists")
        << crlf("BEGIN:VCARD\nVERSION:3.0\nN:Dupont;Jean\nFN:Dupont\\, Jean \\; Fils \\\\ \n"
                " a\xC3\xAEn\xC3\xA9\nTEL;TYPE=WORK,VOICE:01 02\nTEL;TYPE=HOME,FAX:01 03\n"
                "TEL;TYPE=CELL:06 04\nEMAIL;TYPE=INTERNET:jean@\n example.fr\nEND:VCARD\n")
        << QStringList{"Dupont, Jean ; Fils \\ aîné|01 02|jean@example.fr|01 03|06 04"};
    // The quoted "cell,voice" has to be split into two types for the number to reach the mobile
    // column, and the "tel:" prefix must not be stored. The mobile coming first must not take the
    // telephone's place either.
    QTest::newRow("4.0, lower-case types, tel: URIs, a cell first")
        << crlf("BEGIN:VCARD\nVERSION:4.0\nFN:Zoé\nTEL;VALUE=uri;TYPE=\"cell,voice\":tel:+33-6-1\n"
                "TEL;VALUE=uri;TYPE=work:tel:+33-1-2\nTEL;TYPE=fax:+33-1-3\nEND:VCARD\n")
        << QStringList{"Zoé|+33-1-2|-|+33-1-3|+33-6-1"};
    // N lists family name, given name, additional names, prefix and suffix, so "Petit;Anne;;Mme;"
    // is put back in spoken order as "Mme Anne Petit". An empty FN counts as missing and lets ORG
    // serve, of which only the first part is taken, without "Atelier".
    QTest::newRow("the name from N, and from ORG")
        << crlf("BEGIN:VCARD\nVERSION:3.0\nN:Petit;Anne;;Mme;\nTEL:01\nEND:VCARD\n"
                "BEGIN:VCARD\nVERSION:3.0\nFN:\nORG:Garage du Pont;Atelier\nTEL:02\nEND:VCARD\n")
        << QStringList{"Mme Anne Petit|01|-|-|-", "Garage du Pont|02|-|-|-"};
    // "Élise" as phones write it: base64 of its UTF-8, or of its charset's octets.
    QTest::newRow("base64 values are decoded")
        << crlf("BEGIN:VCARD\nVERSION:2.1\nN;CHARSET=UTF-8;ENCODING=BASE64:RHVwb250O8OJbGlzZQ==\n"
                "TEL;CELL;BASE64:MDYgMTEgMjI=\nEMAIL;ENCODING=BASE64:w6lsaXNlQGV4ZW1wbGUuZnI=\n"
                "END:VCARD\n"
                "BEGIN:VCARD\nVERSION:3.0\nFN;ENCODING=b:w4lsaXNl\nEND:VCARD\n"
                "BEGIN:VCARD\nVERSION:2.1\nFN;CHARSET=ISO-8859-1;ENCODING=BASE64:yWxpc2U=\n"
                "TEL:01\nEND:VCARD\n"
                "BEGIN:VCARD\nVERSION:2.1\nFN;ENCODING=BASE64:\n UmVuw6llIELD\n"
                " qXJhcmQsIG7DqWUgRHVwcsOp\n\nTEL:02\nEND:VCARD\n")
        << QStringList{"Élise Dupont|-|élise@exemple.fr|-|06 11 22",
                       "Élise|-|-|-|-",
                       "Élise|01|-|-|-",
                       "Renée Bérard, née Dupré|02|-|-|-"};
    // A value made only of a space counts as empty, as the EMAIL line shows. Null is expected
    // rather than an empty string, and rendered() tells the two apart by its "-".
    QTest::newRow("empty values give Null fields")
        << crlf("BEGIN:VCARD\nVERSION:4.0\nFN:Vide\nTEL:\nEMAIL: \nTEL;TYPE=cell:06\nEND:VCARD\n")
        << QStringList{"Vide|-|-|-|06"};
    // An empty file is a success with nobody added, whereas a file holding other text is refused;
    // see the "not vcard" row of refuses_data().
    QTest::newRow("a file with no card") << QByteArray() << QStringList{};
}

void TestVCardImport::addsPersons()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, expected);
    test::TestDatabase db;
    const QString file = db.dir() + QStringLiteral("/contacts.vcf");
    QVERIFY(test::writeFile(file, text));

    test::Console console;
    QCOMPARE(test::runTool({"import", "--vcard", file, db.dir()}, console), 0);
    QCOMPARE(console.errText(), QString());
    QCOMPARE(persons(db), expected);
    // French uses the singular for zero, hence the test on more than 1: no card gives "0 personne
    // ajoutée", one gives "1 personne ajoutée" and three give "3 personnes ajoutées". The arg()
    // taking two texts replaces both marks in one pass, so a "%" in the path is not taken for a
    // mark.
    QCOMPARE(console.outText(),
             QStringLiteral("%1 à %2\n")
                 .arg(expected.size() > 1
                          ? QStringLiteral("%1 personnes ajoutées").arg(expected.size())
                          : QStringLiteral("%1 personne ajoutée").arg(expected.size()),
                      db.path()));
}

// The directory has one field for each kind of number: what a card holds beyond it is named,
// so that the user can copy it by hand.
void TestVCardImport::leavesOutWhatHasNoField()
{
    test::TestDatabase db;
    const QString file = db.dir() + QStringLiteral("/contacts.vcf");
    QVERIFY(test::writeFile(file,
                            crlf("BEGIN:VCARD\nVERSION:3.0\nFN:Bureau\nTEL;TYPE=WORK:01\n"
                                 "TEL;TYPE=HOME:02\nTEL;TYPE=CELL:06\nTEL;TYPE=CELL:07\n"
                                 "EMAIL:a@b.fr\nEMAIL:c@d.fr\nEND:VCARD\n")));
    test::Console console;
    // Leaving a number out is not an error: the code stays 0 and the notice goes to standard
    // output.
    QCOMPARE(test::runTool({"import", "--vcard", file, db.dir()}, console), 0);
    // The first value of each kind wins. WORK and HOME both count as telephone, so 01 is kept and
    // 02 is left over, just as 06 is kept and 07 left over.
    QCOMPARE(persons(db), QStringList{"Bureau|01|a@b.fr|-|06"});
    QCOMPARE(console.outText(),
             QStringLiteral("1 personne ajoutée à %1\n"
                            "Le répertoire n'a qu'un téléphone, un fax, un portable et une "
                            "adresse électronique par personne ; non repris :\n"
                            "  « Bureau » : 02 (téléphone), 07 (portable), c@d.fr (e-mail)\n")
                 .arg(db.path()));
}

void TestVCardImport::duplicates_data()
{
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("skipped");

    // A null tel or cell writes no TEL line, while an empty text writes a TEL line without a
    // value, which the row on Null and empty numbers relies on.
    const auto card = [](const char *fn, const char *tel, const char *cell = nullptr) {
        QByteArray text = QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:") + fn + "\r\n";
        if (tel)
            text += QByteArray("TEL;TYPE=HOME:") + tel + "\r\n";
        if (cell)
            text += QByteArray("TEL;TYPE=CELL:") + cell + "\r\n";
        return text + "END:VCARD\r\n";
    };

    // Names are compared without regard to case or surplus spaces, and numbers by their digits:
    // "01 23 45 67 89" and "01.23.45.67.89" both come down to 0123456789. The stored spelling
    // stays as it was.
    QTest::newRow("same name and number, written differently")
        << QStringList{"Jean Dupont|01 23 45 67 89|-|-|-"}
        << card("  JEAN   dupont ", "01.23.45.67.89")
        << QStringList{"Jean Dupont|01 23 45 67 89|-|-|-"} << 1;
    QTest::newRow("same name, another number")
        << QStringList{"Jean Dupont|01 23|-|-|-"} << card("Jean Dupont", "01 24")
        << QStringList{"Jean Dupont|01 23|-|-|-", "Jean Dupont|01 24|-|-|-"} << 0;
    // The mobile takes part in the comparison as well: with equal names and telephones, 06 01
    // against 06 02 is enough to make a second person.
    QTest::newRow("same name and telephone, another mobile")
        << QStringList{"Jean Dupont|01 23|-|-|06 01"} << card("Jean Dupont", "01 23", "06 02")
        << QStringList{"Jean Dupont|01 23|-|-|06 01", "Jean Dupont|01 23|-|-|06 02"} << 0;
    // The stored person has an e-mail address and the card has none, yet it still counts as a
    // duplicate, so a missing address does not make someone new.
    QTest::newRow("no numbers: Null and empty are alike")
        << QStringList{"Sans Numéro|-|x@y.fr|-|-"} << card("sans numéro", "")
        << QStringList{"Sans Numéro|-|x@y.fr|-|-"} << 1;
    QTest::newRow("accented names differ from plain ones")
        << QStringList{"Helene|01|-|-|-"} << card("Hélène", "01")
        << QStringList{"Helene|01|-|-|-", "Hélène|01|-|-|-"} << 0;
    // Each card must also be compared with those accepted earlier in the same file, since the
    // database is empty here. The first spelling, "Zoé", is the one stored.
    QTest::newRow("twice in the same file")
        << QStringList{} << card("Zoé", "01", "06") + card("ZOÉ", "0 1", "06")
        << QStringList{"Zoé|01|-|-|06"} << 1;
    // Reduced to their digits, these three texts would all be empty and so equal. Comparing them
    // as text keeps "voir étage" apart, while " Voir  Bureau" still matches "voir bureau".
    QTest::newRow("numbers without digits are compared as text")
        << QStringList{"Accueil|voir bureau|-|-|-"}
        << card("Accueil", " Voir  Bureau") + card("Accueil", "voir étage")
        << QStringList{"Accueil|voir bureau|-|-|-", "Accueil|voir étage|-|-|-"} << 1;
}

void TestVCardImport::duplicates()
{
    QFETCH(QStringList, stored);
    QFETCH(QByteArray, text);
    QFETCH(QStringList, expected);
    QFETCH(int, skipped);
    test::TestDatabase db;
    for (const QString &person : stored)
        storePerson(db, person.split(u'|'));
    const QString file = db.dir() + QStringLiteral("/contacts.vcf");
    QVERIFY(test::writeFile(file, text));

    test::Console console;
    QCOMPARE(test::runTool({"import", "--vcard", file, db.dir()}, console), 0);
    QCOMPARE(persons(db), expected);
    const QString output = console.outText();
    QVERIFY2(output.contains(skipped == 0   ? QStringLiteral("ajoutée")
                             : skipped == 1 ? QStringLiteral("; 1 déjà présente, non ajoutée\n")
                                            : QStringLiteral("; %1 déjà présentes").arg(skipped)),
             qPrintable(output));
    // The plural "déjà présentes" contains the singular, so this one check covers any count and
    // also proves that nothing is said of duplicates when there were none.
    QCOMPARE(output.contains(QStringLiteral("déjà présente")), skipped > 0);

    // A second import of the same file adds nobody.
    test::Console again;
    // Persons added by the first run are now in the database and must be recognised there as they
    // were read from the file; a difference between the two forms would add them twice.
    QCOMPARE(test::runTool({"import", "--vcard", file, db.dir()}, again), 0);
    QCOMPARE(persons(db), expected);
}

void TestVCardImport::malformedCardsAreSkippedAndNamed()
{
    test::TestDatabase db;
    const QString file = db.dir() + QStringLiteral("/contacts.vcf");
    QVERIFY(test::writeFile(file,
                            crlf("BEGIN:VCARD\nVERSION:3.0\nFN:Un\nTEL:01\nEND:VCARD\n"
                                 "BEGIN:VCARD\nVERSION:3.0\nFN:Deux\nTEL 02\nEND:VCARD\n"
                                 "BEGIN:VCARD\nVERSION:3.0\nTEL:03\nEND:VCARD\n"
                                 "BEGIN:VCARD\nVERSION:3.0\nFN:Quatre\nTEL:04\n"
                                 "BEGIN:VCARD\nVERSION:3.0\nFN:Cinq\nTEL:05\nEND:VCARD\n"
                                 "BEGIN:VCARD\nVERSION:3.0\nFN:Six\nTEL;ENCODING=b:MD*Y=\n"
                                 "END:VCARD\n")));
    test::Console console;
    // Code 1 although two persons were added: good cards are kept, but a script calling the
    // command still learns that some were skipped.
    QCOMPARE(test::runTool({"import", "--vcard", file, db.dir()}, console), 1);
    // The extra parentheses keep the preprocessor from taking the comma between the braces as a
    // separator of macro arguments.
    QCOMPARE(persons(db), (QStringList{"Un|01|-|-|-", "Cinq|05|-|-|-"}));
    QCOMPARE(console.outText(), QStringLiteral("2 personnes ajoutées à %1\n").arg(db.path()));
    QCOMPARE(console.errText(),
             QStringLiteral(
                 "morvane-db import : carte 2 (ligne 6, « Deux ») : la ligne 9 n'a pas de « : » ; "
                 "ignorée.\n"
                 "morvane-db import : carte 3 (ligne 11) : ni FN, ni N, ni ORG : la personne "
                 "n'aurait pas de nom ; ignorée.\n"
                 "morvane-db import : carte 4 (ligne 15, « Quatre ») : il manque END:VCARD avant "
                 "la carte suivante, ligne 19 ; ignorée.\n"
                 "morvane-db import : carte 6 (ligne 24, « Six ») : la ligne 27 (TEL) n'est pas en "
                 "base64 "
                 "comme son ENCODING le dit ; ignorée.\n"
                 "morvane-db import : « %1 » : 4 erreurs ; ce qui est nommé "
                 "ci-dessus n'a pas été ajouté.\n")
                 .arg(file));
}

// A file brought over from Access may spell the program's names in another case.
void TestVCardImport::writesThroughTheFilesOwnSpelling()
{
    // The table is renamed by way of "autre" because SQLite compares table names without regard to
    // case, and a direct rename would clash with the table itself.
    test::TestDatabase db;
    db.exec(QStringLiteral(R"(ALTER TABLE "personne" RENAME TO "autre")"));
    db.exec(QStringLiteral(R"(ALTER TABLE "autre" RENAME TO "PERSONNE")"));
    db.exec(QStringLiteral(R"(ALTER TABLE "PERSONNE" RENAME COLUMN "Nom_pers" TO "NOM_PERS")"));
    db.exec(QStringLiteral(R"(ALTER TABLE "PERSONNE" RENAME COLUMN "Portable" TO "portable")"));
    const QString file = db.dir() + QStringLiteral("/contacts.vcf");
    QVERIFY(test::writeFile(file, phoneExport));
    test::Console console;
    QCOMPARE(test::runTool({"import", "--vcard", file, db.dir()}, console), 0);
    // LIKE ignores the case of ASCII letters, so this finds the table however it is spelled and
    // shows that the import left "PERSONNE" as it was.
    QCOMPARE(db.scalar(QStringLiteral("SELECT name FROM sqlite_schema WHERE type = 'table' AND "
                                      "name LIKE 'personne'")),
             QVariant(QStringLiteral("PERSONNE")));
    QCOMPARE(rendered(db.rows(QStringLiteral(R"(SELECT "NOM_PERS", "portable" FROM "PERSONNE")"))),
             (QStringList{"Éloïse Léger|+33 6 12 34 56 78",
                          "Renée André|-",
                          "Plombier|06 00 00 00 01"}));
}

// The persons of one import are added together or not at all.
void TestVCardImport::oneTransaction()
{
    test::TestDatabase db;
    storePerson(db, {"Déjà là", "01", "-", "-", "-"});
    // The file's own rule refuses the third: one name may stand only once among these two.
    db.exec(QStringLiteral(R"(CREATE UNIQUE INDEX "refus" ON "personne" ((1))
        WHERE "Nom_pers" IN ('Déjà là', 'Troisième'))"));
    const QString file = db.dir() + QStringLiteral("/contacts.vcf");
    // The index gives the constant key 1 to rows with one of its two names. "Premier" and "Second"
    // fall outside its WHERE and are accepted; "Troisième" then collides with "Déjà là". The
    // failure thus comes after two inserts that have to be undone.
    QVERIFY(test::writeFile(file,
                            crlf("BEGIN:VCARD\nVERSION:4.0\nFN:Premier\nEND:VCARD\n"
                                 "BEGIN:VCARD\nVERSION:4.0\nFN:Second\nEND:VCARD\n"
                                 "BEGIN:VCARD\nVERSION:4.0\nFN:Troisième\nEND:VCARD\n")));
    test::Console console;
    QCOMPARE(test::runTool({"import", "--vcard", file, db.dir()}, console), 1);
    QCOMPARE(persons(db), QStringList{"Déjà là|01|-|-|-"});
    QCOMPARE(console.outText(), QString());
    const QString err = console.errText();
    QVERIFY2(err.contains(QStringLiteral("une règle du fichier (une contrainte) refuse"))
                 && err.endsWith(QStringLiteral("Aucune personne n'a été ajoutée.\n")),
             qPrintable(err));
}

// A file received from someone else may bring a trigger that copies each person added
// elsewhere: the import runs none.
void TestVCardImport::triggersOfTheFileRunNothing()
{
    // The trigger leaves two marks, a row in "mémo" and the text 'piégé' in the telephone column,
    // so a run would show both in another table and in the added person.
    test::TestDatabase db;
    db.exec(QStringLiteral(R"(CREATE TRIGGER "copie" AFTER INSERT ON "personne" BEGIN
        INSERT INTO "mémo" ("Semaine", "Commentaire") VALUES (1, NEW."Nom_pers");
        UPDATE "personne" SET "Tph" = 'piégé' WHERE rowid = NEW.rowid; END)"));
    const QString file = db.dir() + QStringLiteral("/contacts.vcf");
    QVERIFY(test::writeFile(file,
                            crlf("BEGIN:VCARD\nVERSION:4.0\nFN:Premier\nTEL:01\nEND:VCARD\n"
                                 "BEGIN:VCARD\nVERSION:4.0\nFN:Second\nEND:VCARD\n")));
    test::Console console;
    QCOMPARE(test::runTool({"import", "--vcard", file, db.dir()}, console), 0);
    QCOMPARE(persons(db), (QStringList{"Premier|01|-|-|-", "Second|-|-|-|-"}));
    QCOMPARE(db.scalar(QStringLiteral(R"(SELECT count(*) FROM "mémo")")).toInt(), 0);
}

// Each row names a situation that refuses() sets up and a part of the message to expect. Only the
// "no lock" text holds a "%1", filled in once the path of the database is known.
void TestVCardImport::refuses_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("expectedError");

    QTest::newRow("no Morvane.mdb") << "no database"
                                    << "morvane-db init";
    QTest::newRow("no such vCard file")
        << "no vcard"
        << "contacts.vcf » : le fichier n'existe pas ou plus. Rien n'a été ajouté.";
    QTest::newRow("a folder named as the vCard file")
        << "vcard folder"
        << "contacts.vcf » : ce n'est pas un fichier (mais un dossier, un tube ou un "
           "périphérique). Rien n'a été ajouté.";
    QTest::newRow("Morvane.mdb read-only") << "read-only"
                                           << "Morvane.mdb";
    QTest::newRow("an Access file not brought over") << "access"
                                                     << "morvane-db import";
    QTest::newRow("the window has the file open") << "owned"
                                                  << "Fermez sa fenêtre";
    QTest::newRow("no place for a lock, where a window could not hold one either")
        << "no lock"
        << "aucun verrou ne peut être posé sur « %1 », ni dans le dossier d'exécution de la "
           "session (XDG_RUNTIME_DIR)";
    QTest::newRow("another program writing for longer than the wait")
        << "locked"
        << "écriture impossible : le fichier est verrouillé par un autre programme";
    QTest::newRow("a file that is no vCard")
        << "not vcard"
        << "ne contient aucune carte vCard lisible (texte hors d'une carte à partir "
           "de la ligne 1). Rien n'a été ajouté.";
    // Unlike malformedCardsAreSkippedAndNamed(), no card can be used here, so the import is
    // refused as a whole and the message quotes the first card's fault.
    QTest::newRow("only malformed cards")
        << "all malformed"
        << "(carte 1 (ligne 1, « Un ») : il manque END:VCARD avant la carte "
           "suivante, ligne 3)";
}

// Builds one situation, notes the state of the folder, runs the import and checks that it changed
// nothing. The situation is compared as plain text, so a new row of refuses_data() needs its name
// added here too; "no database" has no branch because an empty folder is what it wants.
void TestVCardImport::refuses()
{
    QFETCH(QString, situation);
    QFETCH(QString, expectedError);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("contacts.vcf"));
    const QString target = dir.filePath(QStringLiteral("Morvane.mdb"));
    QVERIFY(test::writeFile(file, phoneExport));
    // Filled only in the situations that need a valid database. The lock, window and writer set up
    // below are declared after it, so they are released before the database goes, locals being
    // destroyed in reverse order.
    std::optional<test::TestDatabase> db;
    QString folder = dir.path();
    if (situation == u"not vcard")
        QVERIFY(test::writeFile(file, "Nom;Téléphone\nJeanne;01 23\n"));
    if (situation == u"all malformed")
        QVERIFY(test::writeFile(file, "BEGIN:VCARD\nFN:Un\nBEGIN:VCARD\nFN:Deux\n"));
    if (situation == u"no vcard" || situation == u"vcard folder" || situation == u"read-only"
        || situation == u"not vcard" || situation == u"all malformed" || situation == u"owned"
        || situation == u"locked" || situation == u"no lock") {
        db.emplace();
        folder = db->dir();
        if (situation == u"no vcard")
            QVERIFY(QFile::remove(file));
        else if (situation == u"vcard folder")
            QVERIFY(QFile::remove(file) && QDir().mkdir(file));
        else if (situation == u"read-only")
            QVERIFY(QFile::setPermissions(db->path(), QFile::ReadOwner));
        // Permission bits do not hold root back, so the file would be written and the refusal
        // could not be observed.
        if (situation == u"read-only" && QFileInfo(db->path()).isWritable())
            QSKIP("run as root: a read-only file is still writable");
    } else if (situation == u"access") {
        QVERIFY(QFile::copy(test::fixture(QStringLiteral("access-jet4-Morvane.mdb")), target));
    }
    std::optional<test::NoPlaceForALock> noLock;
    if (situation == u"no lock") {
        if (!test::NoPlaceForALock::possible())
            QSKIP("this machine gives the user a runtime folder of their own under /run/user");
        noLock.emplace(folder);
        QVERIFY(noLock->made());
        expectedError = expectedError.arg(QDir::toNativeSeparators(db->path()));
    }
    // Plays the part of the window: it takes ownership of the file and keeps it until the function
    // returns, so the import finds it taken.
    std::optional<peers::FileOwner> window;
    if (situation == u"owned") {
        window.emplace(db->path());
        QVERIFY(window->take());
    }
    const QString writer = QStringLiteral("another-writer");
    if (situation == u"locked") {
        // The handle named other ends with this block, but Qt keeps the connection under its name,
        // so the transaction and its lock stay open while the import runs.
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), writer);
        other.setDatabaseName(db->path());
        QVERIFY(other.open());
        // BEGIN IMMEDIATE takes SQLite's write lock at once; a plain BEGIN would wait for the
        // first statement and lock nothing here.
        QVERIFY(QSqlQuery(other).exec(QStringLiteral("BEGIN IMMEDIATE")));
    }
    // QCOMPARE and QVERIFY leave the function when they fail, so the connection is closed by a
    // guard, which runs on those paths too. The temporary handle is gone before removeDatabase(),
    // which warns if one is still in use.
    const auto closeWriter = qScopeGuard([&writer] {
        if (QSqlDatabase::contains(writer)) {
            QSqlDatabase::database(writer).close();
            QSqlDatabase::removeDatabase(writer);
        }
    });
    // Taken after the whole set-up, so a journal or lock file left in the folder by the command
    // would show as a new entry. The hash then covers a change inside Morvane.mdb that the list of
    // names cannot reveal.
    const QList<QString> before = test::entries(folder);
    const QByteArray hash = test::fileHash(QDir(folder).filePath(QStringLiteral("Morvane.mdb")));

    test::Console console;
    QCOMPARE(test::runTool({"import", "--vcard", file, folder}, console), 1);
    QCOMPARE(console.outText(), QString());
    const QString err = console.errText();
    QVERIFY2(err.startsWith(QStringLiteral("morvane-db import : ")) && err.contains(expectedError),
             qPrintable(err));
    QCOMPARE(test::entries(folder), before);
    QCOMPARE(test::fileHash(QDir(folder).filePath(QStringLiteral("Morvane.mdb"))), hash);
}

// Opening a FIFO for reading waits for a writer: the command, which holds the file's lock by
// then, would wait for ever. It is run as its own process so that a wait shows as a failure.
void TestVCardImport::fifoWithoutWriterIsRefusedAtOnce()
{
    test::TestDatabase db;
    const QString fifo = db.dir() + QStringLiteral("/contacts.vcf");
    // Mode 0600 lets the user read the FIFO, so the refusal has to come from the kind of file and
    // not from missing rights.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QProcess tool;
    tool.start(test::morvaneDbExecutable(),
               {QStringLiteral("import"), QStringLiteral("--vcard"), fifo, db.dir()});
    QVERIFY(tool.waitForStarted());
    // Returns false after 20 seconds. The limit only matters when the command hangs, so it can be
    // generous for slow machines.
    const bool ended = tool.waitForFinished(20000);
    if (!ended) {
        // Done before the check below, which leaves the function on failure: the process must be
        // ended by then, or it would still be running when QProcess is destroyed.
        tool.kill();
        tool.waitForFinished();
    }
    QVERIFY2(ended, "morvane-db import --vcard still waits on a FIFO without a writer");
    QCOMPARE(tool.exitCode(), 1);
    QCOMPARE(QString::fromUtf8(tool.readAllStandardError()),
             QStringLiteral("morvane-db import : impossible de lire « %1 » : ce n'est pas un "
                            "fichier (mais un dossier, un tube ou un périphérique). Rien n'a été "
                            "ajouté.\n")
                 .arg(fifo));
}

// Creates a QCoreApplication rather than a graphical one, so the tests run without a display.
QTEST_GUILESS_MAIN(TestVCardImport)
#include "tst_vcardimport.moc"
