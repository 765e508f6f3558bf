/*
 * Feeds small vCard texts to vcard::parse() and compares what comes back, cards and faults alike,
 * with text spelled out in table rows. rendered() and described() flatten the results into
 * strings, so that one comparison covers names, parameters, values, line numbers and raw bytes.
 * Two further paths are held against parse(): streamed() reads the same bytes from a device
 * through CardReader, and the writing functions contentLine(), card(), lineAsRead() and
 * withValue() produce lines that are checked directly or parsed again. Slots ending in _data fill
 * the table for the slot of the same name.
 */
#include "vcard/vcard.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QtTest>

using namespace morvane;

namespace {

// A card as one line per property, "NAME;PARAM=a,b:text", that a table row can spell.
QString rendered(const vcard::Card &card)
{
    QStringList lines;
    for (const vcard::Property &property : card.properties) {
        // The dot appears only with a group, as in "item1.URL"; a property without one starts at
        // its name.
        QString head = property.group.isEmpty() ? property.name
                                                : property.group + QLatin1Char('.') + property.name;
        // Each Parameter gets its own ";NAME=", so a repeated TYPE stays repeated. Quotes are not
        // put back: one value "work,cell" and the two values "work" and "cell" both come out as
        // TYPE=work,cell.
        for (const vcard::Parameter &parameter : property.parameters)
            head += QLatin1Char(';') + parameter.name + QLatin1Char('=')
                    + parameter.values.join(QLatin1Char(','));
        // text() is the decoded value and may itself hold line breaks, so the result can have more
        // lines than the card has properties.
        lines << head + QLatin1Char(':') + property.text();
    }
    return lines.join(QLatin1Char('\n'));
}

// Lets rows spell line ends as "\n" alone. The text must not hold a CR LF already, since its LF
// would get a second CR; rows about other line ends build their QByteArray directly.
QByteArray crlf(QByteArray text)
{
    return text.replace("\n", "\r\n");
}

// Everything a reading gives, card by card and fault by fault, in the order of the text.
QStringList described(const QList<vcard::Card> &cards, const QList<vcard::ParseError> &errors)
{
    // Cards and errors come in two separate lists. The starting line kept beside each text is the
    // key that merges them again.
    QList<std::pair<int, QString>> items;
    for (const vcard::Card &card : cards) {
        QString text = QStringLiteral("card %1 line %2 version %3\n")
                           .arg(card.index)
                           .arg(card.line)
                           .arg(int(card.version));
        // Raw bytes go in as hex beside the value, so two readings that decode alike but keep
        // different source bytes still compare unequal.
        for (const vcard::Property &property : card.properties)
            text += QStringLiteral("%1 [%2] %3\n")
                        .arg(property.line)
                        .arg(QString::fromLatin1(property.raw.toHex()), property.value);
        items.append({card.line, text + rendered(card)});
    }
    for (const vcard::ParseError &error : errors)
        items.append({error.line, error.describe() + QStringLiteral(" @%1").arg(error.reasonLine)});
    // The comparison looks at the line alone. Stability keeps items of equal line in the order
    // they were added, cards before errors, so two equal readings give the same list.
    std::stable_sort(items.begin(), items.end(), [](const auto &a, const auto &b) {
        return a.first < b.first;
    });
    QStringList texts;
    for (const auto &item : std::as_const(items))
        texts << item.second;
    return texts;
}

// The same text read from a device, card by card.
QStringList streamed(const QByteArray &text, const vcard::Limits &limits = {})
{
    // QBuffer works on the array it is pointed to and takes no const one, hence the copy. Declared
    // before the device, it is also destroyed after it.
    QByteArray copy = text;
    QBuffer device(&copy);
    device.open(QIODevice::ReadOnly);
    vcard::CardReader reader(&device, limits);
    QList<vcard::Card> cards;
    QList<vcard::ParseError> errors;
    vcard::CardReader::Item item;
    // next() fills the item and returns false when nothing is left. An item holds either a Card or
    // a ParseError, so once get_if has ruled out the card, std::get cannot throw.
    while (reader.next(&item)) {
        if (const auto *card = std::get_if<vcard::Card>(&item))
            cards << *card;
        else
            errors << std::get<vcard::ParseError>(item);
    }
    return described(cards, errors);
}

} // namespace

// Qt Test runs the private slots in turn, each tabled slot once per row of its _data partner.
// limits(), writtenCardsReadBack() and mutatedInputNeverBreaksTheReader() have no table and run
// once.
class TestVCardParse : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsProperties_data();
    void readsProperties();
    void components_data();
    void components();
    void displayName_data();
    void displayName();
    void malformedCardsAreNamed_data();
    void malformedCardsAreNamed();
    void limits();
    void writtenCardsReadBack();
    void linesComeBackAsRead_data();
    void linesComeBackAsRead();
    void mutatedInputNeverBreaksTheReader();
    void streamReadsAsTheText_data();
    void streamReadsAsTheText();
};

