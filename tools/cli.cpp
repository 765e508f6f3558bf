/*
 * Turns the command line of morvane-db into one call of the function that carries out a command,
 * and produces the help texts. A single table holds the name, help texts, argument bounds, options
 * and handler of each command; parsing, validation and help all read it, so they cannot drift
 * apart. runCli() first answers the program's own options, then finds the command, parses the rest
 * with that command's options alone, answers its --help, validates its arguments and only then
 * calls its handler. The handlers index their arguments without testing them, so validation has to
 * come first. Results go to the `out` stream and complaints to `err`, both handed in by the
 * caller.
 */
#include "tools/cli.h"

#include "history/keep.h"
#include "tools/backupcommand.h"
#include "tools/checkcommand.h"
#include "tools/exitstatus.h"
#include "tools/exportcommand.h"
#include "tools/historycommand.h"
#include "tools/importcommand.h"
#include "tools/initcommand.h"
#include "tools/synccommand.h"
#include "tools/vcardimport.h"
#include "version.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include <algorithm>
#include <functional>

#include <unistd.h>

namespace morvane::tools {

namespace {

// Serves the messages and help, and also stands in as the first argument when runCli() feeds the
// parser.
constexpr char programName[] = "morvane-db";

// What a handler gets to work with. The parser and both streams are references, so an Invocation
// must not outlive the runCli() call that builds it.
struct Invocation
{
    const QCommandLineParser &parser;
    QStringList positional;
    QTextStream &out;
    QTextStream &err;
    // Handed down from runCli() instead of being read from the clock, so one run works with one
    // date; init and sync use it.
    QDate today;

