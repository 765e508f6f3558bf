/*
 * Checks the command line at two levels. Most cases call the command in-process through runTool()
 * and look at its status and its two streams; this covers wrong usage, the help texts and their
 * layout. The rest start the built executable in a temporary folder, for what only a real process
 * can show: the exit code, the bytes on its streams, the working directory as default folder and
 * an output that cannot be written. Both tests of the help texts hold their own list of commands,
 * so a new command has to be added to each.
 */
#include "tests/tools/toolstest.h"
#include "version.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace morvane;

// The command line of morvane-db: exit statuses 0, 1 and 2, help and version, French words.
class TestCli : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void statuses_data();
    void statuses();
    void wrongUsageChangesNothing();
    void commandHelpNamesAndAlignsItsOptions_data();
    void commandHelpNamesAndAlignsItsOptions();
    void helpFitsATerminal_data();
    void helpFitsATerminal();
    void executable_data();
    void executable();
    void unwritableOutputFails_data();
    void unwritableOutputFails();
};

// Rows are grouped by status: 0 for help and version, 1 when the arguments are right but the work
// cannot be done, 2 when the arguments themselves are wrong. The two texts are extracts, not the
// whole output.
void TestCli::statuses_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("onOut");
    QTest::addColumn<QString>("onErr");

    // MORVANE_VERSION has to be a string literal, since the compiler joins it to its neighbours.
    const QString version = QStringLiteral("morvane-db " MORVANE_VERSION "\n");
    QTest::newRow("--help") << QStringList{"--help"} << 0 << "Utilisation : morvane-db COMMANDE"
                            << "";
    QTest::newRow("-h lists every command") << QStringList{"-h"} << 0 << "init [DOSSIER] [--sample]"
                                            << "";
    QTest::newRow("--version") << QStringList{"--version"} << 0 << version << "";
    QTest::newRow("-v") << QStringList{"-v"} << 0 << version << "";
    QTest::newRow("help of init") << QStringList{"init", "--help"} << 0 << "--sample"
                                  << "";
    QTest::newRow("help of import")
        << QStringList{"import", "-h"} << 0 << "Utilisation : morvane-db import FICHIER_ACCESS"
        << "";
    QTest::newRow("help of export") << QStringList{"export", "--help"} << 0 << "--vcard FICHIER"
                                    << "";
    QTest::newRow("help of backup") << QStringList{"backup", "--help"} << 0 << "DESTINATION"
                                    << "";
    QTest::newRow("help of check") << QStringList{"check", "--help"} << 0 << "intégrité"
                                   << "";

    // The folder does not exist, so these rows touch nothing on the machine that runs them.
    QTest::newRow("check of a missing folder")
        << QStringList{"check", "/nonexistent-morvane"} << 1 << ""
        << "« /nonexistent-morvane » n'existe pas";
    QTest::newRow("import of a missing file")
        << QStringList{"import", "/nonexistent-morvane/Ancien.mdb", "/nonexistent-morvane"} << 1
        << ""
        << "n'existe pas";

    QTest::newRow("no command") << QStringList{} << 2 << ""
                                << "il manque la commande";
    QTest::newRow("unknown command") << QStringList{"frob"} << 2 << ""
                                     << "commande inconnue « frob »";
    // The first argument is judged as an option because of its dashes, although a valid command
    // follows.
    QTest::newRow("option before the command") << QStringList{"--sample", "init"} << 2 << ""
                                               << "option inconnue « --sample »";
    QTest::newRow("unknown option") << QStringList{"init", "--bogus"} << 2 << ""
                                    << "option inconnue « --bogus »";
    QTest::newRow("unknown short option") << QStringList{"check", "-x"} << 2 << ""
                                          << "option inconnue « -x »";
    // A switch without a value must refuse one rather than ignore it: "--sample=oui" is not taken
    // for "--sample".
    QTest::newRow("value given to --sample") << QStringList{"init", "--sample=oui"} << 2 << ""
                                             << "ne prend pas de valeur";
    QTest::newRow("init with two folders") << QStringList{"init", "a", "b"} << 2 << ""
                                           << "argument en trop « b »";
    QTest::newRow("import without a file") << QStringList{"import"} << 2 << ""
                                           << "il manque FICHIER_ACCESS";
    // Without an option, import takes a file and a folder, so the third argument, "c", is the one
    // too many.
    QTest::newRow("import with three arguments") << QStringList{"import", "a", "b", "c"} << 2 << ""
                                                 << "argument en trop « c »";
    QTest::newRow("import --vcard without its file") << QStringList{"import", "--vcard"} << 2 << ""
                                                     << "il manque le FICHIER après « --vcard »";
    // Here a.vcf belongs to --vcard, which leaves room for one folder: "b" is taken and "c" is too
    // many.
    QTest::newRow("import --vcard with two folders")
        << QStringList{"import", "--vcard", "a.vcf", "b", "c"} << 2 << ""
        << "argument en trop « c »";
    // Status 1 among the wrong usages: the arguments are well formed, and it is the folder that is
    // missing.
    QTest::newRow("import --vcard into a folder without Morvane.mdb")
        << QStringList{"import", "--vcard", "/nonexistent-morvane/a.vcf", "/nonexistent-morvane"}
        << 1 << ""
        << "« /nonexistent-morvane » n'existe pas";
    QTest::newRow("backup without a destination") << QStringList{"backup"} << 2 << ""
                                                  << "il manque DESTINATION";
    QTest::newRow("export without a format") << QStringList{"export"} << 2 << ""
                                             << "--vcard";
    // The two formats exclude each other, even when each has its file.
    QTest::newRow("export in both formats")
        << QStringList{"export", "--vcard", "a.vcf", "--json", "a.json"} << 2 << ""
        << "l'un des deux";
    QTest::newRow("export without its file") << QStringList{"export", "--vcard"} << 2 << ""
                                             << "il manque le FICHIER après « --vcard »";
    QTest::newRow("check with two folders") << QStringList{"check", "a", "b"} << 2 << ""
                                            << "argument en trop";
}