void TestVCardParse::readsProperties_data()
{
    // The column names and types are what QFETCH asks for in readsProperties(); a mismatch shows
    // only when the test runs, not when it compiles.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");

    // VERSION is missing from the expected text: the reader keeps it as the card's version and not
    // among its properties. The other rows rely on this too.
    QTest::newRow("4.0, CR LF") << crlf(
        "BEGIN:VCARD\nVERSION:4.0\nFN:Jeanne Martin\nTEL;TYPE=cell:06 12\nEND:VCARD\n")
                                << QStringLiteral("FN:Jeanne Martin\nTEL;TYPE=cell:06 12");
    // Names come back in upper case, "fn" as "FN", and an END without a line end still closes the
    // card.
    QTest::newRow("LF only, lower-case names, no final line end")
        << QByteArray("begin:vcard\nversion:3.0\nfn:Paul\nend:vcard") << QStringLiteral("FN:Paul");
    QTest::newRow("lone CR line ends")
        << QByteArray("BEGIN:VCARD\rVERSION:3.0\rFN:Paul\rEND:VCARD\r")
        << QStringLiteral("FN:Paul");
    // Unfolding takes away the line end and exactly one blank: "\t  Dupont" loses its tab and
    // keeps both spaces.
    QTest::newRow("3.0 folding drops one space or tab")
        << crlf("BEGIN:VCARD\nVERSION:3.0\nFN:Jean-Fran\n \xC3\xA7ois\n\t  Dupont\nEND:VCARD\n")
        << QStringLiteral("FN:Jean-François  Dupont");
    // Lines are joined before the name is looked for, so "TE", " L;TY" and " PE=fax:01" become one
    // "TEL;TYPE=fax:01".
    QTest::newRow("folding inside the name and parameters")
        << crlf("BEGIN:VCARD\nVERSION:4.0\nTE\n L;TY\n PE=fax:01\nEND:VCARD\n")
        << QStringLiteral("TEL;TYPE=fax:01");
    // In 2.1 only the line end goes, which gives "un deux"; the rule of 3.0 would give "undeux".
    QTest::newRow("2.1 folding keeps the white space")
        << crlf("BEGIN:VCARD\nVERSION:2.1\nNOTE:un\n deux\nEND:VCARD\n")
        << QStringLiteral("NOTE:un deux");
    // An escape the reader does not know keeps its backslash: "\x" stays two characters, while
    // "\n" and "\N" both become a line break.
    QTest::newRow("escapes in 4.0")
        << crlf("BEGIN:VCARD\nVERSION:4.0\nFN:a\\,b\\;c\\\\d\\ne\\Nf\\x\nEND:VCARD\n")
        << QStringLiteral("FN:a,b;c\\d\ne\nf\\x");
    // The "\n" in "C:\new" must stay a backslash and an n, or the path would break in two; "\;" is
    // still undone in 2.1.
    QTest::newRow("2.1 has no \\n escape")
        << crlf("BEGIN:VCARD\nVERSION:2.1\nFN:C:\\new\\;x\nEND:VCARD\n")
        << QStringLiteral("FN:C:\\new;x");
    // Each bare word becomes a TYPE parameter of its own, so TEL;CELL;PREF gives two parameters
    // and not one with two values.
    QTest::newRow("2.1 bare parameters")
        << crlf("BEGIN:VCARD\nVERSION:2.1\nTEL;CELL;PREF:0612\nTEL;WORK;FAX:0145\n"
                "TEL;HOME;VOICE:0146\nEND:VCARD\n")
        << QStringLiteral("TEL;TYPE=CELL;TYPE=PREF:0612\nTEL;TYPE=WORK;TYPE=FAX:0145\n"
                          "TEL;TYPE=HOME;TYPE=VOICE:0146");
    // A "=" at the end of a line joins the next one without removing anything from it: "Ligne="
    // and " 2" give "Ligne 2", the blank being content and not a fold mark. "=0D=0A" decodes to CR
    // LF, which stays CR LF in the text.
    QTest::newRow("2.1 quoted-printable UTF-8 with a soft line break")
        << crlf("BEGIN:VCARD\nVERSION:2.1\n"
                "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C3=89lo=C3=AFse;Andr=C3=A9;;;\n"
                "NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:Ligne 1=0D=0ALigne=\n"
                " 2 =3D fin=\n"
                "=C3=A9\nEND:VCARD\n")
        << QStringLiteral("N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Éloïse;André;;;\n"
                          "NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:Ligne 1\r\nLigne 2 = "
                          "finé");
    // A bare QUOTED-PRINTABLE is taken as the ENCODING, not as a TYPE. Octet 80 is a control code
    // in ISO-8859-1 proper; the expected "€" means that the charset is read as Windows-1252.
    QTest::newRow("2.1 bare QUOTED-PRINTABLE, ISO-8859-1")
        << crlf("BEGIN:VCARD\nVERSION:2.1\nFN;QUOTED-PRINTABLE;CHARSET=ISO-8859-1:Ren=E9e "
                "=80\nEND:VCARD\n")
        << QStringLiteral("FN;ENCODING=QUOTED-PRINTABLE;CHARSET=ISO-8859-1:Renée €");
    // The octets stand in the line as they are, without any ENCODING; CHARSET alone decides how
    // they are decoded.
    QTest::newRow("raw Windows-1252 octets with CHARSET")
        << crlf("BEGIN:VCARD\nVERSION:2.1\nFN;CHARSET=WINDOWS-1252:C\x9Cur \x93x\x94\nEND:VCARD\n")
        << QStringLiteral("FN;CHARSET=WINDOWS-1252:Cœur “x”");
    // These two octets tell the charset apart from ISO-8859-1, where BD is "½" and A4 is "¤".
    QTest::newRow("ISO-8859-15") << crlf(
        "BEGIN:VCARD\nVERSION:2.1\nFN;CHARSET=ISO-8859-15:\xBD\xA4\nEND:VCARD\n")
                                 << QStringLiteral("FN;CHARSET=ISO-8859-15:œ€");
    // Without a CHARSET, octets that are not valid UTF-8 fall back to Windows-1252, so E9 is "é".
    // The "e" after it is spelled \x65 because "\xE9e" would be read as one longer hex escape.
    QTest::newRow("octets that are not UTF-8 and name no charset")
        << crlf("BEGIN:VCARD\nVERSION:3.0\nFN:Ren\xE9\x65\nEND:VCARD\n")
        << QStringLiteral("FN:Renée");
    // "=ZZ" has no hex digits and "=4" has only one before the line ends; both stay in the text,
    // and no error is raised.
    QTest::newRow("invalid quoted-printable stays as it is")
        << crlf("BEGIN:VCARD\nVERSION:2.1\nFN;ENCODING=QUOTED-PRINTABLE:a=ZZb=4\nEND:VCARD\n")
        << QStringLiteral("FN;ENCODING=QUOTED-PRINTABLE:a=ZZb=4");
    // The quotes go, but what they enclose splits nothing. Inside a parameter "^'" is a double
    // quote, "^^" a caret and "^n" a line break, so "^^^n" gives a caret and a break. A backslash
    // means nothing there and "\," keeps both characters.
    QTest::newRow("quoted parameter values hold ; : and ,")
        << crlf("BEGIN:VCARD\nVERSION:4.0\nTEL;TYPE=\"work,cell\";X-A=\"a;b:c\":+33\n"
                "ADR;LABEL=\"1 rue\\, ^'A^' ^^^n\":;;1 rue;Paris;;;\nEND:VCARD\n")
        << QStringLiteral("TEL;TYPE=work,cell;X-A=a;b:c:+33\n"
                          "ADR;LABEL=1 rue\\, \"A\" ^\n:;;1 rue;Paris;;;");
    // The first colon outside quotes ends the head, and later ones belong to the value. NOTE with
    // nothing after its colon is still a property.
    QTest::newRow("groups, a colon in the value, empty value")
        << crlf("BEGIN:VCARD\nVERSION:3.0\nitem1.URL:http://a.example/x:1\nNOTE:\nEND:VCARD\n")
        << QStringLiteral("item1.URL:http://a.example/x:1\nNOTE:");
    // The mark, the blank line inside the card and the byte after the last line must all pass
    // unreported, since readsProperties() accepts no error.
    QTest::newRow("UTF-8 byte order mark and blank lines")
        << QByteArray("\xEF\xBB\xBF\r\nBEGIN:VCARD\r\n\r\nVERSION:4.0\r\nFN:\xC3\x89va\r\n"
                      "END:VCARD\r\n\r\n\x1A")
        << QStringLiteral("FN:Éva");
    // utf16() gives the units in the byte order of the host while the mark FF FE announces
    // little-endian, so the row holds on a little-endian machine.
    const QString utf16Card = QStringLiteral(
        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Zoé\r\nEND:VCARD\r\n");
    QTest::newRow("UTF-16 with its byte order mark")
        << QByteArray("\xFF\xFE", 2)
               + QByteArray(reinterpret_cast<const char *>(utf16Card.utf16()), utf16Card.size() * 2)
        << QStringLiteral("FN:Zoé");
    // Written back, base64 stays base64: the round trip below reads the same text again.
    QTest::newRow("base64 joined across its folds, then decoded")
        << crlf("BEGIN:VCARD\nVERSION:3.0\nPHOTO;ENCODING=b;TYPE=JPEG:QUJD\n REVG\nEND:VCARD\n")
        << QStringLiteral("PHOTO;ENCODING=b;TYPE=JPEG:ABCDEF");
}

void TestVCardParse::readsProperties()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    const vcard::ParseResult result = vcard::parse(text);
    QCOMPARE(result.errors.size(), 0);
    QCOMPARE(result.cards.size(), 1);
    QCOMPARE(rendered(result.cards.first()), expected);

    // Written back as 4.0 and read again, each property keeps its name, types, text and fields;
    // a line break is "\n" there, whatever it was.
    const auto lineBreaks = [](QStringList texts) {
        // The list is the lambda's own copy, so the properties read first keep their CR LF.
        return texts.replaceInStrings(QStringLiteral("\r\n"), QStringLiteral("\n"));
    };
    // The head says 4.0 whatever version was read. Nothing is added between the properties, so
    // contentLine() has to end its lines itself.
    QByteArray rewritten = "BEGIN:VCARD\r\nVERSION:4.0\r\n";
    for (const vcard::Property &property : result.cards.first().properties)
        rewritten += vcard::contentLine(property);
    rewritten += "END:VCARD\r\n";
    const vcard::ParseResult again = vcard::parse(rewritten);
    QCOMPARE(again.errors.size(), 0);
    QCOMPARE(again.cards.size(), 1);
    const QList<vcard::Property> &before = result.cards.first().properties;
    const QList<vcard::Property> &after = again.cards.first().properties;
    // The sizes are compared first because QCOMPARE leaves the function on failure; at(i) below
    // would run past the end of a shorter list.
    QCOMPARE(after.size(), before.size());
    for (qsizetype i = 0; i < before.size(); ++i) {
        QCOMPARE(after.at(i).group, before.at(i).group);
        QCOMPARE(after.at(i).name, before.at(i).name);
        // TYPE, LABEL and X-A are compared by name. The CHARSET and ENCODING that some rows carry
        // are not looked at after rewriting.
        QCOMPARE(after.at(i).parameterValues(u"TYPE"), before.at(i).parameterValues(u"TYPE"));
        QCOMPARE(after.at(i).parameterValues(u"LABEL"), before.at(i).parameterValues(u"LABEL"));
        QCOMPARE(after.at(i).parameterValues(u"X-A"), before.at(i).parameterValues(u"X-A"));
        // Only the first reading is normalised. The second must already have "\n" alone, as for
        // "Ligne 1\r\nLigne 2" in the quoted-printable row.
        QCOMPARE(after.at(i).components(), lineBreaks(before.at(i).components()));
        QCOMPARE(after.at(i).text(), lineBreaks({before.at(i).text()}).first());
    }
}

