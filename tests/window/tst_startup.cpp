/*
 * Drives the window through synthetic keys, clicks and wheel events against a scratch database,
 * then checks what it shows, stores and asks. A typical test prepares rows through m_db, builds a
 * Morvane on m_dialogs and m_clock, brings it up with startUp(), types, closes the window and
 * reads the tables back through m_db. m_dialogs plays the user: it answers from lists filled
 * beforehand and records the texts it is given. A slot ending in _data supplies the rows for the
 * slot of the same name. Preparation has to come before the window opens the file, and reading
 * back after the close or the delayed store.
 */
#include "data/dataerror.h"
#include "tests/support/locker.h"
#include "tests/support/typing.h"
#include "tests/support/windowtest.h"
#include "window/morvane.h"
#include "window/qtdialogs.h"

#include <QInputDialog>
#include <QSignalSpy>
#include <QtTest>

using namespace morvane;
using namespace morvane::window;

// Start-up and shut-down of the real window, offscreen: the order of its frames, the memo pad
// kept across runs, and what the user is told when the file cannot be opened or stored.
class TestStartup : public test::WindowTest
{
    Q_OBJECT

private Q_SLOTS:
    void startsInOrder();
    void memoPadRoundTrip();
    void memoPadRecordBegunWhenTableEmpty();
    void memoPadShowsFirstOfSeveral();
    void refusedFile_data();
    void refusedFile();
    void activateRunsOnce();
    void storeFailureAtCloseOffersRetry();
    void storeFailureAtCloseCanBeGivenUp();
    void lettersInWeekNumberAreReported();
    void comboPicksOnlyFromTheList_data();
    void comboPicksOnlyFromTheList();
    void viewingRewritesNothing_data();
    void viewingRewritesNothing();
    void oneLineBoxesShowTheStartOfTheirText_data();
    void oneLineBoxesShowTheStartOfTheirText();
    void qtButtonsReadFrench();
};

namespace {

// Finds a text box by its object name, read as UTF-8 because several names carry accents. A name
// that matches no QPlainTextEdit stops a debug build here rather than at the caller's first use.
QPlainTextEdit *box(Morvane &window, const char *name)
{
    auto *found = window.findChild<QPlainTextEdit *>(QString::fromUtf8(name));
    Q_ASSERT(found);
    return found;
}

} // namespace

// Goes through start-up step by step instead of calling startUp(), so that the state between
// construction, load(), openDataSources() and show() can be checked.
void TestStartup::startsInOrder()
{
    // Stored before the window exists, so that "bonjour" from the file can be told from "Text1",
    // which the box holds at creation.
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET mémo1 = 'bonjour'"));
    Morvane window(m_dialogs, m_clock);
    const view::Controls &c = window.controls();
    // Created: every control holds its text at creation, the timer runs, nothing is open.
    QCOMPARE(view::textOf(c.memo1), QStringLiteral("Text1"));
    QCOMPARE(c.dateSemaine->text(), QStringLiteral("Text3"));
    QVERIFY(c.timer1->isActive());
    QVERIFY(!c.data1->isOpen());
    QVERIFY(!window.isVisible());

    window.load();
    // load() alone opens no source; that is left to openDataSources(), whose result tells the
    // caller whether to go on.
    QVERIFY(!c.data1->isOpen());
    QVERIFY(window.openDataSources());
    QCOMPARE(view::textOf(c.memo1), QStringLiteral("bonjour"));
    // Opening the data does not count as activation: that waits for the window to be shown.
    QVERIFY(!window.hasActivated());

    QSignalSpy activated(&window, &Morvane::activated);
    window.show();
    // Activation arrives through the event loop after show() returns, hence a check that retries
    // instead of a plain comparison.
    QTRY_COMPARE(activated.count(), 1);
    QVERIFY(m_dialogs.messages.isEmpty());

    QSignalSpy unloaded(&window, &Morvane::unloaded);
    QStringList closed;
    // Each source adds its own name when it emits closed, so the list records the order of
    // closing. The order of connecting, 3, 2, 1, has no influence on it.
    for (data::DataSource *source : {c.data3, c.data2, c.data1})
        connect(source, &data::DataSource::closed, [&closed, source] {
            closed << source->objectName();
        });
    window.close();
    // Checked without waiting: unloading, with the closing of the three sources, has to be
    // finished when close() returns.
    QCOMPARE(unloaded.count(), 1);
    QCOMPARE(closed, (QStringList{"Data1", "Data2", "Data3"}));
    for (data::DataSource *source : {c.data1, c.data2, c.data3})
        QVERIFY(!source->isOpen());
}

