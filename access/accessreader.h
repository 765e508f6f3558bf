#pragma once

#include "access/accessfile.h"

#include <functional>

// What `morvane-db import` takes from an Access file, and the process it is read in. The file
// may be damaged or made to harm, and libmdb parses it: it is read in a child process, the
// morvane-db executable started again for that alone, with limits on its memory and its time
// and, where the kernel offers it, a system call filter that leaves it nothing but reading its
// file and writing to its parent. The parent writes Morvane.mdb from what the child sends.

namespace morvane::access {

struct AccessContent
{
    QString formatName;
    QStringList tableNames;      // every user table, as the file spells them
    QVector<AccessTable> tables; // one per table of the program, in its order; absent: no name
    QStringList missing;         // the tables and fields the program needs and the file lacks
    QString failure;             // why the file could not be read, in French; empty if it was
};

struct ReadingSteps
{
    std::function<void()> opened;                      // the file is open, nothing parsed yet
    std::function<void(const QString &table)> reading; // before the records of each table
};

// Reads the three tables in this process, fields first: their records are read only when
// nothing is missing.
AccessContent readAccessContent(const QString &path, const ReadingSteps &steps = {});

// The same, in a child process. A child that dies, is killed or overruns its limits is a
// failure that names the table it was reading.
AccessContent readAccessContentInChild(const QString &path);

// The hidden first argument that makes morvane-db the child, followed by the file's path.
inline constexpr char accessReaderArgument[] = "--access-reader";
// The child's side: reads the file and writes what it found to standard output. Returns the
// child's exit status.
int runAccessReader(const char *path);

// What the child puts on itself. limitReader(): its processor time, its address space beyond
// what it has, what it may write to files, no core dump. confineReader(): from then on no
// system call but reading, writing to standard output and error, managing its memory (never
// executable) and ending; another one kills it. A kernel without seccomp leaves the limits.
void limitReader();
void confineReader();

// The executable started as the child: morvane-db itself unless set otherwise (the tests,
// which run the commands in their own process, name the morvane-db they built).
void setAccessReaderProgram(const QString &program);
// How long the parent waits for the child before it kills it: 15 s unless set otherwise (the
// tests shorten it); 0 restores it.
void setAccessReaderTimeLimit(int milliseconds);

} // namespace morvane::access