void TestVCardParse::components_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QStringList>("expected");

    // The last semicolon opens a fifth field, which is empty but must be there.
    QTest::newRow("five fields") << QByteArray("N:Martin;Jeanne;Marie;Mme;")
                                 << QStringList{"Martin", "Jeanne", "Marie", "Mme", ""};
    // Fields are split with the escapes still in mind: in "A\;B" the semicolon is text, while in
    // "C\\;D" the backslash is the escaped character and the semicolon divides. Looking only at
    // the character before the semicolon would get the second case wrong.
    QTest::newRow("escaped semicolon stays in its field")
        << QByteArray("N:A\\;B;C\\\\;D") << QStringList{"A;B", "C\\", "D"};
    QTest::newRow("a trailing backslash") << QByteArray("N:A;B\\") << QStringList{"A", "B\\"};
}

void TestVCardParse::components()
{
    QFETCH(QByteArray, line);
    QFETCH(QStringList, expected);
    const vcard::ParseResult result = vcard::parse("BEGIN:VCARD\nVERSION:4.0\n" + line
                                                   + "\nEND:VCARD\n");
    QCOMPARE(result.cards.size(), 1);
    // The result of find() is used without a check, so each row has to spell an N property.
    QCOMPARE(result.cards.first().find(u"N")->components(), expected);
}