void TestStartup::memoPadRoundTrip()
{
    // The texts cover what storing could spoil: line breaks, an empty line, accents, the ligature
    // œ, an apostrophe and French quotation marks.
    const QStringList texts{QStringLiteral("Courses : lait, œufs\nPharmacie"),
                            QStringLiteral("Idées\n- vacances à Noël"),
                            QStringLiteral("l'été « citations »"),
                            QStringLiteral("quatrième\n\nfin")};
    // Paired by index with texts and with the columns selected below. The fourth box is called
    // Text2 although its field is Mémo4.
    const char *names[] = {"Mémo1", "Mémo2", "Mémo3", "Text2"};
    {
        // The inner block destroys this window before the file is read and before a second window
        // opens it.
        Morvane window(m_dialogs, m_clock);
        QVERIFY(startUp(window));
        for (int i = 0; i < 4; ++i) {
            QPlainTextEdit *area = box(window, names[i]);
            area->setFocus();
            // Select all and delete, sent as keys, so that emptying the box counts as the user's
            // change just like the typing that follows.
            QTest::keyClick(area, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(area, Qt::Key_Delete);
            test::type(area, texts[i]);
            // Checked before the close, so that a typing failure is not mistaken for a storing
            // failure.
            QCOMPARE(area->toPlainText(), texts[i]);
        }
        window.close();
    }
    // Compares the whole table: one row with the four texts. A second record begun by mistake
    // would fail here too.
    QCOMPARE(m_db->rows(QStringLiteral("SELECT mémo1, Mémo2, Mémo3, Mémo4 FROM Tableau_Mémo")),
             (QList<QVariantList>{{texts[0], texts[1], texts[2], texts[3]}}));
    Morvane again(m_dialogs, m_clock);
    // A new window has no memory of the first, so what it shows can only have come from the file.
    QVERIFY(startUp(again));
    for (int i = 0; i < 4; ++i)
        QCOMPARE(box(again, names[i])->toPlainText(), texts[i]);
}

void TestStartup::memoPadRecordBegunWhenTableEmpty()
{
    // Takes away the record the other memo pad tests update, so the window starts with no current
    // record to show or change.
    m_db->exec(QStringLiteral("DELETE FROM Tableau_Mémo"));
    {
        Morvane window(m_dialogs, m_clock);
        QVERIFY(startUp(window));
        QCOMPARE(box(window, "Mémo1")->toPlainText(), QString());
        // Only the third box is typed in, which is enough to begin a record.
        test::type(box(window, "Mémo3"), QStringLiteral("gardé"));
        window.close();
    }
    // Exactly one row: typing several characters must not add several records, and the close must
    // store the one that was begun.
    QCOMPARE(m_db->rows(QStringLiteral("SELECT mémo1, Mémo3 FROM Tableau_Mémo")).size(), 1);
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Mémo3 FROM Tableau_Mémo")).toString(),
             QStringLiteral("gardé"));
}

void TestStartup::memoPadShowsFirstOfSeveral()
{
    // Has to run before the INSERT: the UPDATE has no WHERE clause and would otherwise rename the
    // second row as well.
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET mémo1 = 'premier'"));
    m_db->exec(QStringLiteral("INSERT INTO Tableau_Mémo (mémo1) VALUES ('second')"));
    Morvane window(m_dialogs, m_clock);
    QVERIFY(startUp(window));
    QCOMPARE(box(window, "Mémo1")->toPlainText(), QStringLiteral("premier"));
}

