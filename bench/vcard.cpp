// vCard reading and `morvane-db import --vcard` on 10,000 persons. Reading, against a plain scan
// of the same text that cuts it into lines and counts its BEGIN lines; the import into an empty
// directory, and again with every person already present, against the same number of plain
// prepared INSERTs in one transaction. Then the memory: the peak resident size of the
// morvane-db process importing 25,000 and 100,000 persons, against a plain parse-and-insert in
// Python (a line at a time, one transaction) on the same file in the same run. Prints the
// medians and their ratios; it fails only when a result is wrong, never on timing.

#include "vcard/vcard.h"
#include "bench/benchsupport.h"
#include "tools/cli.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace morvane;
using namespace morvane::bench;

namespace {

// An even number, so the alternation in cards() gives 5,000 cards of each version. It is also the
// exact count that main demands from both the line scan and the parser.
constexpr int persons = 10000;
// An odd count, so the median is one of the times measured.
constexpr int rounds = 5;

// Cards as phones and servers write them: half 3.0 with folded lines and escapes, half 2.1
// with quoted-printable UTF-8.
QByteArray cards(int count = persons)
{
    const QStringList first{"Émile", "anne", "Zoé", "Jean-Luc", "Ève", "marc", "Œdipe", "Léa"};
    const QStringList last{"Dupont", "d'Arcy", "Lefèvre", "martin", "Écuyer", "Östberg"};
    QRandomGenerator random(42);
    QByteArray text;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("%1 %2 %3")
                                 .arg(first.at(random.bounded(int(first.size()))),
                                      last.at(random.bounded(int(last.size()))))
                                 .arg(i);
        const QByteArray phone = QByteArray::number(100000000 + i);
        if (i % 2 == 0) {
            vcard::Person person{name,
                                 QStringLiteral("01 ") + QString::fromLatin1(phone),
                                 QStringLiteral("p%1@example.fr").arg(i),
                                 QStringLiteral("02 ") + QString::fromLatin1(phone),
                                 QStringLiteral("06 ") + QString::fromLatin1(phone)};
            QByteArray card = vcard::card(person);
            card.replace("VERSION:4.0", "VERSION:3.0");
            card.insert(card.indexOf("END:VCARD"),
                        vcard::foldLine(
                            "NOTE:"
                            + vcard::escapeText(QStringLiteral("Rappeler lundi, avant 10 h ; "
                                                               "apporter le dossier \\ plan. ")
                                                    .repeated(3))
                                  .toUtf8()));
            text += card;
        } else {
            text += "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:"
                    + name.toUtf8().toPercentEncoding(" ", {}, '=') + ";;;;\r\nTEL;CELL;PREF:06 "
                    + phone + "\r\nTEL;HOME:01 " + phone + "\r\nEND:VCARD\r\n";
        }
    }
    return text;
}

// The baseline for parsing: split() copies each line into its own array, a cost that belongs to
// the measure. Lines keep their "\r", which a test of the first characters does not notice.
int linesWithBegin(const QByteArray &text)
{
    int count = 0;
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith("BEGIN:"))
            ++count;
    }
    return count;
}

double plainInserts(const QString &path, const QList<QStringList> &rows)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("plain"));
    db.setDatabaseName(path);
    bench::checkOpen(db);
    double ms = 0;
    {
        QSqlQuery query(db);
        createSchema(query);
        ms = timed([&] {
            check(query.exec(QStringLiteral("BEGIN")), query);
            check(query.prepare(QStringLiteral("INSERT INTO personne (Nom_pers, Tph, E_mail, Fax, "
                                               "Portable) VALUES (?, ?, ?, ?, ?)")),
                  query);
            for (const QStringList &row : rows) {
                for (int i = 0; i < 5; ++i)
                    query.bindValue(i, row.value(i));
                check(query.exec(), query);
            }
            check(query.exec(QStringLiteral("COMMIT")), query);
        });
    }
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("plain"));
    return ms;
}

// Runs the command inside this process, so no program start is counted in its time. What it prints
// is kept in strings, and the error text is shown only when the status is not 0.
int runImport(const QString &file, const QString &dir)
{
    QString out;
    QString err;
    QTextStream outStream(&out);
    QTextStream errStream(&err);
    const int status = tools::runCli({"morvane-db", "import", "--vcard", file, dir},
                                     outStream,
                                     errStream,
                                     QDate::currentDate());
    if (status != 0) {
        errStream.flush();
        std::fprintf(stderr, "%s", qPrintable(err));
    }
    return status;
}

