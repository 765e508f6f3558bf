/*
 * Makes the database file or the recovery folder fail beneath an open window and checks what
 * becomes of the typed text and what the user is told. Each window test brings the window up
 * first, then locks, replaces, removes or limits something, or else spoils the file beforehand,
 * and afterwards compares the answers recorded in m_dialogs with what lies on disk. Where the
 * database can no longer take a text, the path leads from the retry question to a recovery file,
 * then to the recovery and loss questions. The real message boxes are tested apart, by a timer
 * that presses their buttons. The setup relies on Linux file flags and POSIX limits.
 */
#include "tests/support/locker.h"
#include "tests/support/typing.h"
#include "tests/support/windowtest.h"
#include "window/qtdialogs.h"

#include <QDirIterator>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QtTest>

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace morvane;
using namespace morvane::window;

// The window when the file misbehaves under it: stores that fail while the user types, a
// close that cannot store, a file replaced while open, damaged pages, a value another tool
// stored as bytes. Nothing typed is lost, and the user is told what happens.
class TestStoreFailures : public test::WindowTest
{
    Q_OBJECT

private Q_SLOTS:
    // The boxes' standard buttons read French, as in the program.
    void initTestCase() { QVERIFY(installQtFrench()); }
    void failingStoresToldOnceAndAgainWhenStored();
    void closingWithoutStoringKeepsTheText_data();
    void closingWithoutStoringKeepsTheText();
    void recoveryFileFailing_data();
    void recoveryFileFailing();
    void recoveryBoxesOfferWhatTheySay_data();
    void recoveryBoxesOfferWhatTheySay();
    void damagedFileToldOnce();
    void binaryValueShownReadOnly();
};

namespace {

// Looks a text box up by object name, given as UTF-8 because of the accents; a debug build stops
// on a name that is not found.
QPlainTextEdit *area(Morvane &window, const char *name)
{
    auto *found = window.findChild<QPlainTextEdit *>(QString::fromUtf8(name));
    Q_ASSERT(found);
    return found;
}

// The recovery files under XDG_STATE_HOME, as the window wrote them.
QStringList recoveryFiles()
{
    // Looks in the folder itself, not below it, and gives full paths. A folder that does not exist
    // yields an empty list, which a test can take to mean that nothing was written.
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
    // A file that cannot be opened reads as empty, so the callers' search for expected words fails
    // and reports it.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Gives the permission bits alone: a regular file's mode 0100600 masked with 07777 is 0600. The -1
// for a path that cannot be read equals no expected mode, so a missing file fails the comparison.
int modeOf(const QString &path)
{
    struct stat status
    {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777)
                                                                     : -1;
}

// What keeps the recovery file from being written, until mended: a folder that refuses writing
// (immutable, which holds even for root, who ignores a folder's rights), or a disk with no room
// (a file size limit of 0: the file can be made, and nothing written into it).
class RecoveryFault
{
public:
    // Puts the failure in place at once; isSet() tells whether the system allowed it. The size
    // limit applies to the whole process, so the object should live only around the code that is
    // meant to fail.
    RecoveryFault(const QString &kind, const QString &folder)
        : m_kind(kind)
        , m_folder(folder)
    {
        if (m_kind == QLatin1String("read-only folder")) {
            // The folder may not exist yet, and once its parent is all the program finds, it could
            // make a writable one itself; so it is created first and then closed to writing.
            m_set = QDir().mkpath(folder) && setImmutable(true);
        } else {
            // Writing beyond the limit raises SIGXFSZ, whose default action ends the process. With
            // the signal ignored, the write merely returns an error, as on a full disk.
            m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
            m_set = ::getrlimit(RLIMIT_FSIZE, &m_oldLimit) == 0;
            // Only the soft limit is lowered. The hard limit stays as it was, so that mend() may
            // raise the soft one again without special rights.
            rlimit none = m_oldLimit;
            none.rlim_cur = 0;
            m_set = m_set && ::setrlimit(RLIMIT_FSIZE, &none) == 0;
        }
    }
    // Not copyable: the destructor of a copy would undo the failure while the first object still
    // counted on it.
    RecoveryFault(const RecoveryFault &) = delete;
    RecoveryFault &operator=(const RecoveryFault &) = delete;
    // A failing QVERIFY returns from the test at once; undoing the failure here keeps the folder
    // and the limit from affecting the tests that follow.
    ~RecoveryFault() { mend(); }

    bool isSet() const { return m_set; }

    // May be called repeatedly: a retry callback calls it during the close, and the destructor
    // calls it again.
    void mend()
    {
        if (!m_set)
            return;
        // Cleared before the work, so that the later call finds nothing left to undo.
        m_set = false;
        if (m_kind == QLatin1String("read-only folder")) {
            setImmutable(false);
        } else {
            ::setrlimit(RLIMIT_FSIZE, &m_oldLimit);
            // Comes after the limit has been raised: with the default action back and the limit
            // still 0, the next write to a file could end the process.
            std::signal(SIGXFSZ, m_oldHandler);
        }
    }

private:
    // Closes the folder to new entries or opens it again, and returns whether the system agreed.
    // Root takes the way through the file system's flag, other users the way through the folder's
    // mode.
    bool setImmutable(bool immutable)
    {
        // Mode 0500 lets the owner list and enter the folder but create nothing in it; 0700 gives
        // writing back.
        if (::geteuid() != 0)
            return ::chmod(QFile::encodeName(m_folder).constData(), immutable ? 0500 : 0700) == 0;
        const int fd = ::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        // Each step runs only if the one before succeeded, so flags that could not be read are
        // never written back.
        bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        // Changes the one bit and keeps the folder's other flags as they were read.
        flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0)
            ::close(fd);
        return done;
    }

    // Compared with "read-only folder" alone; any other text selects the size limit.
    QString m_kind;
    QString m_folder;
    // True only while there is something to undo.
    bool m_set = false;
    // The limit and the handler found at the start, put back by mend() rather than replaced by
    // assumed defaults.
    rlimit m_oldLimit{};
    void (*m_oldHandler)(int) = SIG_DFL;
};

// Every file and folder under `folder`, hidden ones included, relative to it.
QStringList everythingIn(const QString &folder)
{
    QStringList found;
    QDirIterator entries(folder,
                         QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext())
        found << QDir(folder).relativeFilePath(entries.next());
    // The iterator promises no order, so sorting is what makes the result comparable with a fixed
    // list.
    found.sort();
    return found;
}

} // namespace