// The setup column is a small code read by refusedFile(): a keyword, or "drop " followed by a
// table's name. The headline must equal the first line of the text shown, whereas the reason need
// only occur somewhere in it.
void TestStartup::refusedFile_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("headline");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << "remove"
                             << "Il manque le fichier Morvane.mdb"
                             << "morvane-db init";
    QTest::newRow("not a database") << "text"
                                    << "Impossible d'ouvrir Morvane.mdb"
                                    << "n'est pas une base";
    QTest::newRow("Access file") << "access"
                                 << "Impossible d'ouvrir Morvane.mdb"
                                 << "morvane-db import";
    QTest::newRow("table missing") << "drop personne"
                                   << "Impossible d'ouvrir Morvane.mdb"
                                   << "la table « personne »";
    QTest::newRow("locked by another program") << "lock"
                                               << "Impossible d'ouvrir Morvane.mdb"
                                               << "verrouillé par un autre programme";
    QTest::newRow("a folder") << "folder"
                              << "Impossible d'ouvrir Morvane.mdb"
                              << "n'est pas un fichier";
}

void TestStartup::refusedFile()
{
    QFETCH(QString, setup);
    QFETCH(QString, headline);
    QFETCH(QString, reason);
    // Declared outside the branches so that the lock lasts until the test ends. Held by a local of
    // the "lock" branch, it would be gone before the window tried the file.
    std::unique_ptr<test::Locker> locker;
    if (setup == QLatin1String("remove")) {
        QVERIFY(QFile::remove(m_db->path()));
    } else if (setup == QLatin1String("lock")) {
        locker = std::make_unique<test::Locker>(m_db->path());
        QVERIFY(locker->isLocked());
    } else if (setup == QLatin1String("folder")) {
        // The file has to go first, since a folder cannot be made under a name already taken.
        QVERIFY(QFile::remove(m_db->path()));
        QVERIFY(QDir(m_db->dir()).mkdir(QStringLiteral("Morvane.mdb")));
    } else if (setup.startsWith(QLatin1String("drop "))) {
        // mid(5) skips "drop ", so "drop personne" runs DROP TABLE personne.
        m_db->exec(QStringLiteral("DROP TABLE ") + setup.mid(5));
    } else {
        // Truncating leaves nothing of the real database behind, so the window judges only the
        // bytes written here.
        QFile file(m_db->path());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The length 20 is given because the data starts with a zero byte, at which a plain C
        // string would end. Padding with zeros then brings the file to 2,048 bytes.
        if (setup == QLatin1String("access"))
            file.write(
                QByteArray("\x00\x01\x00\x00Standard Jet DB\x00", 20).leftJustified(2048, '\0'));
        else
            file.write("des notes\n");
    }
    // startUp() is not used here: the point is that openDataSources() returns false, and the
    // window is never shown by the test itself.
    Morvane window(m_dialogs, m_clock);
    window.load();
    QVERIFY(!window.openDataSources());
    // Only a missing file is offered to be made; the offer refused, nothing is.
    const bool missing = setup == QLatin1String("remove");
    // A missing file is reported through an offer, the other cases through a message. One text in
    // the right list and none in the other proves that the user is told once, in the right way.
    const QStringList &shown = missing ? m_dialogs.offers : m_dialogs.messages;
    QCOMPARE(shown.size(), 1);
    QCOMPARE((missing ? m_dialogs.messages : m_dialogs.offers).size(), 0);
    // section() with the range 0 to 0 takes the text before the first line break, so the headline
    // must stand on a line of its own.
    QCOMPARE(shown.first().section(QLatin1Char('\n'), 0, 0), headline);
    QVERIFY2(shown.first().contains(reason), qPrintable(shown.first()));
    // For a missing file the text names the folder in which it was looked for; otherwise it names
    // the file's full path.
    const QString named = missing ? m_db->dir() : m_db->path();
    QVERIFY2(shown.first().contains(QDir::toNativeSeparators(named)), qPrintable(shown.first()));
    QVERIFY(!window.isVisible());
    // With the offer refused, the attempt to open must not have left an empty database behind.
    if (setup == QLatin1String("remove"))
        QVERIFY(!QFile::exists(m_db->path()));
}

