#pragma once

#include <QString>

namespace morvane::newfile {

// A file that appears under its final name only once it is complete. It is written under a
// temporary name in the final name's folder (so that the rename stays on one file system) and
// renamed at commit() without ever replacing a file that has appeared meanwhile; a NewFile that
// is never committed leaves nothing behind, SQLite's journal files included. A command killed
// before it could clean up leaves its temporary file unlocked: the next NewFile of the same name
// removes it.
class NewFile
{
public:
    explicit NewFile(QString finalPath);
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;
    ~NewFile();

    // Creates the empty temporary file. Returns false with *error in French when the folder
    // does not exist or cannot be written.
    bool reserve(QString *error);
    // reserve() once refusalToCreate(finalPath(), folder, advice) has found nothing in the way,
    // for a command that has nothing else to check before it writes.
    bool reserveIfFree(QString *error, const QString &folder = {}, const QString &advice = {});
    QString temporaryPath() const { return m_temporaryPath; }
    QString finalPath() const { return m_finalPath; }

    // Syncs the temporary file to the disk, gives it its final name and syncs the folder, so
    // that the name survives a power cut once this returns. Returns false with *error in
    // French, and removes the temporary file, when the final name is taken or the rename fails;
    // false with the file in place when only the folder's sync failed.
    bool commit(QString *error);

private:
    void discard();

    void unlock();

    QString m_finalPath;
    QString m_temporaryPath;
    int m_lock = -1; // holds a lock on the temporary file while it is being written
    bool m_committed = false;
};

// Why a command may not create target, in French, or an empty string when it may: folder, when
// given, must be an existing folder, and nothing may stand at target, not even a dangling
// symbolic link. advice follows the refusal of an existing file on a line of its own.
QString refusalToCreate(const QString &target,
                        const QString &folder = {},
                        const QString &advice = {});

} // namespace morvane::newfile
