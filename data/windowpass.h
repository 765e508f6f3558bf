#pragma once

#include <QByteArray>
#include <QString>

// A command that writes into a file a window shows (the sync, the vCard import) does it with
// the window rather than against it: asked on the window's socket (data/fileowner.h), the
// window stores what was typed and holds what is typed meanwhile; told that the command is
// done, it shows the file as it now is. SQLite's own locking keeps each write whole. The
// window that dies meanwhile leaves the command free; the command that dies leaves the window
// as if told it was done.
//
// The exchange, one line each way: "pass\n", answered "ready\n" or "refused <French text>\n";
// then "done <ok|failed> <cause>\t<French text>\n", answered "ok\n" once the window shows the
// file. <cause> is one word that names the failure's kind, "-" for none.
// Qt Core only: morvane-db and the window share it.
namespace morvane::data {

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

    // Asks the window of `databasePath`, if one listens, to take part.
    Start begin(const QString &databasePath, int timeoutMs = 15000);
    QString refusal() const { return m_refusal; }
    bool joined() const { return m_descriptor >= 0; }

    // Tells the window the command is done and waits until it shows the file as it now is.
    void done(bool succeeded, const QByteArray &cause = {}, const QString &message = {});

private:
    int m_descriptor = -1;
    QString m_refusal;
};

namespace windowpass {
inline constexpr char passWord[] = "pass";
inline constexpr char doneWord[] = "done";
} // namespace windowpass

} // namespace morvane::data