void TestStartup::activateRunsOnce()
{
    Morvane window(m_dialogs, m_clock);
    // Created before startUp(), which shows the window, so that the first activation is counted as
    // well.
    QSignalSpy activated(&window, &Morvane::activated);
    QVERIFY(startUp(window));
    // Hiding, showing and activating again makes Qt send the window fresh show and activation
    // events, none of which may emit activated a second time.
    window.hide();
    window.show();
    window.activateWindow();
    // Gives a late second signal time to arrive; without the wait the count could be 1 merely
    // because events were still queued.
    QTest::qWait(100);
    QCOMPARE(activated.count(), 1);
}

void TestStartup::storeFailureAtCloseOffersRetry()
{
    Morvane window(m_dialogs, m_clock);
    QVERIFY(startUp(window));
    test::type(box(window, "Mémo2"), QStringLiteral("à garder"));
    // Taken right after the typing, while the text still waits for its delayed store, so that the
    // store at the close is the one that meets the lock.
    test::Locker locker(m_db->path());
    QVERIFY(locker.isLocked());
    // The other program lets go while the user is being asked; the second try stores.
    m_dialogs.retries = {true};
    // Called while the question is being asked, between the failed store and the next try. It
    // refers to the local locker, so it is good only during this test.
    m_dialogs.onRetryQuestion = [&] { locker.release(); };
    window.close();
    // One question only: the second try succeeded, so the close went on without asking again.
    QCOMPARE(m_dialogs.retryQuestions.size(), 1);
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Mémo2 FROM Tableau_Mémo")).toString(),
             QStringLiteral("à garder"));
}

void TestStartup::storeFailureAtCloseCanBeGivenUp()
{
    Morvane window(m_dialogs, m_clock);
    QVERIFY(startUp(window));
    QTest::keyClicks(box(window, "Mémo1"), QStringLiteral("perdu"));
    test::Locker locker(m_db->path());
    QVERIFY(locker.isLocked());
    // Two answers for two questions: the first asks for another try, which fails since the lock is
    // still held, and the second gives up.
    m_dialogs.retries = {true, false};
    window.close();
    // Giving up must let the window go: a store that keeps failing cannot hold it open.
    QVERIFY(window.hasUnloaded());
    QCOMPARE(m_dialogs.retryQuestions.size(), 2);
    // The question has to say which texts are concerned, here the memo pad's, as well as why they
    // could not be stored.
    QVERIFY2(m_dialogs.retryQuestions.first().contains(QStringLiteral("bloc-notes")),
             qPrintable(m_dialogs.retryQuestions.first()));
    QVERIFY2(m_dialogs.retryQuestions.first().contains(QStringLiteral("verrouillé")),
             qPrintable(m_dialogs.retryQuestions.first()));
    // Released before the query, which would otherwise meet the same lock.
    locker.release();
    // Still null, as before the typing: neither of the two failed tries left part of the text in
    // the file.
    QVERIFY(m_db->scalar(QStringLiteral("SELECT mémo1 FROM Tableau_Mémo")).isNull());
}