    // QStringList::value() gives an empty string past the end, so a folder left out reaches the
    // command functions as an empty string instead of failing an index assertion.
    QString positionalOr(int index) const { return positional.value(index); }
};

// One row of the command table. Rows are filled by position, so the order of the fields must match
// the initialisers in commands(). The texts hold accented UTF-8 and go through
// QString::fromUtf8(); `name` is compared as Latin-1 and must stay plain ASCII.
struct Command
{
    const char *name;
    // The first word also names the missing argument in argumentsRefusal(): "DESTINATION
    // [DOSSIER]" gives « il manque DESTINATION. ». A command that requires an argument must
    // therefore start its synopsis with it.
    const char *synopsis; // after "morvane-db NAME"
    const char *summary;
    const char *details;
    // These bounds are the widest the command accepts in any of its forms. Where a form is
    // stricter, argumentsRefusal() narrows them: import has 0 here because --vcard needs no
    // argument, and sync has 3 only for the sake of --setup.
    int minPositional;
    int maxPositional;
    QList<QCommandLineOption> options;
    // Returns the exit status of the program. It runs only after argumentsRefusal() has found
    // nothing wrong.
    std::function<int(const Invocation &)> run;
};

// Shown in the general help and again in the help of each command, since all of them take the same
// optional folder.
const QString dirNote = QStringLiteral(
    "DOSSIER est celui qui contient (ou contiendra) Morvane.mdb ; par défaut le dossier "
    "courant, où Morvane cherche son fichier.");

// The list is built on the first call and lives until the program ends, which keeps the pointers
// from findCommand() valid. Its order is the order of the commands in the general help.
const QList<Command> &commands()
{
    static const QList<Command> list = {
        {"init",
         "[DOSSIER] [--sample]",
         "crée un Morvane.mdb vide",
         "Crée DOSSIER/Morvane.mdb avec ses trois tables et l'enregistrement du bloc-notes. "
         "Un fichier existant n'est jamais remplacé.",
         0,
         1,
         {QCommandLineOption(QStringLiteral("sample"),
                             QStringLiteral("y met quelques mémos, personnes et notes, pour "
                                            "essayer Morvane"))},
         [](const Invocation &call) {
             // The inner braces group the --sample flag and the date into one argument of
             // initDatabase(); the streams follow separately.
             return initDatabase(call.positionalOr(0),
                                 {call.parser.isSet(QStringLiteral("sample")), call.today},
                                 call.out,
                                 call.err);
         }},
        {"import",
         "FICHIER_ACCESS [DOSSIER] | --vcard FICHIER [DOSSIER]",
         "reprend une base Access dans un nouveau Morvane.mdb, ou ajoute des personnes d'un "
         "fichier vCard",
         "Lit les tables Tableau_Mémo, mémo et personne d'une base Access (Jet 3, Jet 4 ou ACE), "
         "sans la modifier, et écrit tous leurs enregistrements et tous leurs champs dans un "
         "nouveau DOSSIER/Morvane.mdb. Un Morvane.mdb existant n'est jamais remplacé ; une "
         "reprise qui échoue ne laisse aucun fichier.\n"
         "--vcard ajoute au DOSSIER/Morvane.mdb existant les personnes d'un fichier vCard "
         "(2.1, 3.0 ou 4.0) : FN devient le nom, TEL de type CELL le portable, TEL de type FAX "
         "le fax, le premier autre TEL le téléphone, le premier EMAIL l'adresse électronique. "
         "Une personne déjà présente (même nom, mêmes téléphone et portable, sans égard aux "
         "majuscules ni aux espaces et points des numéros) n'est pas ajoutée une seconde fois. "
         "Une carte illisible est nommée et laissée de côté, les autres sont ajoutées, et le "
         "code de sortie est alors 1. Une fenêtre de Morvane ouverte sur le fichier "
         "montre ensuite les personnes ajoutées.",
         0,
         2,
         {QCommandLineOption(QStringLiteral("vcard"),
                             QStringLiteral("fichier vCard dont ajouter les personnes"),
                             QStringLiteral("FICHIER"))},
         [](const Invocation &call) {
             // With --vcard the file is the option's value, so the first positional is already the
             // folder: `import --vcard amis.vcf base` leaves just "base". Without it the Access
             // file comes first and the folder second.
             if (call.parser.isSet(QStringLiteral("vcard")))
                 return importVCard(call.parser.value(QStringLiteral("vcard")),
                                    call.positionalOr(0),
                                    call.out,
                                    call.err);
             // at(0) is valid although the table allows no argument at all: argumentsRefusal() has
             // already refused an import with neither --vcard nor an Access file.
             return importAccess(call.positional.at(0), call.positionalOr(1), call.out, call.err);
         }},
        {"export",
         "(--vcard FICHIER | --json FICHIER) [DOSSIER]",
         "écrit les personnes en vCard ou toute la base en JSON",
         "--vcard écrit chaque personne en vCard 4.0 ; --json écrit toute la base (bloc-notes, "
         "mémos avec leur semaine, personnes, tous les champs) en un document JSON UTF-8. "
         "« - » comme FICHIER écrit sur la sortie standard. Un fichier existant n'est jamais "
         "remplacé.",
         0,
         1,
         {QCommandLineOption(QStringLiteral("vcard"),
                             QStringLiteral("fichier vCard à écrire"),
                             QStringLiteral("FICHIER")),
          QCommandLineOption(QStringLiteral("json"),
                             QStringLiteral("fichier JSON à écrire"),
                             QStringLiteral("FICHIER"))},
         [](const Invocation &call) {
             // Exactly one of --vcard and --json is set by now, as argumentsRefusal() ensures, so
             // the absence of one means the other.
             const bool vcard = call.parser.isSet(QStringLiteral("vcard"));
             const QString file = call.parser.value(vcard ? QStringLiteral("vcard")
                                                          : QStringLiteral("json"));
             return vcard ? exportVCard(file, call.positionalOr(0), call.out, call.err)
                          : exportJson(file, call.positionalOr(0), call.out, call.err);
         }},
        {"backup",
         "DESTINATION [DOSSIER]",
         "copie Morvane.mdb, même pendant que Morvane l'utilise",
         "Copie DOSSIER/Morvane.mdb dans DESTINATION (un nom de fichier, ou un dossier qui "
         "recevra un Morvane.mdb) par la sauvegarde en ligne de SQLite : la copie est cohérente "
         "même si Morvane est ouvert et enregistre. Un fichier existant n'est jamais remplacé.",
         1,
         2,
         {},
         [](const Invocation &call) {
             // The minimum of one argument in this row is what makes at(0) valid; lowering it
             // would need a test here.
             return backupDatabase(call.positional.at(0), call.positionalOr(1), call.out, call.err);
         }},
        {"check",
         "[DOSSIER]",
         "dit si Morvane peut ouvrir Morvane.mdb et vérifie son intégrité",
         "Indique ce que Morvane refuserait dans DOSSIER/Morvane.mdb (fichier absent, illisible, "
         "table ou champ manquant...) et le résultat du contrôle d'intégrité de SQLite. Le code "
         "de sortie est 0 seulement si Morvane peut ouvrir le fichier et qu'il est intact.",
         0,
         1,
         {},
         [](const Invocation &call) {
             return checkDatabase(call.positionalOr(0), call.out, call.err);
         }},
        {"history",
         "[DOSSIER] [--deleted]",
         "énumère les versions précédentes des textes, ou les enregistrements supprimés",
         "Énumère, une par ligne, les versions gardées des textes de DOSSIER/Morvane.mdb (zones "
         "du bloc-notes, mémos de la semaine, champs des personnes) : son numéro, sa date, le "
         "champ, d'où elle vient (tapé ici, du serveur, importé, avant une suppression, avant "
         "une modification, rétabli) et le début du texte. Une version est gardée quand un "
         "texte enregistré diffère du dernier gardé, au plus une par champ toutes les cinq "
         "minutes pendant la frappe, et toujours juste avant qu'une synchronisation, un import, "
         "une fusion ou une suppression le change. --deleted énumère les personnes et les mémos "
         "supprimés, avec le numéro qui les rétablit. L'historique est dans "
         "$XDG_DATA_HOME/morvane (~/.local/share/morvane), jamais dans Morvane.mdb ; il garde "
         "90 jours, et au plus 64 Mo de texte.",
         0,
         1,
         {QCommandLineOption(QStringLiteral("deleted"),
                             QStringLiteral("énumère les enregistrements supprimés"))},
         [](const Invocation &call) {
             return listHistory(call.positionalOr(0),
                                call.parser.isSet(QStringLiteral("deleted")),
                                call.out,
                                call.err);
         }},
        {"restore",
         "NUMÉRO [DOSSIER]",
         "rétablit une version précédente dans Morvane.mdb",
         "Remet dans DOSSIER/Morvane.mdb le texte de la version NUMÉRO (donné par « history ») "
         "dans son champ ; le texte qu'il remplace est gardé dans l'historique. Si son "
         "enregistrement a été supprimé, il revient avec tous ses champs, comme un nouvel "
         "enregistrement : la synchronisation suivante l'envoie comme une nouvelle carte. Une "
         "fenêtre de Morvane ouverte sur le fichier montre ensuite le texte rétabli.",
         1,
         2,
         {},
         [](const Invocation &call) {
             // The number is passed on as typed; nothing on the way here tests that it is one.
             return restoreVersion(call.positional.at(0), call.positionalOr(1), call.out, call.err);
         }},
        {"sync",
         "[DOSSIER] [--url URL --user NOM] [--password-file FICHIER] [--ca-file FICHIER] "
         "[--dry-run] [--accept-deletions] [--if-idle] | --setup URL NOM [DOSSIER]",
         "synchronise Morvane.mdb avec un serveur CardDAV/CalDAV, dans les deux sens",
         "Fait un passage dans les deux sens entre DOSSIER/Morvane.mdb et le serveur : les "
         "personnes dans le carnet d'adresses « Morvane », les mémos de la semaine et les "
         "quatre zones du bloc-notes dans l'agenda « Morvane » (journaux), créés au besoin. Ce "
         "qui a changé d'un côté depuis la dernière synchronisation passe de l'autre, "
         "suppressions comprises ; rien n'est perdu si un élément a changé des deux côtés. "
         "Sans --url, le serveur et l'utilisateur enregistrés par --setup, le mot de passe "
         "dans le trousseau du bureau, pour le seul Morvane.mdb du dossier où --setup a été "
         "lancé (ou de son DOSSIER). HTTPS avec les autorités de certification du système ; "
         "HTTP seulement vers cette machine.",
         0,
         3,
         {QCommandLineOption(QStringLiteral("url"),
                             QStringLiteral("le serveur, ou l'adresse du compte"),
                             QStringLiteral("URL")),
          QCommandLineOption(QStringLiteral("user"),
                             QStringLiteral("l'identifiant sur le serveur"),
                             QStringLiteral("NOM")),
          QCommandLineOption(QStringLiteral("password-file"),
                             QStringLiteral("lit le mot de passe dans FICHIER (scripts)"),
                             QStringLiteral("FICHIER")),
          QCommandLineOption(QStringLiteral("ca-file"),
                             QStringLiteral("autorité de certification en plus (PEM)"),
                             QStringLiteral("FICHIER")),
          QCommandLineOption(QStringLiteral("dry-run"),
                             QStringLiteral("dit ce qui serait envoyé, reçu, supprimé et "
                                            "fusionné, sans rien changer")),
          QCommandLineOption(QStringLiteral("accept-deletions"),
                             QStringLiteral("fait les suppressions même quand elles emportent "
                                            "la plus grande partie du fichier ou du serveur")),
          QCommandLineOption(QStringLiteral("if-idle"),
                             QStringLiteral("ne fait rien quand une autre synchronisation du "
                                            "fichier ou du compte est en cours, au lieu de "
                                            "l'attendre (le minuteur)")),
          QCommandLineOption(QStringLiteral("setup"),
                             QStringLiteral("enregistre le serveur URL et l'utilisateur NOM, et "
                                            "le mot de passe dans le trousseau"))},
         [](const Invocation &call) {
             // Read before the branch because both forms take it. An option that was not given
             // yields an empty string, here and for the other values below.
             const QString passwordFile = call.parser.value(QStringLiteral("password-file"));
             // --setup is a flag without a value of its own: the server and the user are the first
             // two positionals, and the folder, if any, the third. argumentsRefusal() has made
             // sure that there are two or three, so at(0) and at(1) exist.
             if (call.parser.isSet(QStringLiteral("setup")))
                 return setupSync(call.positional.at(0),
                                  call.positional.at(1),
                                  call.positional.value(2),
                                  passwordFile,
                                  call.out,
                                  call.err);
             // In this form the only positional is the folder. --url and --user are either both
             // given or both empty by now.
             SyncArguments arguments;
             arguments.dir = call.positionalOr(0);
             arguments.url = call.parser.value(QStringLiteral("url"));
             arguments.user = call.parser.value(QStringLiteral("user"));
             arguments.passwordFile = passwordFile;
             arguments.caFile = call.parser.value(QStringLiteral("ca-file"));
             arguments.dryRun = call.parser.isSet(QStringLiteral("dry-run"));
             arguments.acceptDeletions = call.parser.isSet(QStringLiteral("accept-deletions"));
             // Tests the standard error of the process, not the `err` stream, so progress is asked
             // for only when that is a terminal, not when it goes to a log or a pipe.
             arguments.progress = isatty(STDERR_FILENO);
             arguments.ifIdle = call.parser.isSet(QStringLiteral("if-idle"));
             return syncDatabase(arguments, call.today, call.out, call.err);
         }},
    };
    return list;
}

// The match is exact, including case: "Init" is unknown. Returns a pointer into the static table,
// or null when no command has that name.
const Command *findCommand(const QString &name)
{
    for (const Command &command : commands()) {
        if (name == QLatin1String(command.name))
            return &command;
    }
    return nullptr;
}

// Added to the options of every command, for parsing as well as for its help, so no row of the
// table has to list it. The general help words its own entry differently.
QCommandLineOption helpOption()
{
    return QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                              QStringLiteral("affiche cette aide"));
}

// Writes the complaint and then a hint at the right --help, and returns Usage so that callers can
// return the call itself. With a command, as in `backup` without arguments, it gives « morvane-db
// backup : il manque DESTINATION. » and points to `morvane-db backup --help`; without one it
// points to the general help.
int usageError(QTextStream &err, const QString &message, const QString &command = {})
{
    err << programName << (command.isEmpty() ? QString() : QLatin1Char(' ') + command)
        << QStringLiteral(" : ") << message << Qt::endl
        << QStringLiteral("Essayez « %1%2 --help ».")
               .arg(QString::fromUtf8(programName),
                    command.isEmpty() ? QString() : QLatin1Char(' ') + command)
        << Qt::endl;
    return Usage;
}

// QCommandLineParser words its errors in English; the same cases, in French.
QString parseError(const QCommandLineParser &parser,
                   const QStringList &arguments,
                   const QList<QCommandLineOption> &options)
{
    // The parser reports names without their dashes, so these are put back by length: "x" becomes
    // « -x » and "foo" becomes « --foo ». Only the first unknown option is named.
    if (!parser.unknownOptionNames().isEmpty()) {
        const QString name = parser.unknownOptionNames().first();
        return QStringLiteral("option inconnue « %1%2 ».")
            .arg(name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), name);
    }
    // With no unknown option, the failure is a value given to a flag or a value missing after an
    // option. The parser does not tell which in a form that can be translated, so the raw
    // arguments are searched for either case, under each spelling of each option.
    for (const QCommandLineOption &option : options) {
        for (const QString &name : option.names()) {
            const QString spelled = (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"))
                                    + name;
            // An empty value name marks a flag. `--dry-run=1` is caught here, because the argument
            // starts with "--dry-run=".
            if (option.valueName().isEmpty()) {
                for (const QString &argument : arguments) {
                    if (argument.startsWith(spelled + QLatin1Char('=')))
                        return QStringLiteral("l'option « %1 » ne prend pas de valeur.").arg(spelled);
                }
            } else if (!arguments.isEmpty() && arguments.last() == spelled) {
                // "l'URL", "le FICHIER": the article elides before a vowel.
                const QString value = option.valueName();
                // `export --vcard` as the last word gives « il manque le FICHIER après « --vcard
                // ». », while a missing URL gives « l'URL ». Only the last argument can lack its
                // value, since the parser otherwise takes the following word as the value.
                const bool elided = QStringLiteral("AEIOUY").contains(value.left(1));
                return QStringLiteral("il manque %1%2 après « %3 ».")
                    .arg(elided ? QStringLiteral("l'") : QStringLiteral("le "), value, spelled);
            }
        }
    }
    // Reached when the parser refused the line for a reason that neither search recognises.
    return QStringLiteral("ligne de commande incorrecte.");
}

// The words of `text` a line may end after. « and » stay with the word they quote, and French
// punctuation with the word before it; in a synopsis (`groups`), a bracketed part stays whole,
// and so do an option and its values, and « | » and what it offers.
QStringList breakable(const QString &text, bool groups)
{
    // Each entry is a run of words that must stay on one line, joined by single spaces; wrapped()
    // breaks between entries only.
    QStringList words;
    // Number of brackets and parentheses still open; it stays 0 when `groups` is false.
    int depth = 0;
    bool glueNext = false;
    // A word all in capitals, such as URL or NUMÉRO, is a value in a synopsis. One that carries a
    // bracket, such as "[DOSSIER]", does not match and starts an entry of its own.
    static const QRegularExpression value(QStringLiteral("^[A-ZÉ_]+$"));
    for (const QString &word : text.split(u' ', Qt::SkipEmptyParts)) {
        // Keeps values with an option that stands outside brackets: in "| --setup URL NOM
        // [DOSSIER]", URL and then NOM join the entry that holds "--setup", and "[DOSSIER]" starts
        // a new one. An entry that ends with a closing bracket is complete, so a capitalised word
        // after it is an argument in its own right.
        if (groups && !words.isEmpty() && value.match(word).hasMatch()
            && words.last().contains(QStringLiteral("--")) && !words.last().endsWith(u']')
            && !words.last().endsWith(u')'))
            glueNext = true;
        // French typography puts a space before these marks, so splitting at spaces makes them
        // words; unless joined to the word before, they could open a line.
        static const QStringList after{QStringLiteral("»"),
                                       QStringLiteral(":"),
                                       QStringLiteral(";"),
                                       QStringLiteral("?"),
                                       QStringLiteral("!")};
        // The first word has nothing to join, whatever the flags say. `depth` still has its value
        // from before this word, so "FICHIER]" joins "[--ca-file" before its bracket brings the
        // depth back to 0.
        if (!words.isEmpty() && (glueNext || depth > 0 || after.contains(word)))
            words.last() += u' ' + word;
        else
            words << word;
        // Set afresh for each word, so the glue reaches one word ahead and no further.
        glueNext = word == QStringLiteral("«") || (groups && word == QStringLiteral("|"));
        if (groups)
            depth += int(word.count(u'[') + word.count(u'(') - word.count(u']') - word.count(u')'));
    }
    return words;
}

// `text` in lines of at most helpWidth columns where its words allow: the first line starts
// after `first` columns already written, the others with `indent` spaces. Each line of `text`
// is a paragraph of its own.
QString wrapped(const QString &text, qsizetype first, qsizetype indent, bool groups = false)
{
    // Not a hard limit: an entry of breakable() that is longer than the room left on a fresh line
    // is kept whole and runs past it. Widths count QString units, which is one per column for the
    // Latin text used here.
    constexpr qsizetype helpWidth = 79;
    QStringList lines;
    for (const QString &paragraph : text.split(u'\n')) {
        QString line;
        // Columns taken so far on the current line. `first` applies only to the very first line of
        // the result; later paragraphs start at `indent`.
        qsizetype column = lines.isEmpty() ? first : indent;
        for (const QString &word : breakable(paragraph, groups)) {
            // The 1 is the space before the word. At column 74 a word of 4 ends at 79 and stays,
            // while a word of 5 goes to the next line. The test for an empty line keeps the first
            // word of a paragraph from being pushed down and leaving a blank line above it.
            if (!line.isEmpty() && column + 1 + word.size() > helpWidth) {
                lines << line;
                line = QString(indent, u' ');
                column = indent;
            } else if (!line.isEmpty()) {
                line += u' ';
                ++column;
            } else if (!lines.isEmpty()) {
                // First word of a later paragraph, whose indentation has to be written. On the
                // very first line the caller has already written the columns counted in `first`,
                // so nothing is added.
                line = QString(indent, u' ');
            }
            line += word;
            column += word.size();
        }
        // Also runs for a paragraph without words, so an empty line in the text stays an empty
        // line.
        lines << line;
    }
    return lines.join(u'\n');
}

// The options, each with its value, in a column as wide as the widest, then their descriptions.
QString optionsText(const QList<QCommandLineOption> &options)
{
    // Two passes are needed: the width of the left column is known only once all the options have
    // been spelled out.
    QStringList lefts;
    qsizetype width = 0;
    for (const QCommandLineOption &option : options) {
        QStringList spelled;
        for (const QString &name : option.names())
            spelled << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
        // Gives, for example, "-h, --help" or "--vcard FICHIER".
        QString left = spelled.join(u", ");
        if (!option.valueName().isEmpty())
            left += QLatin1Char(' ') + option.valueName();
        width = std::max(width, left.size());
        lefts << left;
    }
    QString text;
    // The negative field width makes arg() pad on the right. Two spaces before the column and two
    // after it put the description at width + 4: where "-h, --help" is the widest, at 10, it
    // starts after 14 columns and continues there on its next lines.
    for (qsizetype i = 0; i < options.size(); ++i)
        text += QStringLiteral("  %1  %2\n")
                    .arg(lefts.at(i), -int(width))
                    .arg(wrapped(options.at(i).description(), width + 4, width + 4));
    return text;
}

} // namespace