void TestCli::statuses()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, onOut);
    QFETCH(QString, onErr);
    test::Console console;
    QCOMPARE(test::runTool(arguments, console), status);
    QVERIFY2(console.outText().contains(onOut), qPrintable(console.outText()));
    QVERIFY2(console.errText().contains(onErr), qPrintable(console.errText()));
    // Success is silent on standard error, for help and version too.
    if (status == 0)
        QCOMPARE(console.errText(), QString());
    // Wrong usage prints nothing on standard output, where a script might take it for a result,
    // and its message points to the help.
    if (status == 2) {
        QCOMPARE(console.outText(), QString());
        QVERIFY(console.errText().contains(QStringLiteral("--help »")));
    }
}

// Arguments are all judged before any work starts: init would otherwise have created its file by
// the time it met the mistake.
void TestCli::wrongUsageChangesNothing()
{
    QTemporaryDir dir;
    test::Console console;
    // The option is misspelt on purpose. The folder before it is valid, so only the option can
    // stop the command.
    QCOMPARE(test::runTool({QStringLiteral("init"), dir.path(), QStringLiteral("--smaple")},
                           console),
             2);
    QCOMPARE(test::runTool({QStringLiteral("init"), dir.path(), dir.path()}, console), 2);
    // Checked after both runs, so neither may have left a file in the folder.
    QCOMPARE(test::entries(dir.path()), QStringList());
}

void TestCli::commandHelpNamesAndAlignsItsOptions_data()
{
    QTest::addColumn<QString>("command");
    // These names also become the row names, and the help of each must begin with its own.
    for (const char *command :
         {"init", "import", "export", "backup", "check", "history", "restore", "sync"})
        QTest::newRow(command) << QString::fromLatin1(command);
}

