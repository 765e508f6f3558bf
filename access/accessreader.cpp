#include "access/accessreader.h"

#include "data/schema.h"
#include "data/sqlite.h"
#include "newfile/messages.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <csignal>
#include <cstdio>
#include <new>
#include <optional>

#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace morvane::access {

// Found by argument-dependent lookup, from the containers of Qt that hold them.
QDataStream &operator<<(QDataStream &stream, const AccessField &field)
{
    return stream << field.name << quint8(field.storage) << field.typeName << field.key;
}

QDataStream &operator>>(QDataStream &stream, AccessField &field)
{
    quint8 storage = 0;
    stream >> field.name >> storage >> field.typeName >> field.key;
    if (storage > quint8(AccessField::Storage::Blob))
        stream.setStatus(QDataStream::ReadCorruptData);
    field.storage = AccessField::Storage(storage);
    return stream;
}

QDataStream &operator<<(QDataStream &stream, const AccessTable &table)
{
    return stream << table.name << table.fields << table.rows;
}

QDataStream &operator>>(QDataStream &stream, AccessTable &table)
{
    stream >> table.name >> table.fields >> table.rows;
    for (const QVariantList &row : std::as_const(table.rows)) {
        if (row.size() != table.fields.size())
            stream.setStatus(QDataStream::ReadCorruptData);
    }
    return stream;
}

QDataStream &operator<<(QDataStream &stream, const AccessContent &content)
{
    return stream << content.formatName << content.tableNames << content.tables << content.missing
                  << content.failure;
}

QDataStream &operator>>(QDataStream &stream, AccessContent &content)
{
    stream >> content.formatName >> content.tableNames >> content.tables >> content.missing
        >> content.failure;
    // A file that was read whole gives the three tables, whatever the stream claims.
    const qsizetype required = qsizetype(std::size(data::schema::requiredTables));
    if (content.tables.size() > required
        || (content.failure.isEmpty() && content.tables.size() != required))
        stream.setStatus(QDataStream::ReadCorruptData);
    return stream;
}

namespace {

// The child's limits. The three tables of an organiser are small: what a genuine file needs
// is far below them, and a file that makes libmdb loop or allocate without end meets them
// well before the user would give up waiting.
constexpr rlim_t cpuSeconds = 10;
constexpr int defaultWallMilliseconds = 15000;
constexpr rlim_t memoryBudget = rlim_t(1) << 30;    // address space beyond what it starts with
constexpr rlim_t complaintBudget = rlim_t(1) << 20; // what libmdb may write on standard error
constexpr int memoryExhausted = 3;                  // the child's status when it runs out

constexpr QDataStream::Version streamVersion = QDataStream::Qt_6_0;

// What the child writes: frames of a kind and its bytes.
enum Frame : quint8 {
    Reading = 1, // the name of the table whose records come next
    Content = 2, // the whole AccessContent, last
};

QString &readerProgram()
{
    static QString program;
    return program;
}

int &wallMilliseconds()
{
    static int limit = defaultWallMilliseconds;
    return limit;
}

template<typename T>
QByteArray serialised(const T &value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(streamVersion);
    stream << value;
    return bytes;
}

bool writeFrame(QFile &out, Frame kind, const QByteArray &payload)
{
    QByteArray frame;
    QDataStream stream(&frame, QIODevice::WriteOnly);
    stream.setVersion(streamVersion);
    stream << quint8(kind) << payload;
    return out.write(frame) == frame.size();
}

// The address space the process already has: the sanitizers reserve terabytes of it at start,
// which a fixed limit would not allow.
rlim_t addressSpaceInUse()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const qulonglong pages = statm.readLine().split(' ').value(0).toULongLong();
    return rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE));
}

QString interruption(const QString &table, const QString &cause)
{
    return QStringLiteral("le fichier Access est endommagé : sa lecture s'est arrêtée %1 (%2).")
        .arg(table.isEmpty() ? QStringLiteral("avant ses tables")
                             : QStringLiteral("pendant la table « %1 »").arg(table),
             cause);
}

} // namespace