QString generalHelp()
{
    QString text = QStringLiteral("Utilisation : %1 COMMANDE [ARGUMENTS]\n"
                                  "Prépare et entretient Morvane.mdb, le fichier de Morvane.\n\n"
                                  "Commandes :\n")
                       .arg(QString::fromUtf8(programName));
    for (const Command &command : commands()) {
        // The 3 added to the name's length below counts the two leading spaces and the one after
        // the name: "  init " takes 7 columns, 4 + 3. Changing the format string means changing
        // these numbers, and likewise the 6 for the summary.
        const QString name = QString::fromUtf8(command.name);
        // A synopsis too long for a line goes on under itself, past the command's name.
        text += QStringLiteral("  %1 %2\n      %3\n")
                    .arg(name,
                         wrapped(QString::fromUtf8(command.synopsis),
                                 name.size() + 3,
                                 name.size() + 3,
                                 true),
                         wrapped(QString::fromUtf8(command.summary), 6, 6));
    }
    // For display only: answerProgramOption() recognises these spellings by itself, so a new
    // program option has to be added in both places.
    const QList<QCommandLineOption> options{
        QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                           QStringLiteral("affiche cette aide ; « %1 COMMANDE --help » décrit "
                                          "une commande")
                               .arg(QString::fromUtf8(programName))),
        QCommandLineOption({QStringLiteral("v"), QStringLiteral("version")},
                           QStringLiteral("affiche la version")),
    };
    // optionsText() ends its last line itself, so the single line break after it leaves one blank
    // line before the exit statuses.
    text += QLatin1Char('\n') + wrapped(dirNote, 0, 0) + QStringLiteral("\n\nOptions :\n")
            + optionsText(options) + QLatin1Char('\n')
            + wrapped(QStringLiteral("Code de sortie : 0 en cas de succès, 1 si la commande "
                                     "échoue, 2 si la ligne de commande est incorrecte."),
                      0,
                      0)
            + QLatin1Char('\n');
    return text;
}