// Each option of a command's help is in its usage lines, and every description starts in one
// column, however long the longest option with its value; a description's next lines too.
void TestCli::commandHelpNamesAndAlignsItsOptions()
{
    QFETCH(QString, command);
    test::Console console;
    QCOMPARE(test::runTool({command, QStringLiteral("--help")}, console), 0);
    const QStringList lines = console.outText().split(u'\n');
    // value() gives an empty string when there is no such line, so an empty output fails the next
    // check instead of stopping the program.
    QString usage = lines.value(0);
    QVERIFY2(usage.startsWith(QStringLiteral("Utilisation : morvane-db ") + command),
             qPrintable(usage));
    // A long usage goes on over indented lines; they are joined so that an option is found on
    // whichever line it stands.
    for (qsizetype i = 1; i < lines.size() && lines.at(i).startsWith(u' '); ++i)
        usage += lines.at(i);
    const qsizetype first = lines.indexOf(QStringLiteral("Options :"));
    QVERIFY(first > 0);
    // Stays -1 until the first option sets it; later lines are measured against that one.
    qsizetype column = -1;
    // Two spaces or more end the option, a single one does not. In "  --vcard FICHIER  Texte" the
    // first group is "--vcard FICHIER" and the second starts at column 19.
    static const QRegularExpression optionLine(QStringLiteral("^  (\\S.*?\\S)  +(\\S)"));
    static const QRegularExpression nextLine(QStringLiteral("^ +(\\S)"));
    // The list of options ends at the first empty line.
    for (qsizetype i = first + 1; i < lines.size() && !lines.at(i).isEmpty(); ++i) {
        // Once the column is known, a line that does not open with an option continues the
        // description above it. Before that, the line has to be an option.
        if (column > 0 && !lines.at(i).startsWith(QStringLiteral("  -"))) {
            QVERIFY2(nextLine.match(lines.at(i)).capturedStart(1) == column,
                     qPrintable(console.outText()));
            continue;
        }
        const QRegularExpressionMatch match = optionLine.match(lines.at(i));
        QVERIFY2(match.hasMatch(), qPrintable(lines.at(i)));
        if (column < 0)
            column = match.capturedStart(2);
        QVERIFY2(match.capturedStart(2) == column, qPrintable(console.outText()));
        // Keeps the first word, without the value: "--vcard FICHIER" gives "--vcard". A line that
        // begins with "-h," is excused, as the usage lines need not show the help option.
        const QString option = match.captured(1).section(u' ', 0, 0);
        if (option != QLatin1String("-h,"))
            QVERIFY2(usage.contains(option), qPrintable(option + QStringLiteral(" in ") + usage));
    }
    // Fails when the heading is followed by no option at all, which the loop would have let
    // through.
    QVERIFY(column > 0);
}

void TestCli::helpFitsATerminal_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("the program") << QStringList{"--help"};
    for (const char *command :
         {"init", "import", "export", "backup", "check", "history", "restore", "sync"})
        QTest::newRow(command) << QStringList{QString::fromLatin1(command), "--help"};
}

// A terminal of 80 columns wraps nothing, mid-word or not: each line of a help ends within 79,
// at a space that parts neither a guillemet from what it quotes nor a colon from its word.
void TestCli::helpFitsATerminal()
{
    QFETCH(QStringList, arguments);
    test::Console console;
    QCOMPARE(test::runTool(arguments, console), 0);
    const QString text = console.outText();
    for (const QString &line : text.split(u'\n')) {
        // size() counts UTF-16 units, so an é counts as one column and not as its two bytes in
        // UTF-8.
        QVERIFY2(line.size() <= 79, qPrintable(line));
        const QString trimmed = line.trimmed();
        // A break after « or before », a colon or a semicolon means that the text was split at a
        // space that should hold.
        QVERIFY2(!trimmed.endsWith(u'«') && !trimmed.startsWith(u'»') && !trimmed.startsWith(u':')
                     && !trimmed.startsWith(u';'),
                 qPrintable(line));
    }
    // Each command keeps its line of the list, as the manual pages' check reads it.
    if (arguments == QStringList{QStringLiteral("--help")}) {
        // Only the program's own help has the list: two spaces, the command's name, then a space.
        // Three names stand for the rest.
        for (const char *command : {"init", "import", "sync"})
            QVERIFY2(text.contains(QStringLiteral("\n  %1 ").arg(QString::fromLatin1(command))),
                     qPrintable(text));
    }
}