// The plain floor: each card's name and first number, inserted as the lines come.
const char pythonFloor[] = R"py(
import sqlite3, sys
db = sqlite3.connect(sys.argv[2])
db.execute("BEGIN")
name = tel = None
rows = 0
for line in open(sys.argv[1], encoding="utf-8", errors="replace", newline=""):
    line = line.rstrip("\r\n")
    head = line.upper()
    if head.startswith("BEGIN:VCARD"):
        name = tel = None
    elif head.startswith(("FN", "N;", "N:")):
        name = name or line.split(":", 1)[-1]
    elif head.startswith("TEL"):
        tel = tel or line.split(":", 1)[-1]
    elif head.startswith("END:VCARD"):
        db.execute("INSERT INTO personne (Nom_pers, Tph) VALUES (?, ?)", (name, tel))
        rows += 1
db.commit()
sys.exit(0 if rows == int(sys.argv[3]) else 1)
)py";

struct ChildRun
{
    double ms = 0;
    double peakMiB = 0;
    bool ok = false;
};

// The high-water mark of a live process's resident size, in KiB (VmHWM), or 0 once it ended.
long residentPeakKiB(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

// A program run to its end: its time, and its peak resident size read every 2 ms while it
// runs (the kernel's count for a child, ru_maxrss, would include this benchmark's own size,
// which the child shares until it starts the program).
ChildRun runChild(const std::vector<QByteArray> &argv)
{
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const QByteArray &arg : argv)
        args.push_back(const_cast<char *>(arg.constData()));
    args.push_back(nullptr);
    ChildRun run;
    pid_t pid = 0;
    QElapsedTimer clock;
    clock.start();
    if (posix_spawn(&pid, args.front(), nullptr, nullptr, args.data(), environ) != 0)
        return run;
    long peak = 0;
    int status = 0;
    for (;;) {
        peak = std::max(peak, residentPeakKiB(pid));
        siginfo_t info{};
        // Seen ended, not yet reaped: its size can no longer be read.
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            break;
        usleep(2000);
    }
    if (waitpid(pid, &status, 0) != pid)
        return run;
    run.ms = double(clock.nsecsElapsed()) / 1e6;
    run.peakMiB = double(peak) / 1024.0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir work;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(work.path()));
    // The histories of the run's own files only: a first history looks at every other one of
    // the folder for its file moved, and the user's own folder holds what every run left.
    qputenv("XDG_DATA_HOME", QFile::encodeName(work.filePath(QStringLiteral("data"))));
    QFile::setPermissions(work.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray text = cards();
    const QString file = work.filePath(QStringLiteral("contacts.vcf"));
    {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size())
            return 1;
    }

    QList<QStringList> rows;
    for (const vcard::Card &card : vcard::parse(text).cards)
        rows << QStringList{card.displayName(), QStringLiteral("01"), {}, {}, QStringLiteral("06")};

    std::vector<double> scan, parse, plain, import, unrecorded, again;
    for (int round = 0; round < rounds; ++round) {
        int begins = 0;
        scan.push_back(timed([&] { begins = linesWithBegin(text); }));
        vcard::ParseResult result;
        parse.push_back(timed([&] { result = vcard::parse(text); }));
        if (begins != persons || result.cards.size() != persons || !result.errors.isEmpty()) {
            std::fprintf(stderr,
                         "read %lld cards and %lld errors of %d\n",
                         qlonglong(result.cards.size()),
                         qlonglong(result.errors.size()),
                         persons);
            return 1;
        }

        const QString plainDir = work.filePath(QStringLiteral("plain%1").arg(round));
        const QString importDir = work.filePath(QStringLiteral("import%1").arg(round));
        QDir().mkpath(plainDir);
        QDir().mkpath(importDir);
        plain.push_back(plainInserts(QDir(plainDir).filePath(QStringLiteral("Morvane.mdb")), rows));
        // An empty directory made the same way, outside the timing.
        plainInserts(QDir(importDir).filePath(QStringLiteral("Morvane.mdb")), {});

        int status = 0;
        import.push_back(timed([&] { status = runImport(file, importDir);
    }));
    if (status != 0)
        return 1;
    // The same import where the history cannot be opened (its folder's place taken by a
    // file): what the history costs an import, in this run.
    const QString unrecordedDir = work.filePath(QStringLiteral("unrecorded%1").arg(round));
    QDir().mkpath(unrecordedDir);
    plainInserts(QDir(unrecordedDir).filePath(QStringLiteral("Morvane.mdb")), {});
    {
        const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
        const QString blocked = work.filePath(QStringLiteral("no-history"));
        QFile(blocked).open(QIODevice::WriteOnly);
        qputenv("XDG_DATA_HOME", QFile::encodeName(blocked));
        unrecorded.push_back(timed([&] { status = runImport(file, unrecordedDir); }));
        qputenv("XDG_DATA_HOME", dataHome);
    }
    if (status != 0)
        return 1;
    again.push_back(timed([&] { status = runImport(file, importDir); }));
    if (status != 0)
        return 1;
}