// A name that is not in the table gets the general help instead of an error. runCli() calls this
// with a known name, so that fallback serves other callers.
QString commandHelp(const QString &name)
{
    const Command *command = findCommand(name);
    if (!command)
        return generalHelp();
    // A copy, because the table is shared and constant and --help must not be added to it.
    QList<QCommandLineOption> options = command->options;
    options << helpOption();
    const QString usage = QStringLiteral("Utilisation : %1 %2 ")
                              .arg(QString::fromUtf8(programName), QString::fromUtf8(command->name));
    // The length of `usage` is both the starting column and the indentation, so a long synopsis
    // continues under its own beginning: "Utilisation : morvane-db sync " takes 30 columns, and
    // the following lines begin with 30 spaces.
    return usage + wrapped(QString::fromUtf8(command->synopsis), usage.size(), usage.size(), true)
           + QStringLiteral("\n%1\n\n%2\n\nOptions :\n%3")
                 .arg(wrapped(QString::fromUtf8(command->details), 0, 0),
                      wrapped(dirNote, 0, 0),
                      optionsText(options));
}

namespace {

// The program's own options, before any command: the exit status where the first argument is
// one (or an option of none), -1 where it names a command.
int answerProgramOption(const QString &first, QTextStream &out, QTextStream &err)
{
    // The general help is streamed without Qt::endl, so it needs an explicit flush; the version
    // below is flushed by Qt::endl.
    if (first == QLatin1String("-h") || first == QLatin1String("--help")) {
        out << generalHelp();
        out.flush();
        return Success;
    }
    if (first == QLatin1String("-v") || first == QLatin1String("--version")) {
        out << programName << QLatin1Char(' ') << MORVANE_VERSION << Qt::endl;
        return Success;
    }
    // Options of a command are understood only after its name, so `morvane-db --sample init` ends
    // here rather than being looked up as a command called "--sample".
    if (first.startsWith(QLatin1Char('-')))
        return usageError(err,
                          QStringLiteral("option inconnue « %1 » ; la commande vient "
                                         "d'abord.")
                              .arg(first));
    // Cannot be mistaken for an exit status, as those run from 0 to 2; runCli() takes anything
    // from 0 up as final.
    return -1;
}

// What is wrong with the command's arguments, for its usage error; empty where nothing is.
QString argumentsRefusal(const Command &command,
                         const QCommandLineParser &parser,
                         const QStringList &positional)
{
    // The order matters: import is examined first because the general bounds cannot express its
    // two forms, then the bounds from the table, then the rules on combined options. The first
    // refusal found is the one reported.
    const QString name = QString::fromUtf8(command.name);
    const QString tooMany = QStringLiteral("argument en trop « %1 ».");
    // import reads an Access file named first, or with --vcard only the folder.
    if (name == QLatin1String("import")) {
        // With --vcard only a folder may follow, though the table allows two arguments: `import
        // --vcard amis.vcf a b` is refused, naming "b".
        const bool vcard = parser.isSet(QStringLiteral("vcard"));
        if (!vcard && positional.isEmpty())
            return QStringLiteral("il manque FICHIER_ACCESS.");
        if (vcard && positional.size() > 1)
            return tooMany.arg(positional.at(1));
    }
    // Only the first word of the synopsis is named, which suffices because no command has a
    // minimum above one.
    if (positional.size() < command.minPositional)
        return QStringLiteral("il manque %1.")
            .arg(QString::fromUtf8(command.synopsis).section(u' ', 0, 0));
    // The index of the maximum is that of the first surplus argument: `check a b` allows 1, so
    // at(1) names "b".
    if (positional.size() > command.maxPositional)
        return tooMany.arg(positional.at(command.maxPositional));
    // Equality catches both mistakes at once: neither option given, and both given.
    if (name == QLatin1String("export")
        && parser.isSet(QStringLiteral("vcard")) == parser.isSet(QStringLiteral("json")))
        return QStringLiteral("choisissez --vcard FICHIER ou --json FICHIER (l'un des deux).");
    if (name == QLatin1String("sync")) {
        // --setup turns the meaning of the positionals from a folder into server, user and folder,
        // so the counts are tested again for each form: two or three with it, at most one without
        // it.
        const bool setup = parser.isSet(QStringLiteral("setup"));
        if (setup && positional.size() != 2 && positional.size() != 3)
            return QStringLiteral("--setup demande l'adresse du serveur et l'identifiant : "
                                  "--setup URL NOM [DOSSIER].");
        if (!setup && positional.size() > 1)
            return tooMany.arg(positional.at(1));
        // True when just one of the two is given. With neither, the pair passes as two empty
        // strings and the saved account applies, as the command's help says.
        if (!setup && parser.isSet(QStringLiteral("url")) != parser.isSet(QStringLiteral("user")))
            return QStringLiteral("--url et --user vont ensemble.");
    }
    return {};
}

} // namespace