void TestStoreFailures::failingStoresToldOnceAndAgainWhenStored()
{
    Morvane window(m_dialogs, m_clock);
    QVERIFY(startUp(window));
    window.controls().data1->setStoreRetry({100, 400, 800, 50});
    // The busy timeout is turned from milliseconds into seconds for the locker. The lock has to
    // end by itself, since the test waits for the second notice before it calls release().
    test::Locker locker(m_db->path(), data::busyTimeoutMs / 1000.0);
    QVERIFY(locker.isLocked());
    test::type(area(window, "Mémo1"), QStringLiteral("pendant le verrou"));
    // Waiting runs the event loop, without which neither the delayed store nor its repeated tries
    // would take place.
    QTRY_COMPARE_WITH_TIMEOUT(m_dialogs.notices.size(), 1, 10000);
    const QString failing = m_dialogs.notices.first();
    QVERIFY2(failing.contains(QStringLiteral("bloc-notes")), qPrintable(failing));
    QVERIFY2(failing.contains(QStringLiteral("verrouillé par un autre programme")),
             qPrintable(failing));
    QVERIFY2(failing.contains(QStringLiteral("continue d'essayer")), qPrintable(failing));
    // The second notice has to come from the window's own tries: nothing is typed or clicked
    // between the two.
    QTRY_COMPARE_WITH_TIMEOUT(m_dialogs.notices.size(), 2, 15000);
    QVERIFY2(m_dialogs.notices.last().contains(QStringLiteral("de nouveau enregistrées")),
             qPrintable(m_dialogs.notices.last()));
    // Makes sure that the other program is done with the file before the query reads it.
    QVERIFY(locker.release());
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT mémo1 FROM Tableau_Mémo")).toString(),
             QStringLiteral("pendant le verrou"));
    window.close();
    // The text was stored before the close, so closing finds nothing left to ask about, and the
    // count of notices stays at 2.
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
        // Sets the mode explicitly, because what mkpath() gives depends on the process's umask.
        QCOMPARE(::chmod(QFile::encodeName(state + QStringLiteral("/morvane")).constData(), 0755),
                 0);
    }
    Morvane window(m_dialogs, m_clock);
    QVERIFY(startUp(window));
    // Two lines, to check further down that the recovery file keeps the line break.
    test::type(area(window, "Mémo2"), QStringLiteral("à ne pas perdre\nsur deux lignes"));
    // Outlives the branch that fills it, so the file is still locked when the window closes.
    std::unique_ptr<test::Locker> locker;
    if (cause == QLatin1String("lock")) {
        locker = std::make_unique<test::Locker>(m_db->path());
        QVERIFY(locker->isLocked());
    } else {
        // Another program puts a file of its own in its place, or takes it away.
        const QString other = m_db->dir() + QStringLiteral("/autre.mdb");
        // The copy has the same contents as the original, so after the rename a sound database
        // stands at the same path. What differs is the file itself, and that is what the window
        // has to notice.
        QVERIFY(QFile::copy(m_db->path(), other));
        // The system's rename() takes the place of an existing file in a single step, whereas
        // QFile::rename() refuses a name already in use.
        if (cause == QLatin1String("replace"))
            QCOMPARE(::rename(QFile::encodeName(other).constData(),
                              QFile::encodeName(m_db->path()).constData()),
                     0);
        else
            QVERIFY(QFile::remove(m_db->path()));
    }
    // One answer, for closing without storing. It is used up in the lock cases only, as the others
    // ask no such question.
    m_dialogs.retries = {false};
    window.close();
    QVERIFY(window.hasUnloaded());
    // Trying again cannot help a file that is gone: the question is not asked.
    QCOMPARE(m_dialogs.retryQuestions.size(), cause == QLatin1String("lock") ? 1 : 0);
    if (cause == QLatin1String("lock")) {
        // The cause, what to do about it, then the question, each on a line of its own.
        const QString question = m_dialogs.retryQuestions.first();
        // The parts must follow one another without an empty line between them, which the search
        // below for ".\n" before the question confirms from the other side.
        QVERIFY2(!question.contains(QStringLiteral("\n\n")), qPrintable(question));
        QVERIFY2(question.contains(
                     QStringLiteral(".\nRéessayer, ou fermer sans les enregistrer ?")),
                 qPrintable(question));
    }
    const QStringList files = recoveryFiles();
    // One field was typed in, so one file is expected, and its contents are enough to put the text
    // back by hand.
    QCOMPARE(files.size(), 1);
    const QString kept = contents(files.first());
    for (const QString &part : {QStringLiteral("Table : Tableau_Mémo"),
                                QStringLiteral("Champ : Mémo2"),
                                QStringLiteral("n° 1"),
                                QStringLiteral("à ne pas perdre\nsur deux lignes")})
        QVERIFY2(kept.contains(part), qPrintable(kept));
    // Only its owner may read what was typed, as with Morvane.mdb's copies.
    QCOMPARE(modeOf(files.first()), 0600);
    // Applies to the folder the test made with 0755 as well: the program has to narrow an existing
    // folder, not only create new ones with the right mode.
    QCOMPARE(modeOf(state + QStringLiteral("/morvane")), 0700);
    // In the older case the test's own mkpath() made the state folder, so its mode says nothing
    // about the program.
    if (!olderFolder)
        QCOMPARE(modeOf(state), 0700);
    QCOMPARE(m_dialogs.messages.size(), 1);
    QVERIFY2(m_dialogs.messages.first().contains(QDir::toNativeSeparators(files.first())),
             qPrintable(m_dialogs.messages.first()));
    // A removed file is reported with the same word as a replaced one, and neither may be
    // explained to the user as a read-only file.
    if (cause != QLatin1String("lock")) {
        QVERIFY2(m_dialogs.messages.first().contains(QStringLiteral("remplacé")),
                 qPrintable(m_dialogs.messages.first()));
        QVERIFY2(!m_dialogs.messages.first().contains(QStringLiteral("lecture seule")),
                 qPrintable(m_dialogs.messages.first()));
    }
}

