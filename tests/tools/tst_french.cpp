/*
 * Runs the morvane-db executable as a separate process, once per table row, and checks its
 * wording, its exit status and the absence of English words. initTestCase first creates a database
 * in a temporary folder that all rows share. Each row then replaces DIR by that folder's path,
 * starts the program in a controlled environment and joins its two output streams. englishIn
 * searches the joined text for listed English words, after removing what the test or the user
 * supplied.
 */
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

// What morvane-db tells a user who meets a failure, read as the user reads it: from the
// program's own process, under a French locale, with what the terminal shows on both streams.
// Words of English there are a fault, whether of the program or of the libraries beneath it.
class TestFrench : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once before the other slots and skips them if it fails, so the rows can
    // count on the folder and its database.
    void initTestCase();
    void failuresAreToldInFrench_data();
    void failuresAreToldInFrench();

private:
    // Shared by all rows, so a row that changed the folder would affect those after it. "No
    // version kept yet", for one, needs the rows before it to leave no history behind.
    QTemporaryDir m_dir;
};

namespace {

// Words a French message never holds, but English ones from the C library, Qt and libmdb do.
const QSet<QString> englishWords = {
    QStringLiteral("no"),        QStringLiteral("such"),       QStringLiteral("file"),
    QStringLiteral("directory"), QStringLiteral("not"),        QStringLiteral("open"),
    QStringLiteral("opened"),    QStringLiteral("device"),     QStringLiteral("permission"),
    QStringLiteral("denied"),    QStringLiteral("error"),      QStringLiteral("failed"),
    QStringLiteral("cannot"),    QStringLiteral("unable"),     QStringLiteral("invalid"),
    QStringLiteral("the"),       QStringLiteral("is"),         QStringLiteral("to"),
    QStringLiteral("of"),        QStringLiteral("warning"),    QStringLiteral("missing"),
    QStringLiteral("set"),       QStringLiteral("defaulting"), QStringLiteral("read"),
    QStringLiteral("write"),     QStringLiteral("unknown"),    QStringLiteral("expected"),
    QStringLiteral("usage"),     QStringLiteral("value"),      QStringLiteral("could"),
};

// Returns the listed words in order of appearance, repeated if they recur; an empty list means
// none was found. The text is taken by value because it is rewritten before the search.
QStringList englishIn(QString text, const QString &folder)
{
    // The folder's name is the test's, not the program's words.
    text.replace(folder, QStringLiteral("DOSSIER"));
    // Nor are the options' names, which the user types as they are.
    static const QRegularExpression options(QStringLiteral("--[a-z-]+"));
    // Otherwise "--password-file" would be reported for its "file". The replacement must itself
    // contain no listed word.
    text.replace(options, QStringLiteral("--option"));
    QStringList found;
    // Accented letters end a match, so "numéro" is searched as "num" and "ro". A word added to
    // englishWords must not equal such a fragment of a French word.
    static const QRegularExpression words(QStringLiteral("[A-Za-z]+"));
    for (const QRegularExpressionMatch &word : words.globalMatch(text)) {
        // The set is in lower case and the lookup is case-sensitive, hence toLower(); the word is
        // reported as it was printed.
        if (englishWords.contains(word.captured().toLower()))
            found << word.captured();
    }
    return found;
}

} // namespace

void TestFrench::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // This folder serves the rows that pass a folder where a file is expected.
    QVERIFY(QDir(m_dir.path()).mkdir(QStringLiteral("dossier")));
    QProcess init;
    // This run keeps the caller's environment, since only its exit status matters and its wording
    // is not examined.
    init.start(QStringLiteral(MORVANE_DB_EXECUTABLE), {QStringLiteral("init"), m_dir.path()});
    QVERIFY(init.waitForFinished(30000));
    QCOMPARE(init.exitCode(), 0);
}