void TestStartup::lettersInWeekNumberAreReported()
{
    m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (11, 'mars')"));
    Morvane window(m_dialogs, m_clock);
    QVERIFY(startUp(window));
    // Makes the inserted row current whatever week the clock gives, so that the typing below
    // changes that record.
    window.controls().data2->moveFirst();
    QPlainTextEdit *week = box(window, "semaine");
    // The selection is replaced by the first letter typed; otherwise the box would hold "11" and
    // "onze" together.
    week->selectAll();
    QTest::keyClicks(week, QStringLiteral("onze"));
    // Moves the caret to the end of the text, so that "mars" becomes "mars et avril".
    QTest::keyClick(box(window, "commentaire"), Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(box(window, "commentaire"), QStringLiteral(" et avril"));
    window.close();
    QCOMPARE(m_dialogs.messages.size(), 1);
    QVERIFY(m_dialogs.messages.first().contains(QStringLiteral("onze")));
    // The week stays 11 while the comment is stored: one field that cannot be converted does not
    // hold back the other field of the same record.
    QCOMPARE(m_db->rows(QStringLiteral("SELECT Semaine, Commentaire FROM mémo")),
             (QList<QVariantList>{{11, QStringLiteral("mars et avril")}}));
}

void TestStartup::comboPicksOnlyFromTheList_data()
{
    QTest::addColumn<QString>("combo");
    QTest::newRow("choix_semaine") << "choix_semaine";
    QTest::newRow("choix_nom") << "choix_nom";
}

void TestStartup::comboPicksOnlyFromTheList()
{
    QFETCH(QString, combo);
    Morvane window(m_dialogs, m_clock);
    QVERIFY(startUp(window));
    // This local hides the helper box() for the rest of the method.
    auto *box = window.findChild<QComboBox *>(combo);
    QVERIFY(box);
    // The entries loaded from the file are replaced by known ones, so the steps below do not
    // depend on the data.
    box->clear();
    box->addItems({QStringLiteral("1"), QStringLiteral("12"), QStringLiteral("13")});
    // QComboBox emits activated for a user's choice, not for changes made by code, which makes it
    // the right signal for counting picks.
    QSignalSpy picks(box, &QComboBox::activated);

    // Typing an entry's text, Enter, and leaving the field choose nothing.
    box->lineEdit()->setFocus();
    box->lineEdit()->selectAll();
    QTest::keyClicks(box->lineEdit(), QStringLiteral("12"));
    QTest::keyClick(box->lineEdit(), Qt::Key_Return);
    window.controls().memo1->setFocus();
    // Nor does setting the text, clearing or adding from code.
    box->setEditText(QStringLiteral("13"));
    box->addItem(QStringLiteral("14"));
    // The spy adds up everything since it was made, so a single check covers the typing, Enter,
    // the loss of focus and the changes from code.
    QCOMPARE(picks.count(), 0);

    // Nor does the wheel while the box has not the focus.
    const auto wheel = [box](int delta) {
        // The event is aimed at the middle of the box and sent to it directly, so the real
        // pointer's place does not matter. The delta is in eighths of a degree, 120 to a notch,
        // and negative values turn towards later entries.
        const QPointF at(box->width() / 2.0, box->height() / 2.0);
        QWheelEvent event(at,
                          box->mapToGlobal(at),
                          QPoint(),
                          QPoint(0, delta),
                          Qt::NoButton,
                          Qt::NoModifier,
                          Qt::NoScrollPhase,
                          false);
        QApplication::sendEvent(box, &event);
    };
    const QString before = box->currentText();
    for (int notch = 0; notch < 3; ++notch)
        wheel(-120);
    QCOMPARE(picks.count(), 0);
    QCOMPARE(box->currentText(), before);
    // Turning the wheel over the box must not take the focus from the memo either.
    QCOMPARE(QApplication::focusWidget(), window.controls().memo1);

    // An arrow key steps to an entry and picks it.
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Down);
    QCOMPARE(picks.count(), 1);
    // With the focus, so does each notch of the wheel, however finely it is reported. A pick
    // of a week gives the focus to the memo box, as after an arrow key.
    const int index = box->currentIndex();
    for (int notch = 0; notch < 2; ++notch) {
        // Needed on each turn: after a pick has moved the focus away, the next notch would
        // otherwise be ignored.
        box->setFocus();
        wheel(-120);
    }
    QCOMPARE(picks.count(), 3);
    QCOMPARE(box->currentIndex(), index + 2);
    box->setFocus();
    // Eight steps of 15 make 120, a single notch, this time upwards: one more pick, and the index
    // goes from index + 2 back to index + 1.
    for (int eighth = 0; eighth < 8; ++eighth)
        wheel(15);
    QCOMPARE(picks.count(), 4);
    QCOMPARE(box->currentIndex(), index + 1);
    QCOMPARE(box->currentText(), box->itemText(index + 1));
}