using Choice = view::Dialogs::RecoveryChoice;

// Each row is a script of the user's answers. Their number matters as much as their content,
// because recoveryFileFailing() expects exactly one question for each choice, one file dialog for
// each saveAs entry and one loss question for each lossAnswers entry.
void TestStoreFailures::recoveryFileFailing_data()
{
    QTest::addColumn<QString>("fault");
    // Whether the user mends the fault before answering Retry.
    QTest::addColumn<bool>("mended");
    QTest::addColumn<QList<Choice>>("choices");
    QTest::addColumn<QStringList>("saveAs"); // each file dialog's answer; empty: cancelled
    QTest::addColumn<QList<bool>>("lossAnswers");
    QTest::addColumn<QString>("keptIn"); // "state", "chosen" or "nowhere"

    const QList<Choice> retry{Choice::Retry};
    QTest::newRow("read-only folder, tried again once writable")
        << "read-only folder" << true << retry << QStringList() << QList<bool>() << "state";
    QTest::newRow("full disk, tried again once there is room")
        << "full disk" << true << retry << QStringList() << QList<bool>() << "state";
    QTest::newRow("read-only folder, kept in another file")
        << "read-only folder" << false << QList<Choice>{Choice::Elsewhere}
        << QStringList{QStringLiteral("ailleurs.txt")} << QList<bool>() << "chosen";
    // Cancelling the file dialog leads back to the recovery question, which is why two choices are
    // needed: Elsewhere, then Retry.
    QTest::newRow("full disk, file dialog cancelled, then tried again")
        << "full disk" << true << QList<Choice>{Choice::Elsewhere, Choice::Retry}
        << QStringList{QString()} << QList<bool>() << "state";
    // Refusing the loss also returns to the first question: Lose, answered false, then Lose,
    // answered true, makes two recovery questions and two loss questions.
    QTest::newRow("full disk, loss refused once, then confirmed")
        << "full disk" << false << QList<Choice>{Choice::Lose, Choice::Lose} << QStringList()
        << QList<bool>{false, true} << "nowhere";
    // The folder is not mended here, so Retry fails once more and the question has to come back.
    QTest::newRow("read-only folder, tried again in vain, then lost")
        << "read-only folder" << false << QList<Choice>{Choice::Retry, Choice::Lose}
        << QStringList() << QList<bool>{true} << "nowhere";
}