void TestVCardParse::displayName_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QString>("expected");

    // FN wins although N comes first in the card. Blanks at both ends go, and the three in the
    // middle become one.
    QTest::newRow("FN first") << QByteArray("N:Martin;Jeanne\nFN:  Jeanne   Martin ")
                              << QStringLiteral("Jeanne Martin");
    // The fields of N are taken in the order 4, 2, 3, 1, 5: "Dr", "Jeanne", "Marie", "Martin",
    // "III". An FN that is present but empty does not count as a name.
    QTest::newRow("N in reading order when FN is empty")
        << QByteArray("FN:\nN:Martin;Jeanne;Marie;Dr;III")
        << QStringLiteral("Dr Jeanne Marie Martin III");
    // Only the first field of ORG is used; "Ventes" is left out.
    QTest::newRow("ORG when there is no name")
        << QByteArray("ORG:Boulangerie Petit;Ventes") << QStringLiteral("Boulangerie Petit");
    // QString compares null and empty as equal, so either one satisfies this row.
    QTest::newRow("nothing") << QByteArray("TEL:01") << QString();
}

void TestVCardParse::displayName()
{
    QFETCH(QByteArray, lines);
    QFETCH(QString, expected);
    const vcard::ParseResult result = vcard::parse("BEGIN:VCARD\nVERSION:4.0\n" + lines
                                                   + "\nEND:VCARD\n");
    QCOMPARE(result.cards.size(), 1);
    QCOMPARE(result.cards.first().displayName(), expected);
}