int runCli(const QStringList &arguments, QTextStream &out, QTextStream &err, QDate today)
{
    // The program's own name is the first element, so a bare call has size 1.
    if (arguments.size() < 2)
        return usageError(err, QStringLiteral("il manque la commande."));
    const QString &first = arguments.at(1);
    if (const int status = answerProgramOption(first, out, err); status >= 0)
        return status;
    const Command *command = findCommand(first);
    if (!command)
        return usageError(err, QStringLiteral("commande inconnue « %1 ».").arg(first));

    const QString name = QString::fromUtf8(command->name);
    // A fresh parser that knows this command's options alone, so --json given to `check` is an
    // unknown option and not silently accepted.
    QCommandLineParser parser;
    QList<QCommandLineOption> options = command->options;
    options << helpOption();
    parser.addOptions(options);
    const QStringList rest = arguments.mid(2);
    // parse() skips the first element as the program's name, so one is put back in front of
    // `rest`; without it the first real argument would be lost. parse() returns false on an error
    // where process() would print its own English message and end the program.
    if (!parser.parse(QStringList{QString::fromUtf8(programName)} + rest))
        return usageError(err, parseError(parser, rest, options), name);
    // Comes before the arguments are validated, so `backup --help` works without a DESTINATION. An
    // unknown option on the same line has already been refused above.
    if (parser.isSet(QStringLiteral("help"))) {
        out << commandHelp(name);
        out.flush();
        return Success;
    }
    const QStringList positional = parser.positionalArguments();
    // Must stay ahead of run(): the handlers call at(0) and at(1) on the strength of these tests.
    if (const QString refusal = argumentsRefusal(*command, parser, positional); !refusal.isEmpty())
        return usageError(err, refusal, name);
    // A history that cannot be written is told with the command's own messages, once.
    const history::ProblemSink historyProblems([&err](const QString &text) {
        err << programName << QStringLiteral(" : ") << text << Qt::endl;
    });
    // The Invocation is a temporary holding references to `parser` and the streams, all of which
    // last until run() returns. `historyProblems` is a named local for the same reason: an unnamed
    // one would be destroyed before the command starts.
    return command->run({parser, positional, out, err, today});
}

} // namespace morvane::tools