// The last resort fails too: the box offers what it says (try again, another file, or lose the
// texts after a second question), and no empty or half-written file is left anywhere.
void TestStoreFailures::recoveryFileFailing()
{
    QFETCH(QString, fault);
    QFETCH(bool, mended);
    QFETCH(QList<Choice>, choices);
    QFETCH(QStringList, saveAs);
    QFETCH(QList<bool>, lossAnswers);
    QFETCH(QString, keptIn);

    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    const QString folder = state + QStringLiteral("/morvane");
    Morvane window(m_dialogs, m_clock);
    QVERIFY(startUp(window));
    test::type(area(window, "Mémo2"), QStringLiteral("à garder"));
    // Another program takes the file away: the texts can only go to a recovery file.
    QVERIFY(QFile::remove(m_db->path()));

    m_dialogs.recoveryChoices = choices;
    // An empty name must stay empty, for it stands for a cancelled dialog; with the folder put in
    // front it would look like a chosen path.
    for (const QString &name : saveAs)
        m_dialogs.savePaths << (name.isEmpty() ? QString() : m_db->dir() + u'/' + name);
    m_dialogs.lossAnswers = lossAnswers;
    {
        // Set up after the start and the typing, so that only the close meets it, and ended with
        // the block, before the folders are examined.
        RecoveryFault recoveryFault(fault, folder);
        // Some systems and file systems refuse the flag or the limit. The row is then skipped,
        // since without the failure its questions would never be asked.
        if (!recoveryFault.isSet())
            QSKIP(qPrintable(QStringLiteral("the %1 cannot be made here").arg(fault)));
        // Runs as the question is answered: the first attempt has failed by then, and the one that
        // follows Retry finds the folder or the disk usable.
        m_dialogs.onRecoveryQuestion = [&](Choice choice) {
            if (mended && choice == Choice::Retry)
                recoveryFault.mend();
        };
        window.close();
        // The callback refers to recoveryFault, which ends with this block, so it must not stay
        // behind in m_dialogs.
        m_dialogs.onRecoveryQuestion = nullptr;
    }
    QVERIFY(window.hasUnloaded());

    // As many questions as choices: none of the prepared answers is left over, and no further
    // question was asked.
    QCOMPARE(m_dialogs.recoveryQuestions.size(), choices.size());
    for (const QString &question : std::as_const(m_dialogs.recoveryQuestions)) {
        for (const QString &part : {QStringLiteral("bloc-notes"),
                                    QDir::toNativeSeparators(folder),
                                    QStringLiteral("Réessayer, les enregistrer ailleurs, ou "
                                                   "fermer en perdant leur texte ?")})
            QVERIFY2(question.contains(part), qPrintable(question));
    }
    QCOMPARE(m_dialogs.suggestedFiles.size(), saveAs.size());
    // The file dialog starts from the usual recovery name, so a text kept elsewhere can still be
    // recognised by it.
    for (const QString &suggested : std::as_const(m_dialogs.suggestedFiles))
        QVERIFY2(QFileInfo(suggested).fileName().startsWith(QStringLiteral("récupération-")),
                 qPrintable(suggested));
    QCOMPARE(m_dialogs.lossQuestions.size(), lossAnswers.size());
    for (const QString &question : std::as_const(m_dialogs.lossQuestions))
        QVERIFY2(question.contains(QStringLiteral("sera perdu")), qPrintable(question));

    // What the folders hold: the recovery file where it went, and nothing else, not even an
    // empty file or a temporary one.
    QStringList expected{QStringLiteral("state"), QStringLiteral("state/morvane")};
    // Stays empty when the texts were given up, which the checks below use to tell that case
    // apart.
    QString kept;
    if (keptIn == QLatin1String("state")) {
        const QStringList files = recoveryFiles();
        QCOMPARE(files.size(), 1);
        kept = files.first();
        expected << QStringLiteral("state/morvane/") + QFileInfo(kept).fileName();
    } else if (keptIn == QLatin1String("chosen")) {
        kept = m_db->dir() + u'/' + saveAs.last();
        expected << saveAs.last();
    }
    expected.sort();
    // Compares the whole scratch folder. Morvane.mdb is absent from the list because the test
    // removed it, and a temporary file left beside the recovery file would show up here.
    QCOMPARE(everythingIn(m_db->dir()), expected);
    // The user has just confirmed the loss, so no message may claim that a file was written.
    if (kept.isEmpty()) {
        QCOMPARE(m_dialogs.messages, QStringList());
        return;
    }
    // Checks the lines together, in order and with the line breaks between them, so the field, the
    // record and the text stay clearly apart.
    QVERIFY2(contents(kept).contains(QStringLiteral("Champ : Mémo2\nEnregistrement : n° 1\n"
                                                    "Texte :\nà garder\n")),
             qPrintable(contents(kept)));
    // Holds for a place the user chose as well as for the state folder: the text stays private to
    // its owner.
    QCOMPARE(modeOf(kept), 0600);
    QCOMPARE(m_dialogs.messages.size(), 1);
    QVERIFY2(m_dialogs.messages.first().contains(QDir::toNativeSeparators(kept)),
             qPrintable(m_dialogs.messages.first()));
}