void TestVCardParse::malformedCardsAreNamed_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("readNames");
    QTest::addColumn<QStringList>("errors"); // ParseError::describe() of each

    const QByteArray good1 = "BEGIN:VCARD\nVERSION:3.0\nFN:Un\nEND:VCARD\n";
    const QByteArray good3 = "BEGIN:VCARD\nVERSION:3.0\nFN:Trois\nEND:VCARD\n";

    QTest::newRow("a line without a colon")
        << good1 + "BEGIN:VCARD\nVERSION:3.0\nFN:Deux\nTEL 0123\nEND:VCARD\n" + good3
        << QStringList{"Un", "Trois"}
        << QStringList{"carte 2 (ligne 5, « Deux ») : la ligne 8 n'a pas de « : »"};
    QTest::newRow("no END before the next card")
        << good1 + "BEGIN:VCARD\nVERSION:3.0\nFN:Deux\n" + good3 << QStringList{"Un", "Trois"}
        << QStringList{"carte 2 (ligne 5, « Deux ») : il manque END:VCARD avant la carte "
                       "suivante, ligne 8"};
    // The name in the message comes from N, as displayName() would give it, even though the card
    // was cut before its END.
    QTest::newRow("the text ends inside a card")
        << good1 + "BEGIN:VCARD\nVERSION:3.0\nN:Deux;Marie\nTEL:01" << QStringList{"Un"}
        << QStringList{"carte 2 (ligne 5, « Marie Deux ») : le texte s'arrête avant END:VCARD"};
    QTest::newRow("END without BEGIN, text between cards")
        << good1 + "END:VCARD\nFN:perdu\nTEL:01\n" + good3 + "n'importe quoi\n"
        << QStringList{"Un", "Trois"}
        << QStringList{"END:VCARD sans BEGIN:VCARD à la ligne 5",
                       "texte hors d'une carte à partir de la ligne 12"};
    // Two consecutive lines outside a card make a single error, placed at the first of them.
    QTest::newRow("text that is no vCard at all")
        << QByteArray("Nom;Téléphone\nJeanne;0123\n") << QStringList{}
        << QStringList{"texte hors d'une carte à partir de la ligne 1"};
    // With neither FN, N nor ORG the message has no name between guillemets, only the index and
    // the line. Cards are counted from 1, faulty ones included.
    QTest::newRow("unknown version, unnamed card")
        << "BEGIN:VCARD\nVERSION:5.0\nTEL:01\nEND:VCARD\n" + good1 << QStringList{"Un"}
        << QStringList{"carte 1 (ligne 1) : version « 5.0 » inconnue, ligne 2"};
    QTest::newRow("unknown charset and encoding")
        << QByteArray("BEGIN:VCARD\nVERSION:2.1\nFN:A\nNOTE;CHARSET=KOI8-X:z\nEND:VCARD\n"
                      "BEGIN:VCARD\nVERSION:2.1\nFN:B\nNOTE;ENCODING=UUE:z\nEND:VCARD\n")
        << QStringList{}
        << QStringList{"carte 1 (ligne 1, « A ») : la ligne 4 est dans un jeu de caractères "
                       "inconnu « KOI8-X »",
                       "carte 2 (ligne 6, « B ») : la ligne 9 a un codage inconnu « UUE »"};
    QTest::newRow("a name that is not one, a parameter without a name")
        << QByteArray("BEGIN:VCARD\nVERSION:4.0\nFN:A\nmy field:x\nEND:VCARD\n"
                      "BEGIN:VCARD\nVERSION:4.0\nFN:B\nTEL;=x:1\nEND:VCARD\n")
        << QStringList{}
        << QStringList{"carte 1 (ligne 1, « A ») : la ligne 4 ne commence pas par un nom de "
                       "propriété",
                       "carte 2 (ligne 6, « B ») : la ligne 9 a un paramètre sans nom"};
    QTest::newRow("another object inside, a wrong END")
        << "BEGIN:VCARD\nVERSION:4.0\nFN:A\nBEGIN:VEVENT\nEND:VEVENT\nEND:VCARD\n" + good3
        << QStringList{"Trois"}
        << QStringList{"carte 1 (ligne 1, « A ») : ligne 4 : un objet « VEVENT » dans la carte"};
    // 4.0 is UTF-8 alone: a byte of another character set is a fault of the card, named by
    // what is UTF-8 in it, wherever the byte comes; older versions read it as Windows-1252.
    QTest::newRow("4.0 with one byte not UTF-8")
        << QByteArray("BEGIN:VCARD\nVERSION:4.0\nFN:Ren\xC3\xA9"
                      "e Andr\xE9\nEND:VCARD\n")
               + good3
        << QStringList{"Trois"}
        << QStringList{"carte 1 (ligne 1, « Renée Andr\uFFFD ») : la ligne 3 n'est pas en "
                       "UTF-8, le seul codage d'une carte vCard 4.0"};
    QTest::newRow("4.0 with the byte before its version")
        << QByteArray("BEGIN:VCARD\nNOTE:caf\xE9\nVERSION:4.0\nFN:Zo\xC3\xA9\nEND:VCARD\n") + good3
        << QStringList{"Trois"}
        << QStringList{"carte 1 (ligne 1, « Zoé ») : la ligne 2 n'est pas en UTF-8, le seul "
                       "codage d'une carte vCard 4.0"};
    QTest::newRow("3.0 with the same byte")
        << QByteArray("BEGIN:VCARD\nVERSION:3.0\nFN:Andr\xE9\nEND:VCARD\n") << QStringList{"André"}
        << QStringList{};
    // The "=" asks for a continuation, but the next line is END:VCARD. The card closes there, with
    // "Un" as its name and no error.
    QTest::newRow("a soft line break does not swallow END")
        << "BEGIN:VCARD\nVERSION:2.1\nFN;ENCODING=QUOTED-PRINTABLE:Un=\nEND:VCARD\n" + good3
        << QStringList{"Un", "Trois"} << QStringList{};
}

void TestVCardParse::malformedCardsAreNamed()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, readNames);
    QFETCH(QStringList, errors);
    const vcard::ParseResult result = vcard::parse(text);
    QStringList names;
    for (const vcard::Card &card : result.cards)
        names << card.displayName();
    QCOMPARE(names, readNames);
    // This local list hides the function described() for the rest of the slot.
    QStringList described;
    for (const vcard::ParseError &error : result.errors)
        described << error.describe();
    QCOMPARE(described, errors);
}