void limitReader()
{
    const rlimit cpu{cpuSeconds, cpuSeconds + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
    const rlim_t inUse = addressSpaceInUse();
    if (inUse > 0) {
        const rlimit memory{inUse + memoryBudget, inUse + memoryBudget};
        ::setrlimit(RLIMIT_AS, &memory);
    }
    const rlimit complaints{complaintBudget, complaintBudget};
    ::setrlimit(RLIMIT_FSIZE, &complaints);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
}

// From here on the child may read (its file and its captured standard error) and write (to
// its parent and to that capture), manage its own memory, and end. Memory is never made
// executable. A kernel without seccomp leaves the other limits.
void confineReader()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (!filter)
        return;
    bool ok = true;
    const auto allow = [&](int call) {
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
    };
    for (int call : {SCMP_SYS(read),           SCMP_SYS(pread64),      SCMP_SYS(lseek),
                     SCMP_SYS(fstat),          SCMP_SYS(newfstatat),   SCMP_SYS(brk),
                     SCMP_SYS(munmap),         SCMP_SYS(mremap),       SCMP_SYS(madvise),
                     SCMP_SYS(futex),          SCMP_SYS(getrandom),    SCMP_SYS(clock_gettime),
                     SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
                     SCMP_SYS(getpid),         SCMP_SYS(gettid),       SCMP_SYS(tgkill),
                     SCMP_SYS(close),          SCMP_SYS(exit),         SCMP_SYS(exit_group)})
        allow(call);
    // Standard error given back once libmdb is done.
    ok = ok
         && seccomp_rule_add(filter,
                             SCMP_ACT_ALLOW,
                             SCMP_SYS(dup2),
                             1,
                             SCMP_A1(SCMP_CMP_EQ, scmp_datum_t(STDERR_FILENO)))
                == 0;
    for (int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
        ok = ok
             && seccomp_rule_add(filter,
                                 SCMP_ACT_ALLOW,
                                 call,
                                 1,
                                 SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0))
                    == 0;
    }
#ifdef MORVANE_SANITIZED
    // The sanitizers' run time tells readable memory from unreadable by writing it to a pipe.
    for (int call : {SCMP_SYS(pipe2), SCMP_SYS(write)})
        allow(call);
#else
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        ok = ok
             && seccomp_rule_add(filter,
                                 SCMP_ACT_ALLOW,
                                 SCMP_SYS(write),
                                 1,
                                 SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(fd)))
                    == 0;
    }
#endif
    if (ok)
        seccomp_load(filter);
    seccomp_release(filter);
}

AccessContent readAccessContent(const QString &path, const ReadingSteps &steps)
{
    AccessContent content;
    ReaderComplaints complaints;
    AccessFile access;
    access.setComplaints(&complaints);
    if (!access.open(path, &content.failure))
        return content;
    if (steps.opened)
        steps.opened();
    if (!access.readCatalog(&content.failure))
        return content;
    content.formatName = access.formatName();
    content.tableNames = access.tableNames();

    // Every missing table and field is named at once, so that one look at the file suffices.
    for (const data::schema::RequiredTable &required : data::schema::requiredTables) {
        const QString wanted = QString::fromUtf8(required.name);
        AccessTable table;
        table.name = data::matchName(content.tableNames, wanted);
        if (table.name.isEmpty()) {
            content.missing << QStringLiteral("il manque la table « %1 »").arg(wanted);
            content.tables << table;
            continue;
        }
        if (!access.readFields(table.name, &table.fields, &content.failure))
            return content;
        QStringList fieldNames;
        for (const AccessField &field : std::as_const(table.fields))
            fieldNames << field.name;
        for (const char *field : required.fields) {
            if (field && data::matchName(fieldNames, QString::fromUtf8(field)).isEmpty()) {
                content.missing << QStringLiteral("il manque le champ « %1 » dans la table « %2 »")
                                       .arg(QString::fromUtf8(field), table.name);
            }
        }
        content.tables << table;
    }
    if (!content.missing.isEmpty())
        return content;

    for (AccessTable &table : content.tables) {
        if (steps.reading)
            steps.reading(table.name);
        const auto take = [&table](const QVariantList &row) {
            table.rows << row;
            return true;
        };
        if (!access.readRows(table.name, take, &content.failure))
            return content;
    }
    return content;
}

int runAccessReader(const char *path)
{
    // The child goes with its parent, and leaves no core of a file that made it crash.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1)
        return 1;
    limitReader();
    std::set_new_handler([] { ::_exit(memoryExhausted); });

    QFile out;
    if (!out.open(STDOUT_FILENO,
                  QIODevice::WriteOnly | QIODevice::Unbuffered,
                  QFileDevice::DontCloseHandle))
        return 1;
    ReadingSteps steps;
    steps.opened = confineReader;
    steps.reading = [&out](const QString &table) {
        if (!writeFrame(out, Reading, serialised(table)))
            ::_exit(1);
    };
    const AccessContent content = readAccessContent(QFile::decodeName(path), steps);
    // Everything is sent: nothing is left to release, and the leak checker that sanitized
    // builds run at exit would need system calls the child no longer has.
    ::_exit(writeFrame(out, Content, serialised(content)) ? 0 : 1);
}