std::printf("%d persons, %.1f MB of vCard, median of %d rounds (ms)\n",
            persons,
            text.size() / 1e6,
            rounds);
std::printf("%-52s %9s %9s\n", "case", "ms", "ratio");
const auto line = [](const char *name, const std::vector<double> &times, double base) {
    std::printf("%-52s %9.1f %8.2fx\n", name, median(times), median(times) / base);
};
line("plain scan: lines cut, BEGIN counted (baseline)", scan, median(scan));
line("vcard::parse", parse, median(scan));
line("plain prepared INSERTs, one transaction (baseline)", plain, median(plain));
line("import --vcard into an empty directory", import, median(plain));
line("import --vcard into an empty directory, no history", unrecorded, median(plain));
line("import --vcard again, every person present", again, median(plain));

// The memory of a large import, beside the floor, at two sizes: flat means the same peak.
const QByteArray python = QByteArrayLiteral(MORVANE_PYTHON);
std::printf("\nimport --vcard as a process, against a plain parse-and-insert in Python\n");
std::printf("%-10s %-32s %9s %9s %9s %9s\n", "persons", "case", "ms", "ratio", "peak MiB", "ratio");
for (const int count : {25000, 100000}) {
    const QByteArray big = cards(count);
    const QString bigFile = work.filePath(QStringLiteral("big%1.vcf").arg(count));
    {
        QFile out(bigFile);
        if (!out.open(QIODevice::WriteOnly) || out.write(big) != big.size())
            return 1;
    }
    const QString floorDir = work.filePath(QStringLiteral("floor%1").arg(count));
    const QString bigDir = work.filePath(QStringLiteral("big%1").arg(count));
    QDir().mkpath(floorDir);
    QDir().mkpath(bigDir);
    plainInserts(QDir(floorDir).filePath(QStringLiteral("Morvane.mdb")), {});
    plainInserts(QDir(bigDir).filePath(QStringLiteral("Morvane.mdb")), {});
    const ChildRun floor = runChild({python,
                                     "-c",
                                     pythonFloor,
                                     QFile::encodeName(bigFile),
                                     QFile::encodeName(floorDir + QStringLiteral("/Morvane.mdb")),
                                     QByteArray::number(count)});
    const ChildRun ours = runChild({QByteArrayLiteral(MORVANE_DB_EXECUTABLE),
                                    "import",
                                    "--vcard",
                                    QFile::encodeName(bigFile),
                                    QFile::encodeName(bigDir)});
    if (!floor.ok || !ours.ok) {
        std::fprintf(stderr,
                     "the import of %d persons failed (floor %d, import %d)\n",
                     count,
                     int(floor.ok),
                     int(ours.ok));
        return 1;
    }
    std::printf("%-10d %-32s %9.0f %8.2fx %9.1f %8.2fx\n",
                count,
                "Python, a line at a time",
                floor.ms,
                1.0,
                floor.peakMiB,
                1.0);
    std::printf("%-10d %-32s %9.0f %8.2fx %9.1f %8.2fx\n",
                count,
                "morvane-db import --vcard",
                ours.ms,
                ours.ms / floor.ms,
                ours.peakMiB,
                ours.peakMiB / floor.peakMiB);
}
return 0;
}