void TestStartup::viewingRewritesNothing_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("typed"); // at the end of the box's text; none: only viewed
    QTest::addColumn<QString>("expected");

    const QString crlf = QStringLiteral("a\r\nb");
    // U+2029 ends a paragraph in Qt's text documents, and toPlainText() gives it back as a line
    // feed, so a box cannot return this text as it was stored.
    const QString paragraphs = QStringLiteral("a") + QChar(0x2029) + QStringLiteral("b");
    // Longer than the 32,767 characters a QLineEdit accepts by default, so a box that cut it would
    // show up in the stored value.
    const QString longName(40012, QLatin1Char('n'));
    QTest::newRow("memo pad, CR LF") << "Tableau_Mémo"
                                     << "mémo1"
                                     << "Mémo1" << crlf << "" << crlf;
    QTest::newRow("memo pad, paragraph separators") << "Tableau_Mémo"
                                                    << "Mémo4"
                                                    << "Text2" << paragraphs << "" << paragraphs;
    QTest::newRow("week's memo, CR LF") << "mémo"
                                        << "Commentaire"
                                        << "commentaire" << crlf << "" << crlf;
    QTest::newRow("telephone, CR LF") << "personne"
                                      << "Tph"
                                      << "Tph" << crlf << "" << crlf;
    QTest::newRow("e-mail address with CR LF") << "personne"
                                               << "E_mail"
                                               << "Text1" << crlf << "" << crlf;
    QTest::newRow("name of 40,012 characters") << "personne"
                                               << "Nom_pers"
                                               << "Nom_pers" << longName << "" << longName;
    QTest::newRow("name of 40,012 characters, a letter typed at its end: kept whole")
        << "personne"
        << "Nom_pers"
        << "Nom_pers" << longName << "s" << longName + u's';
    // Once the user has typed, the box's own form is stored: "a\r\nb" is held as "a\nb", and with
    // the "!" it becomes "a\nb!".
    QTest::newRow("memo pad, CR LF, a letter typed: stored as the box holds it")
        << "Tableau_Mémo"
        << "mémo1"
        << "Mémo1" << crlf << "!" << QStringLiteral("a\nb!");
}

// A text the boxes hold otherwise than the file (a box of several lines reads CR LF as LF) is
// shown when the window opens, left, and the window closed: the file keeps it as it was,
// unless the user changed it.
void TestStartup::viewingRewritesNothing()
{
    QFETCH(QString, table);
    QFETCH(QString, field);
    QFETCH(QString, box);
    QFETCH(QString, stored);
    QFETCH(QString, typed);
    QFETCH(QString, expected);

    // 15 March 2024 is day 75 of a year that began on a Monday, which puts it in week 11, the week
    // inserted below.
    m_clock.set(QDateTime(QDate(2024, 3, 15), QTime(14, 5)));
    // The accented name is compared as a QStringLiteral, because a QLatin1String would take the
    // two UTF-8 bytes of é for two characters.
    if (table == QStringLiteral("mémo"))
        m_db->exec(QStringLiteral("INSERT INTO mémo (Semaine, Commentaire) VALUES (11, ?)"),
                   {stored});
    else if (table == QLatin1String("personne"))
        m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, Tph) VALUES ('Dupont', '01')"));
    // Table and field names cannot be bound as SQL parameters, so arg() inserts them, while the
    // text itself is bound and reaches the file unaltered.
    if (table != QStringLiteral("mémo"))
        m_db->exec(QStringLiteral("UPDATE %1 SET %2 = ?").arg(table, field), {stored});
    {
        Morvane window(m_dialogs, m_clock);
        QVERIFY(startUp(window));
        QWidget *shown = window.findChild<QWidget *>(box);
        QVERIFY(shown);
        // The box is either a QLineEdit or a QPlainTextEdit; one of the two casts gives null, and
        // line decides which is used below.
        const auto *line = qobject_cast<QLineEdit *>(shown);
        const auto *plain = qobject_cast<QPlainTextEdit *>(shown);
        // Without this check a box that was never filled would pass as well, since the file would
        // of course be unchanged.
        QVERIFY(!(line ? line->text() : plain->toPlainText()).isEmpty());
        if (!typed.isEmpty()) {
            shown->setFocus();
            // End alone reaches only the end of the current line, so a box of several lines needs
            // Ctrl+End.
            QTest::keyClick(shown, Qt::Key_End, line ? Qt::NoModifier : Qt::ControlModifier);
            QTest::keyClicks(shown, typed);
        }
        // The store in place a second after the typing, then the close.
        QTest::qWait(data::DataSource::inPlaceStoreMs + 300);
        window.close();
    }
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT %1 FROM %2").arg(field, table)).toString(),
             expected);
}