void setAccessReaderProgram(const QString &program)
{
    readerProgram() = program;
}

void setAccessReaderTimeLimit(int milliseconds)
{
    wallMilliseconds() = milliseconds > 0 ? milliseconds : defaultWallMilliseconds;
}

namespace {

// Starts the reader on `path` as a child of its own. False where it cannot be started.
bool startReader(QProcess &child, const QString &program, const QString &path)
{
    child.setProgram(program);
    child.setArguments(
        {QString::fromLatin1(accessReaderArgument), QFileInfo(path).absoluteFilePath()});
    // libmdb's options print debugging output on standard output, which is the child's answer,
    // and its character set must be the UTF-8 SQLite stores.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("MDBOPTS"));
    environment.insert(QStringLiteral("MDBICONV"), QStringLiteral("UTF-8"));
    child.setProcessEnvironment(environment);
    child.setStandardInputFile(QProcess::nullDevice());
    child.setStandardErrorFile(QProcess::nullDevice());
    child.start(QIODevice::ReadOnly);
    return child.waitForStarted();
}

// The child's frames: the table it was reading last (*table), and its whole content where it
// sent it whole.
std::optional<AccessContent> readFrames(const QByteArray &output, QString *table)
{
    QDataStream frames(output);
    frames.setVersion(streamVersion);
    while (!frames.atEnd()) {
        quint8 kind = 0;
        QByteArray payload;
        frames >> kind >> payload;
        if (frames.status() != QDataStream::Ok)
            break;
        QDataStream stream(payload);
        stream.setVersion(streamVersion);
        if (kind == Reading) {
            stream >> *table;
        } else if (kind == Content) {
            AccessContent received;
            stream >> received;
            if (stream.status() == QDataStream::Ok && stream.atEnd())
                return received;
        }
    }
    return std::nullopt;
}

// Why the child gave no content, naming the table it was reading.
QString interruptionOf(const QProcess &child, bool timedOut, const QString &table)
{
    const bool normal = child.exitStatus() == QProcess::NormalExit;
    if (timedOut)
        return interruption(table,
                            wallMilliseconds() < 2000 ? QStringLiteral("plus d'une seconde")
                                                      : QStringLiteral("plus de %1 secondes")
                                                            .arg(wallMilliseconds() / 1000));
    if (normal && child.exitCode() == memoryExhausted)
        return interruption(table, QStringLiteral("mémoire épuisée"));
    if (normal && child.exitCode() == 0)
        return interruption(table, QStringLiteral("réponse illisible du lecteur"));
    if (!normal && child.exitCode() == SIGXCPU)
        return interruption(table, QStringLiteral("temps de calcul épuisé"));
    return interruption(table,
                        (normal ? QStringLiteral("arrêt brutal du lecteur, statut %1")
                                : QStringLiteral("arrêt brutal du lecteur, signal %1"))
                            .arg(child.exitCode()));
}

} // namespace

AccessContent readAccessContentInChild(const QString &path)
{
    AccessContent content;
    content.failure = AccessFile::refusalToRead(path);
    if (!content.failure.isEmpty())
        return content;
    QString program = readerProgram();
    if (program.isEmpty())
        program = QCoreApplication::applicationFilePath();
    QProcess child;
    if (!startReader(child, program, path)) {
        // QProcess words why in English; the program it could not start is what to look at.
        content.failure = QStringLiteral("le lecteur de fichiers Access ne démarre pas (« %1 » "
                                         "manque ou ne peut pas être lancé).")
                              .arg(newfile::shownPath(program));
        return content;
    }
    bool timedOut = false;
    if (!child.waitForFinished(wallMilliseconds())) {
        timedOut = child.state() != QProcess::NotRunning;
        child.kill();
        child.waitForFinished(-1);
    }
    QString table;
    std::optional<AccessContent> received = readFrames(child.readAllStandardOutput(), &table);
    if (received && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0)
        return std::move(*received);
    content = AccessContent();
    content.failure = interruptionOf(child, timedOut, table);
    return content;
}

} // namespace morvane::access
