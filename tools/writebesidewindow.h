#pragma once

#include "data/database.h"
#include "peers/fileowner.h"
#include "peers/windowpass.h"

#include <QString>

namespace morvane::tools {

// The start of a command that writes into an existing Morvane.mdb (the vCard import, a
// restore): the file must be one the window opens, a lock must be possible (where none is, a
// window holds none either, and nothing tells whether one has the file open), and a window on
// the file takes part: it stores what was typed first, and shows the file as it is once the
// command is done, however it ends. Without a window, the file stays the command's until it
// ends, so that none opens on it meanwhile.
class WriteBesideWindow
{
public:
    struct Refusal
    {
        enum class Kind {
            None,
            File,          // the window would not open the file: problem says why
            NoLock,        // no place for a lock: reason is data/'s French for it
            WindowRefused, // the window could not store what was typed: reason is its French
            WindowSilent,  // a window owns the file and does not answer: ownerPid names it
        };
        Kind kind = Kind::None;
        data::OpenProblem problem;
        QString reason;
        qint64 ownerPid = 0;

        bool ok() const { return kind == Kind::None; }
    };

    // What the command would have written, in the words of its refusals.
    struct Words
    {
        QString participle; // "ajouté": "Rien n'a été ajouté."
        QString unseen;     // what a window that does not answer would not show
    };

    explicit WriteBesideWindow(const QString &target);
    WriteBesideWindow(const WriteBesideWindow &) = delete;
    WriteBesideWindow &operator=(const WriteBesideWindow &) = delete;
    // Tells a window that took part that the command is done.
    ~WriteBesideWindow();

    [[nodiscard]] Refusal begin();

private:
    QString m_target;
    peers::WindowPass m_window;
    peers::FileOwner m_owner;
};

// The refusal in French, naming `target`, for the command's standard error.
QString describe(const WriteBesideWindow::Refusal &refusal,
                 const QString &target,
                 const WriteBesideWindow::Words &words);

} // namespace morvane::tools
