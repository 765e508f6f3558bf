#pragma once

#include <QProcess>
#include <QString>

// Another program holding an exclusive lock on the file, which keeps writers and readers out:
// for `seconds` when given, else until release() or the end of the object.
namespace morvane::test {

class Locker
{
public:
    explicit Locker(const QString &path, double seconds = -1)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("python3"),
                        {QStringLiteral("-c"),
                         QStringLiteral("import sqlite3, sys, time\n"
                                        "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                        "c.execute('BEGIN EXCLUSIVE')\n"
                                        "print('locked', flush=True)\n"
                                        "seconds = float(sys.argv[2])\n"
                                        "if seconds < 0:\n"
                                        "    sys.stdin.readline()\n"
                                        "else:\n"
                                        "    time.sleep(seconds)\n"
                                        "c.execute('COMMIT')\n"),
                         path,
                         QString::number(seconds)});
        m_locked = m_process.waitForReadyRead(5000);
    }
    Locker(const Locker &) = delete;
    Locker &operator=(const Locker &) = delete;
    ~Locker() { release(); }

    bool isLocked() const { return m_locked; }

    // Lets go at once, or waits for a timed lock to end; true when the other program ended.
    bool release(int timeoutMs = 10000)
    {
        if (m_process.state() == QProcess::NotRunning)
            return true;
        m_process.write("\n");
        m_process.closeWriteChannel();
        return m_process.waitForFinished(timeoutMs);
    }

private:
    QProcess m_process;
    bool m_locked = false;
};

} // namespace morvane::test