// The expected texts are QByteArray because the process gives raw bytes: a match also proves that
// the accents went out in UTF-8.
void TestCli::executable_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("onOut");
    QTest::addColumn<QByteArray>("onErr");
    QTest::newRow("--version") << QStringList{"--version"} << 0
                               << QByteArray("morvane-db " MORVANE_VERSION "\n") << QByteArray();
    // Only init is run from this row; the check that follows is in executable(), under a condition
    // on these arguments.
    QTest::newRow("init then check")
        << QStringList{"init"} << 0 << QByteArray("Fichier créé") << QByteArray();
    QTest::newRow("check of an empty folder")
        << QStringList{"check"} << 1 << QByteArray() << QByteArray("ne contient pas de fichier");
    QTest::newRow("wrong usage") << QStringList{"frob"} << 2 << QByteArray()
                                 << QByteArray("commande inconnue « frob »");
}

// The program itself: its arguments reach the commands, its statuses reach the shell, and its
// messages reach standard error in UTF-8.
void TestCli::executable()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, onOut);
    QFETCH(QByteArray, onErr);
    QTemporaryDir dir;
    QProcess process;
    // The arguments name no folder, so the commands work in the current one. Each row has a new,
    // empty folder, which the row for an empty folder depends on.
    process.setWorkingDirectory(dir.path());
    process.start(QStringLiteral(MORVANE_DB_EXECUTABLE), arguments);
    // False after 30 seconds, and also when the program could not be started.
    QVERIFY(process.waitForFinished(30000));
    // Compared before the exit code, which means nothing after a crash.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    QCOMPARE(process.exitCode(), status);
    QVERIFY2(out.contains(onOut), out.constData());
    QVERIFY2(err.contains(onErr), err.constData());
    // A second process reads what the first one wrote. The listing must then hold the database
    // alone, so neither run may leave a journal or temporary file beside it.
    if (arguments == QStringList{QStringLiteral("init")}) {
        QProcess check;
        check.setWorkingDirectory(dir.path());
        check.start(QStringLiteral(MORVANE_DB_EXECUTABLE), {QStringLiteral("check")});
        QVERIFY(check.waitForFinished(30000));
        QCOMPARE(check.exitCode(), 0);
        QCOMPARE(test::entries(dir.path()), QStringList{QStringLiteral("Morvane.mdb")});
    }
}

void TestCli::unwritableOutputFails_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The "-" sends the export to standard output instead of a file, which is where the failure is
    // staged.
    QTest::newRow("export --vcard -") << QStringList{"export", "--vcard", "-"};
    QTest::newRow("export --json -") << QStringList{"export", "--json", "-"};
    QTest::newRow("check") << QStringList{"check"};
}

// A full disk behind the standard output: the command fails and says so, rather than end
// well with nothing written.
void TestCli::unwritableOutputFails()
{
    QFETCH(QStringList, arguments);
    QTemporaryDir dir;
    // The commands need a valid database to read, so that the output is the only thing that can
    // fail. The sample data gives the exports something to write.
    QProcess init;
    init.setWorkingDirectory(dir.path());
    init.start(QStringLiteral(MORVANE_DB_EXECUTABLE),
               {QStringLiteral("init"), QStringLiteral("--sample")});
    QVERIFY(init.waitForFinished(30000));
    QCOMPARE(init.exitCode(), 0);

    QProcess process;
    process.setWorkingDirectory(dir.path());
    // Linux opens this device normally but fails each write with ENOSPC. With buffered output the
    // error may come no sooner than the flush, so a command that never looks at the stream after
    // flushing would still end with 0.
    process.setStandardOutputFile(QStringLiteral("/dev/full"));
    process.start(QStringLiteral(MORVANE_DB_EXECUTABLE), arguments);
    QVERIFY(process.waitForFinished(30000));
    // The failure must be an ordinary end with status 1, not a crash.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(err.contains("impossible d'écrire sur la sortie standard"), err.constData());
    // Once: the command's own words, not the program's again after them.
    QCOMPARE(err.count("impossible d'écrire sur la sortie standard"), 1);
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