// The dialog column selects the call: "recovery" for recoveryFailed(), "loss" for confirmLoss().
// The press column may also be "Return", and the answer is the call's result written as a word.
void TestStoreFailures::recoveryBoxesOfferWhatTheySay_data()
{
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("press"); // a button's text, or "Escape"
    QTest::addColumn<QString>("answer");

    QTest::newRow("try again") << "recovery"
                               << "Réessayer"
                               << "retry";
    QTest::newRow("another file") << "recovery"
                                  << "Enregistrer ailleurs…"
                                  << "elsewhere";
    QTest::newRow("lose the texts") << "recovery"
                                    << "Fermer et perdre le texte"
                                    << "lose";
    // Escape counts as trying again, so a key pressed by reflex never gives up the text.
    QTest::newRow("escape loses nothing") << "recovery"
                                          << "Escape"
                                          << "retry";
    QTest::newRow("loss confirmed") << "loss"
                                    << "Perdre le texte"
                                    << "true";
    QTest::newRow("loss refused") << "loss"
                                  << "Annuler"
                                  << "false";
    QTest::newRow("Enter refuses the loss") << "loss"
                                            << "Return"
                                            << "false";
}

// The Qt boxes themselves: the buttons the text promises, each giving its answer, and keys
// that lose nothing.
void TestStoreFailures::recoveryBoxesOfferWhatTheySay()
{
    QFETCH(QString, dialog);
    QFETCH(QString, press);
    QFETCH(QString, answer);

    QStringList shown;
    // The calls below block until their box is closed, so the press has to come from a timer that
    // fires inside the box's own event loop.
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // The timer may fire before the box is up; it then simply tries again 10 ms later.
        if (!box)
            return;
        poll.stop();
        // Read before anything is pressed, because the box is gone once the call returns. The "&"
        // marks a shortcut letter and is not part of the words shown.
        for (QAbstractButton *button : box->buttons())
            shown << button->text().remove(u'&');
        if (press == QLatin1String("Escape") || press == QLatin1String("Return")) {
            // Sent to the box and not to a button, so the outcome shows which button the box
            // itself ties to Escape or takes as its default for Return.
            QTest::keyClick(box, press == QLatin1String("Escape") ? Qt::Key_Escape : Qt::Key_Return);
            return;
        }
        // The label has to match to the letter, including the single character "…". The timer has
        // stopped by now, so nothing else would close the box.
        for (QAbstractButton *button : box->buttons()) {
            if (button->text().remove(u'&') == press)
                button->click();
        }
    });
    poll.start();
    QtDialogs dialogs;
    QString given;
    if (dialog == QLatin1String("recovery")) {
        const Choice choice = dialogs.recoveryFailed(QStringLiteral("Réessayer ?"));
        given = choice == Choice::Retry       ? QStringLiteral("retry")
                : choice == Choice::Elsewhere ? QStringLiteral("elsewhere")
                                              : QStringLiteral("lose");
        // Sorted because the platform's style decides the order in which buttons are placed.
        shown.sort();
        QCOMPARE(shown,
                 QStringList({QStringLiteral("Enregistrer ailleurs…"),
                              QStringLiteral("Fermer et perdre le texte"),
                              QStringLiteral("Réessayer")}));
    } else {
        given = dialogs.confirmLoss(QStringLiteral("Le texte sera perdu."))
                    ? QStringLiteral("true")
                    : QStringLiteral("false");
        shown.sort();
        QCOMPARE(shown, QStringList({QStringLiteral("Annuler"), QStringLiteral("Perdre le texte")}));
    }
    QCOMPARE(given, answer);
}

