#pragma once

#include <QByteArray>
#include <QString>

// A command that writes into a file a window shows (the sync, the vCard import) does it with
// the window rather than against it: asked on the window's socket (peers/fileowner.h), the
// window stores what was typed and holds what is typed meanwhile; told that the command is
// done, it shows the file as it now is. SQLite's own locking keeps each write whole. The
// window that dies meanwhile leaves the command free; the command that dies leaves the window
// as if told it was done, since the window watches its process.
//
// Two requests of the window's protocol, one per connection: "pass <pid>", answered "ready"
// or "refused <French text>"; then "done <pid> <ok|failed> <cause> <message>", answered "ok"
// once the window shows the file. <cause> is one word that names the failure's kind, and
// <message> the command's French words for it in base64, each "-" when there is none.
// Qt Core only: morvane-db and the window share it.
namespace morvane::peers {

class WindowPass
{
public:
    enum class Start {
        NoWindow, // nothing listens for the file: the command goes on alone
        Joined,   // the window has stored its texts and waits for done()
        Refused,  // the window could not store what was typed: refusal() says why
    };

    WindowPass() = default;
    WindowPass(const WindowPass &) = delete;
    WindowPass &operator=(const WindowPass &) = delete;
    ~WindowPass();

    // Asks the window of `databasePath`, if one has it, to take part: a window that is still
    // starting is waited for a moment.
    Start begin(const QString &databasePath);
    QString refusal() const { return m_refusal; }
    bool joined() const { return m_joined; }

    // Tells the window the command is done and waits until it shows the file as it now is.
    void done(bool succeeded, const QByteArray &cause = {}, const QString &message = {});

private:
    QString m_socketPath;
    bool m_joined = false;
    QString m_refusal;
};

namespace windowpass {
inline constexpr char passWord[] = "pass";
inline constexpr char doneWord[] = "done";
} // namespace windowpass

} // namespace morvane::peers
