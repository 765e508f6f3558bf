#pragma once

#include <QByteArray>
#include <QString>

#include <sys/socket.h>
#include <sys/un.h>

namespace morvane::peers {

// The address of a Unix socket at a path of any length. An address holds at most 107 bytes of
// path; a longer one is reached through the descriptor of its folder, which this keeps open
// while the address is in use.
class SocketAddress
{
public:
    explicit SocketAddress(const QByteArray &path);
    SocketAddress(const SocketAddress &) = delete;
    SocketAddress &operator=(const SocketAddress &) = delete;
    ~SocketAddress();

    bool isValid() const { return m_valid; }
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&m_address); }
    static socklen_t size() { return sizeof(sockaddr_un); }

private:
    bool fits(const QByteArray &path) const;
    void set(const QByteArray &path);

    sockaddr_un m_address{};
    int m_folder = -1;
    bool m_valid = false;
};

// Writes all of `bytes`, through interruptions; false when the peer went or the write failed.
// A peer that went raises no SIGPIPE.
bool sendAll(int descriptor, const QByteArray &bytes);

// One request `line` (ending in '\n') on a connection of its own to the socket at `path`, and
// the first line of the answer, without its '\n'; empty when nothing answered within
// `timeoutMs` or the answer ran past `longestAnswer` bytes. `*reached`, when given, tells
// whether anything listened at all.
QByteArray askSocket(const QString &path,
                     const QByteArray &line,
                     int timeoutMs,
                     bool *reached = nullptr,
                     qsizetype longestAnswer = 4096);

} // namespace morvane::peers