void TestVCardParse::limits()
{
    vcard::Limits limits;
    limits.maxText = 4096;
    limits.maxLine = 100;
    limits.maxProperties = 3;

    // Neither piece of NOTE is over 100 bytes, but unfolded the line has 5 + 60 + 60 = 125. The
    // limit counts the joined line, and the error names the line where it began.
    QByteArray longLine = "BEGIN:VCARD\nVERSION:4.0\nFN:Long\nNOTE:" + QByteArray(60, 'x') + "\n "
                          + QByteArray(60, 'y') + "\nEND:VCARD\n";
    // The second card has no VERSION and is still read, so a missing version is no error. The
    // fault of the first does not stop the reading.
    vcard::ParseResult result = vcard::parse(longLine + "BEGIN:VCARD\nFN:Court\nEND:VCARD\n",
                                             limits);
    QCOMPARE(result.cards.size(), 1);
    QCOMPARE(result.cards.first().displayName(), QStringLiteral("Court"));
    QCOMPARE(result.errors.size(), 1);
    QCOMPARE(result.errors.first().describe(),
             QStringLiteral("carte 1 (ligne 1, « Long ») : la ligne 4 dépasse 100 octets"));

    // FN comes after the third property, yet the message names "Beaucoup": the reader goes on
    // looking for a name once the limit is passed.
    result = vcard::parse("BEGIN:VCARD\nNOTE:1\nNOTE:2\nNOTE:3\nNOTE:4\nFN:Beaucoup\nEND:VCARD\n",
                          limits);
    QCOMPARE(result.cards.size(), 0);
    QCOMPARE(result.errors.size(), 1);
    QCOMPARE(result.errors.first().describe(),
             QStringLiteral("carte 1 (ligne 1, « Beaucoup ») : la carte a plus de 3 propriétés"));

    // One byte over maxText. The error concerns the text and not a card, which index 0 says, as
    // cards count from 1.
    result = vcard::parse(QByteArray(4097, '\n'), limits);
    QCOMPARE(result.cards.size(), 0);
    QCOMPARE(result.errors.size(), 1);
    QCOMPARE(result.errors.first().index, 0);
    QVERIFY(result.errors.first().reason.startsWith(QStringLiteral("le texte dépasse")));
}

// What the directory exports, the parser reads back field for field.
void TestVCardParse::writtenCardsReadBack()
{
    // The name mixes the characters that need an escape with 40 "é" of two bytes each, which takes
    // FN beyond 75 octets, the length at which vCard lines are folded.
    const QString name = QStringLiteral("Dupont, Jean; dit \\ « Jeannot » ") + QString(40, u'é');
    // The values go in as name, telephone, e-mail, fax and mobile, but the lines come out as
    // voice, cell, fax, then EMAIL; empty values give no line.
    const QByteArray text = vcard::card({name,
                                         QStringLiteral("01 23"),
                                         QStringLiteral("j@d.fr"),
                                         QStringLiteral("01 99"),
                                         QStringLiteral("06 00")})
                            + vcard::card({QStringLiteral("Ligne\r\ndeux"), {}, {}, {}, {}});
    const vcard::ParseResult result = vcard::parse(text);
    QCOMPARE(result.errors.size(), 0);
    QCOMPARE(result.cards.size(), 2);
    QCOMPARE(result.cards.at(0).version, vcard::Version::V40);
    QCOMPARE(rendered(result.cards.at(0)),
             QStringLiteral("FN:%1\nTEL;TYPE=voice:01 23\nTEL;TYPE=cell:06 00\n"
                            "TEL;TYPE=fax:01 99\nEMAIL:j@d.fr")
                 .arg(name));
    // displayName() turns the break into one blank, whereas text() below keeps it, reduced from CR
    // LF to "\n".
    QCOMPARE(result.cards.at(1).displayName(), QStringLiteral("Ligne deux"));
    QCOMPARE(result.cards.at(1).find(u"FN")->text(), QStringLiteral("Ligne\ndeux"));
}

void TestVCardParse::linesComeBackAsRead_data()
{
    QTest::addColumn<QByteArray>("card");     // its one property but VERSION is looked at
    QTest::addColumn<QByteArray>("asRead");   // lineAsRead()
    QTest::addColumn<QByteArray>("replaced"); // withValue(…, "NEW")

    // The reader upper-cases names for its own use, so "type" and "X-Note" can only survive here
    // if the line is taken from its source bytes.
    QTest::newRow("quotes, case and group as spelled")
        << QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\n"
                      "item1.TEL;type=\"CELL\";X-Note=\"a:b\":06\r\nEND:VCARD\r\n")
        << QByteArray("item1.TEL;type=\"CELL\";X-Note=\"a:b\":06\r\n")
        << QByteArray("item1.TEL;type=\"CELL\";X-Note=\"a:b\":NEW\r\n");
    QTest::newRow("folding kept as read, folded anew when replaced")
        << QByteArray("BEGIN:VCARD\r\nVERSION:4.0\r\nNOTE;LANGUAGE=fr:un\r\n\tdeux\r\n trois\r\n"
                      "END:VCARD\r\n")
        << QByteArray("NOTE;LANGUAGE=fr:un\r\n\tdeux\r\n trois\r\n")
        << QByteArray("NOTE;LANGUAGE=fr:NEW\r\n");
    // Replacing the value writes the head anew without its fold: of the two blanks that begin the
    // second line, one was the fold mark and the other stays in "1 place X".
    QTest::newRow("a head folded inside a quoted parameter")
        << QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nADR;LABEL=\"1 place\r\n  X\":;;x\r\n"
                      "END:VCARD\r\n")
        << QByteArray("ADR;LABEL=\"1 place\r\n  X\":;;x\r\n")
        << QByteArray("ADR;LABEL=\"1 place X\":NEW\r\n");
    QTest::newRow("line feeds alone become CR LF")
        << QByteArray("BEGIN:VCARD\nVERSION:3.0\nNOTE:a\n b\nEND:VCARD\n")
        << QByteArray("NOTE:a\r\n b\r\n") << QByteArray("NOTE:NEW\r\n");
    // The text is written as UTF-8, so the CHARSET parameter has to go: left in, it would misname
    // the new bytes. It goes from the replaced line as well.
    QTest::newRow("a charset the reader undid is not written back")
        << QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nNOTE;CHARSET=ISO-8859-1:caf\xE9\r\n"
                      "END:VCARD\r\n")
        << QByteArray("NOTE:café\r\n") << QByteArray("NOTE:NEW\r\n");
    // ENCODING goes along with the encoding itself, and the soft break is closed: "caf=C3=A9=" and
    // "s" give "cafés" on one line.
    QTest::newRow("2.1 quoted-printable: written in the grammar of 3.0")
        << QByteArray("BEGIN:VCARD\r\nVERSION:2.1\r\nNOTE;ENCODING=QUOTED-PRINTABLE:caf=C3=A9=\r\n"
                      "s\r\nEND:VCARD\r\n")
        << QByteArray("NOTE:cafés\r\n") << QByteArray("NOTE:NEW\r\n");
}

