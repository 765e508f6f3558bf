#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace morvane::tools {

// Reads a file that the user named for a command to read (a vCard file, a password file):
// a plain file only, refused at once when a folder, a FIFO or a device stands at that name, so
// that a FIFO with no writer never holds the command (and whatever lock it has taken) for ever.
// Reads at most limit + 1 bytes, so that the caller can tell a file that is too large. Returns
// false with *error in French, naming the file: "impossible de lire « … » : cause".
bool readInputFile(const QString &path, qint64 limit, QByteArray *bytes, QString *error);

// Opens such a file for reading as it goes, with the same refusals and words.
bool openInputFile(const QString &path, QFile *file, QString *error);

} // namespace morvane::tools
