#pragma once

#include "data/filefailure.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <optional>

namespace morvane::tools {

// Why a file that the user named for a command to read could not be read.
struct InputFailure
{
    QString path;
    data::FileFailure kind = data::FileFailure::Other; // NotAFile for a folder, FIFO, device
    int systemError = 0;                               // the errno behind it; 0 when none
};

// "impossible de lire « … » : cause", for the command that shows it.
QString describeInputFailure(const InputFailure &failure);

// Reads a file that the user named for a command to read (a vCard file, a password file):
// a plain file only, refused at once when a folder, a FIFO or a device stands at that name, so
// that a FIFO with no writer never holds the command (and whatever lock it has taken) for ever.
// Reads at most limit + 1 bytes, so that the caller can tell a file that is too large.
[[nodiscard]] std::optional<InputFailure> readInputFile(const QString &path,
                                                        qint64 limit,
                                                        QByteArray *bytes);

// Opens such a file for reading as it goes, with the same refusals.
[[nodiscard]] std::optional<InputFailure> openInputFile(const QString &path, QFile *file);

} // namespace morvane::tools