// A program that rewrites a card gives back the lines it does not change as they were.
void TestVCardParse::linesComeBackAsRead()
{
    QFETCH(QByteArray, card);
    QFETCH(QByteArray, asRead);
    QFETCH(QByteArray, replaced);
    const vcard::ParseResult result = vcard::parse(card);
    QCOMPARE(result.errors.size(), 0);
    QCOMPARE(result.cards.size(), 1);
    // first() is the property under test because VERSION is not among the properties. The
    // reference points into result, which has to outlive it.
    const vcard::Property &property = result.cards.first().properties.first();
    QCOMPARE(vcard::lineAsRead(property), asRead);
    QCOMPARE(vcard::withValue(property, QStringLiteral("NEW")), replaced);
}

// Damaged texts, made from good ones by a seeded generator so that a failure can be replayed:
// the reader must come back from every one of them with each card either read or named. Under
// the sanitizers, this is also where a read out of bounds would show.
void TestVCardParse::mutatedInputNeverBreaksTheReader()
{
    // The seeds cover the three versions: quoted-printable and bare parameters in 2.1, folds,
    // groups and quotes in a 3.0 card followed by a 4.0 one, and a card from the project's own
    // writer.
    const QList<QByteArray> seeds = {
        crlf("BEGIN:VCARD\nVERSION:2.1\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C3=89lo;A=\n"
             "=C3=A9;;;\nTEL;CELL;PREF:0612\nTEL;WORK;FAX:0145\nEND:VCARD\n"),
        crlf(
            "BEGIN:VCARD\nVERSION:3.0\nFN:Jean-Fran\n \xC3\xA7ois\nitem1.TEL;TYPE=\"work,cell\":+33"
            "\nADR:;;1 rue\\, bis;Paris;;;\nEND:VCARD\nBEGIN:VCARD\nVERSION:4.0\nFN:B^\n"
            "TEL;VALUE=uri;LABEL=\"^'x^'\":tel:+33\nEND:VCARD\n"),
        vcard::card(
            {QStringLiteral("Zoé; \\,"), QStringLiteral("01"), {}, {}, QStringLiteral("06")}),
    };
    // Characters the grammar gives a meaning, and letters of its keywords. The literal is split
    // after \xFF because the "BE" that follows would be read as more hex digits.
    const char alphabet[] = "\r\n :;=,\"\\.^\t\xC3\xA9\xFF"
                            "BEGINDVCARDQUOTED-PRINTABLE";
    QRandomGenerator random(20261224);
    vcard::Limits limits;
    limits.maxLine = 256;
    limits.maxProperties = 20;
    for (int round = 0; round < 20000; ++round) {
        QByteArray text = seeds.at(random.bounded(int(seeds.size())));
        // One to eight edits. The loop stops once a cut or removal has emptied the text, since no
        // position is left to draw.
        const int edits = 1 + random.bounded(8);
        for (int e = 0; e < edits && !text.isEmpty(); ++e) {
            const int at = random.bounded(int(text.size()));
            // Each edit draws from the one generator, so a draw added or moved changes all the
            // later texts and a failing round is no longer the same.
            switch (random.bounded(5)) {
            case 0:
                text[at] = char(random.bounded(256));
                break;
            case 1:
                // The upper bound leaves out the zero byte that ends the literal.
                text.insert(at, alphabet[random.bounded(int(sizeof alphabet) - 1)]);
                break;
            case 2:
                text.remove(at, 1 + random.bounded(12));
                break;
            case 3:
                text.truncate(at);
                break;
            case 4:
                // Copies up to 40 bytes of the text into itself, which can double a BEGIN, a fold
                // or half a parameter.
                text.insert(at, text.mid(random.bounded(int(text.size())), 40));
                break;
            }
        }
        const vcard::ParseResult result = vcard::parse(text, limits);
        // Each damaged text also goes through the device reader, which has to agree on cards,
        // faults, lines and raw bytes.
        QCOMPARE(streamed(text, limits), described(result.cards, result.errors));
        // Whatever was read as a card is written back as a card that reads the same.
        for (const vcard::Card &card : result.cards) {
            QByteArray rewritten = "BEGIN:VCARD\r\nVERSION:4.0\r\n";
            for (const vcard::Property &property : card.properties)
                rewritten += vcard::contentLine(property);
            // Read without the tight limits used above: a rewritten line may be longer than its
            // source, for instance through added escapes, and must not fail for that.
            const vcard::ParseResult again = vcard::parse(rewritten + "END:VCARD\r\n");
            // The message carries the damaged text in hex, from which the failing input can be
            // rebuilt byte for byte.
            QVERIFY2(again.errors.isEmpty() && again.cards.size() == 1
                         && again.cards.first().properties.size() == card.properties.size(),
                     (text.toHex() + " rewritten as " + rewritten).constData());
            QCOMPARE(again.cards.first().displayName(), card.displayName());
        }
        // Indices must rise strictly but may leave gaps, since a faulty card takes a number and
        // shows up among the errors.
        int lastIndex = 0;
        for (const vcard::Card &card : result.cards) {
            QVERIFY2(card.index > lastIndex, text.toHex().constData());
            QVERIFY(card.properties.size() <= limits.maxProperties);
            lastIndex = card.index;
            for (const vcard::Property &property : card.properties) {
                QVERIFY(!property.name.isEmpty());
                QVERIFY(property.value.size() <= limits.maxLine);
                // The results are dropped on purpose: the calls have only to return, whatever the
                // damaged value holds.
                property.text();
                property.components();
            }
            card.displayName();
        }
        for (const vcard::ParseError &error : result.errors) {
            QVERIFY2(!error.reason.isEmpty(), text.toHex().constData());
            QVERIFY(error.line >= 1);
        }
    }
}