void TestFrench::failuresAreToldInFrench_data()
{
    QTest::addColumn<QStringList>("arguments");
    // In these rows 0 means done, even with nothing to show, 1 that the operation failed and 2
    // that the command line itself is wrong: "restore 42" gives 1 for an absent version, "restore
    // douze" gives 2.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");

    // DIR stands for the test's folder, which holds a Morvane.mdb and a folder "dossier".
    const QStringList setup{"sync", "--setup", "https://dav.example.org/", "anne"};
    const QStringList passwordFile{"--password-file"};
    QTest::newRow("vCard file missing") << QStringList{"import", "--vcard", "DIR/absent.vcf", "DIR"}
                                        << 1 << "le fichier n'existe pas ou plus.";
    QTest::newRow("vCard file a folder")
        << QStringList{"import", "--vcard", "DIR/dossier", "DIR"} << 1
        << "ce n'est pas un fichier (mais un dossier, un tube ou un périphérique).";
    QTest::newRow("password file missing") << (setup + passwordFile + QStringList{"DIR/absent"})
                                           << 1 << "le fichier n'existe pas ou plus.";
    QTest::newRow("password file a folder")
        << (setup + passwordFile + QStringList{"DIR/dossier"}) << 1
        << "ce n'est pas un fichier (mais un dossier, un tube ou un périphérique).";
    // Without --password-file the keyring is needed, and the test removes the session bus address,
    // so the command has to stop there.
    QTest::newRow("no keyring, before the password is asked")
        << setup << 1 << "sur le bus de session ; pour un script, utilisez --password-file.";
    // This needs the setup rows above to have failed without storing a server.
    QTest::newRow("no server set up")
        << QStringList{"sync", "DIR"} << 1 << "ou donnez --url et --user.";
    QTest::newRow("an option's value missing")
        << QStringList{"sync", "DIR", "--url"} << 2 << "il manque l'URL après « --url ».";
    QTest::newRow("Access file missing") << QStringList{"import", "DIR/absent.mdb", "DIR/dossier"}
                                         << 1 << "« DIR/absent.mdb » n'existe pas.";
    QTest::newRow("Access file a folder") << QStringList{"import", "DIR/dossier", "DIR/dossier"}
                                          << 1 << "« DIR/dossier » ne peut pas être lu.";
    QTest::newRow("no version kept yet")
        << QStringList{"history", "DIR"} << 0 << "Aucune version gardée dans l'historique";
    QTest::newRow("a version that is not a number")
        << QStringList{"restore", "douze", "DIR"} << 2 << "n'est pas un numéro de version";
    QTest::newRow("a version the history lacks")
        << QStringList{"restore", "42", "DIR"} << 1 << "n'a pas de version n° 42";
    QTest::newRow("unknown command") << QStringList{"ranger"} << 2 << "commande inconnue";
    QTest::newRow("help") << QStringList{"--help"} << 0 << "Utilisation : morvane-db COMMANDE";
    QTest::newRow("a command's help")
        << QStringList{"import", "--help"} << 0 << "Utilisation : morvane-db import";
}

void TestFrench::failuresAreToldInFrench()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, said);
    // QFETCH makes local copies, so the table is unchanged. The replacement works inside each
    // string, turning "DIR/absent.vcf" into a full path, and said gets the same treatment because
    // some messages quote the path.
    arguments.replaceInStrings(QStringLiteral("DIR"), m_dir.path());
    said.replace(QStringLiteral("DIR"), m_dir.path());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // LC_ALL overrides LANG and the other LC_ variables, whatever the calling system has set.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("fr_FR.UTF-8"));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("fr_FR.UTF-8"));
    environment.insert(QStringLiteral("HOME"), m_dir.path());
    // As under su or in a bare container, where Qt complains of it on standard error.
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    // Rules inherited from the caller could hide or add Qt messages on standard error, which is
    // part of the text examined.
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    // With this unset, the XDG default is .config under HOME, which now lies in the test folder,
    // so the settings of whoever runs the test play no part.
    environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.setWorkingDirectory(m_dir.path());
    tool.start(QStringLiteral(MORVANE_DB_EXECUTABLE), arguments);
    QVERIFY(tool.waitForStarted());
    // A command that reads standard input gets its end at once instead of waiting until the
    // timeout.
    tool.closeWriteChannel();
    QVERIFY(tool.waitForFinished(60000));
    const QString out = QString::fromUtf8(tool.readAllStandardOutput());
    const QString err = QString::fromUtf8(tool.readAllStandardError());
    const QString shown = out + err;
    QVERIFY2(shown.contains(said), qPrintable(shown));
    // The words found are printed ahead of the whole output, so a failure shows both the culprits
    // and their context.
    QVERIFY2(englishIn(shown, m_dir.path()).isEmpty(),
             qPrintable(englishIn(shown, m_dir.path()).join(u", ") + QStringLiteral("\n") + shown));
    QCOMPARE(tool.exitCode(), status);
}

QTEST_GUILESS_MAIN(TestFrench)
#include "tst_french.moc"