// Pages of the directory's table scribbled over: the window opens, reads what it can, and
// says once that the file is damaged and what to do.
void TestStoreFailures::damagedFileToldOnce()
{
    // Each name has 21 characters repeated 8 times, 168 in all, so 2,000 rows hold 336,000
    // characters and fill more than 80 blocks of 4,096 bytes. The pages spoiled below therefore
    // lie well within the file.
    for (int i = 0; i < 2000; ++i)
        m_db->exec(QStringLiteral("INSERT INTO personne (Nom_pers) VALUES (?)"),
                   {QStringLiteral("Personne numéro %1 ")
                        .arg(i, 4, 10, QLatin1Char('0'))
                        .repeated(8)});
    {
        // The inner block closes the file, and so writes out the damage, before the window opens
        // it.
        QFile file(m_db->path());
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Starts at block 6 and takes every third one, so the beginning of the file stays whole
        // and the window can still open it. The first write goes to byte 6 × 4096 + 8 = 24,584,
        // the next to 36,872.
        for (qint64 page = 6; page * 4096 < file.size(); page += 3) {
            QVERIFY(file.seek(page * 4096 + 8));
            file.write(QByteArray(64, '\x5a'));
        }
    }
    Morvane window(m_dialogs, m_clock);
    QVERIFY(startUp(window));
    // Two moves through the directory read further into the damaged table, giving the window more
    // than one occasion to report it.
    window.controls().suivantNom->click();
    window.controls().suivantNom->click();
    QTRY_COMPARE(m_dialogs.notices.size(), 1);
    // Leaves time for a second notice, so that the count below really shows the damage is told
    // once.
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
    // No recovery file either: a damaged file is no reason to write one when no text is waiting to
    // be stored.
    QCOMPARE(recoveryFiles(), QStringList());
}

void TestStoreFailures::binaryValueShownReadOnly()
{
    // The length 3 keeps the leading zero byte from ending the data, and binding a QByteArray
    // stores bytes rather than text.
    m_db->exec(QStringLiteral("UPDATE Tableau_Mémo SET Mémo3 = ?"), {QByteArray("\x00\x01\x02", 3)});
    Morvane window(m_dialogs, m_clock);
    QVERIFY(startUp(window));
    QPlainTextEdit *memo3 = area(window, "Mémo3");
    QVERIFY(memo3->isReadOnly());
    QVERIFY2(memo3->toolTip().contains(QStringLiteral("binaires")), qPrintable(memo3->toolTip()));
    // Only the box with the binary value is closed to typing; its neighbours in the same record
    // stay open.
    QVERIFY(!area(window, "Mémo2")->isReadOnly());
    // Typing into the read-only box must change nothing, neither on the screen nor, after the
    // close, in the file.
    test::type(memo3, QStringLiteral("effacer"));
    window.close();
    // Compared as a QVariant of bytes and not through toString(), so a value rewritten as text
    // would not pass for the old one.
    QCOMPARE(m_db->scalar(QStringLiteral("SELECT Mémo3 FROM Tableau_Mémo")),
             QVariant(QByteArray("\x00\x01\x02", 3)));
}

QTEST_MAIN(TestStoreFailures)
#include "tst_storefailures.moc"