void TestVCardParse::streamReadsAsTheText_data()
{
    QTest::addColumn<QByteArray>("text");
    const QByteArray card = crlf(
        "BEGIN:VCARD\nVERSION:3.0\nFN:Jean-Fran\n \xC3\xA7ois\nTEL;TYPE=cell:06\n"
        "END:VCARD\n");
    // The device is read 64 KiB at a time: a card, a folded line or a CR LF across that edge.
    const int chunk = 65536;
    for (const int shift : {-2, -1, 0, 1}) {
        // "BEGIN:VCARD" is 11 bytes, so its CR falls at offset chunk - 1 + shift. With shift 0 the
        // CR is the last byte of the first read and the LF the first of the second; the other
        // shifts put the pair wholly on one side.
        QByteArray padded = QByteArray(chunk - 12 + shift, '\n') + card + card;
        QTest::newRow(qPrintable(QStringLiteral("CR LF at the 64 KiB edge %1").arg(shift)))
            << padded;
        // The padding has no CR, so the first CR keeps its offset. At shift 0 it ends a read, and
        // the reader cannot tell until the next one whether an LF follows.
        QByteArray lone = padded;
        QTest::newRow(qPrintable(QStringLiteral("lone CR at the 64 KiB edge %1").arg(shift)))
            << lone.replace("\r\n", "\r");
    }
    QTest::newRow("UTF-8 mark") << QByteArray("\xEF\xBB\xBF") + card;
    // 76 characters repeated 5000 times make 760,000 bytes of UTF-16, about a dozen reads. The
    // last card adds a character outside the basic plane, which takes two units.
    const QString wide = QString::fromUtf8(card.repeated(5000))
                         + QStringLiteral("BEGIN:VCARD\r\nFN:\U0001F600 Zo\u00E9\r\nEND:VCARD\r\n");
    QByteArray utf16le("\xFF\xFE");
    utf16le.append(reinterpret_cast<const char *>(wide.utf16()), wide.size() * 2);
    QTest::newRow("UTF-16 with its mark, across many reads") << utf16le;
    // Neither this text nor the next has to give a card or an error; streamReadsAsTheText() allows
    // that below 4 bytes.
    QTest::newRow("only a mark") << QByteArray("\xFF\xFE");
    QTest::newRow("two octets") << QByteArray("BE");
    QTest::newRow("faults between cards, and a last card cut short")
        << card + "END:VCARD\nFN:perdu\n" + card + "BEGIN:VCARD\nVERSION:3.0\nFN:Fin\nTEL:01";
    // 300,000 bytes against the limit of 100,000 set by the test, spread over several reads: the
    // fault has to be found although no line end ever comes.
    QTest::newRow("a line far over the limit, without a line end")
        << card + "BEGIN:VCARD\nNOTE:" + QByteArray(300000, 'x');
}

// Read from a device card by card, a text gives what parse() gives of it, in the same order.
void TestVCardParse::streamReadsAsTheText()
{
    QFETCH(QByteArray, text);
    vcard::Limits limits;
    limits.maxLine = 100000;
    const vcard::ParseResult whole = vcard::parse(text, limits);
    // Two empty readings would compare equal and prove nothing, so a text of 4 bytes or more must
    // give at least one card or error.
    QVERIFY(!whole.cards.isEmpty() || !whole.errors.isEmpty() || text.size() < 4);
    QCOMPARE(streamed(text, limits), described(whole.cards, whole.errors));
}

// No window is needed, hence the main without a GUI application. The .moc has to be included
// because the Q_OBJECT class is declared in this source.
QTEST_GUILESS_MAIN(TestVCardParse)
#include "tst_vcardparse.moc"