void TestStartup::oneLineBoxesShowTheStartOfTheirText_data()
{
    QTest::addColumn<QString>("step"); // "" for none, ">" for the next person
    QTest::addColumn<QString>("box");

    QTest::newRow("a name shown at start-up") << ""
                                              << "Nom_pers";
    QTest::newRow("an e-mail address shown at start-up") << ""
                                                         << "Text1";
    QTest::newRow("a name shown by >") << ">"
                                       << "Nom_pers";
    QTest::newRow("the name > copies into the name list's edit text") << ">"
                                                                      << "choix_nom";
    QTest::newRow("the week date set at start-up") << ""
                                                   << "date_semaine";
}

void TestStartup::oneLineBoxesShowTheStartOfTheirText()
{
    QFETCH(QString, step);
    QFETCH(QString, box);

    // The first name sorts before the second ("Mar" before "Max") and is also inserted first, so >
    // leads from Marie-Christine to Maximilien by either order.
    for (const char *name : {"Marie-Christine de La Rochefoucauld-Liancourt",
                             "Maximilien-Hippolyte de Saint-Exupéry-Montmorency"}) {
        const QString text = QString::fromUtf8(name);
        m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers, E_mail) VALUES (?, ?)"),
                   {text, text.toLower().remove(QLatin1Char(' ')) + QStringLiteral("@exemple.fr")});
    }
    Morvane window(m_dialogs, m_clock);
    QVERIFY(startUp(window));
    const view::Controls &c = window.controls();
    if (step == QLatin1String(">"))
        QTest::mouseClick(c.suivantNom, Qt::LeftButton);
    QWidget *widget = window.findChild<QWidget *>(box);
    auto *combo = qobject_cast<QComboBox *>(widget);
    // An editable combo box shows its text in a line edit of its own, so the same checks serve
    // both kinds of box.
    QLineEdit *line = combo ? combo->lineEdit() : qobject_cast<QLineEdit *>(widget);
    QVERIFY(line);
    // The caret of an empty line stands at 0 anyway, so the check below would prove nothing
    // without some text.
    QVERIFY(!line->text().isEmpty());
    if (step == QLatin1String(">"))
        QVERIFY(line->text().startsWith(QStringLiteral("Maximilien")));
    // setText() leaves the caret at the end and scrolls a long text so that its start is hidden;
    // at position 0 the start is in view.
    QCOMPARE(line->cursorPosition(), 0);

    // The user's typing moves the caret as ever.
    if (!line->isReadOnly()) {
        // Caret and length must agree after the "x": setting the caret back to 0 applies to texts
        // set by the program, not to typing.
        line->setFocus();
        QTest::keyClick(line, Qt::Key_End);
        QTest::keyClicks(line, QStringLiteral("x"));
        QCOMPARE(line->cursorPosition(), line->text().size());
    }
}

// Qt's own texts in the program's dialogs read French; the program's own stay as they are.
void TestStartup::qtButtonsReadFrench()
{
    // Loaded by the first dialog, not beforehand.
    QStringList buttons;
    QString label;
    // input() blocks in an event loop of its own, so a timer running inside that loop has to find
    // the dialog, read it and close it.
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // Stopped first, so that the dialog is read only once.
        watch.stop();
        for (const QPushButton *button : dialog->findChildren<QPushButton *>())
            buttons << button->text().remove(QLatin1Char('&'));
        label = dialog->labelText();
        // Ends the blocking call as Cancel would, which is why input() is expected to return an
        // empty string.
        dialog->reject();
    });
    watch.start(10);
    QtDialogs dialogs;
    QCOMPARE(dialogs.input(QStringLiteral("Etes vous sûr O/N?")), QString());
    // The order of dialog buttons depends on the platform's style, so the labels are compared
    // sorted.
    buttons.sort();
    QCOMPARE(buttons, (QStringList{QStringLiteral("Annuler"), QStringLiteral("OK")}));
    QCOMPARE(label, QStringLiteral("Etes vous sûr O/N?"));
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
