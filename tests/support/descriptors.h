#pragma once

#include <QDir>
#include <QList>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

// This process with all its file descriptors taken but `spare`, as when it, or another part of
// it, leaks them: the soft limit is lowered for the while (filling a limit of a million would
// take long) and the rest taken on /dev/null. Everything is given back on destruction.
namespace morvane::test {

class DescriptorFamine
{
public:
    explicit DescriptorFamine(int spare)
    {
        m_lowered = ::getrlimit(RLIMIT_NOFILE, &m_saved) == 0;
        if (m_lowered) {
            rlimit lowered = m_saved;
            const rlim_t wanted = rlim_t(QDir(QStringLiteral("/proc/self/fd")).count()) + 64;
            if (wanted < lowered.rlim_cur)
                lowered.rlim_cur = wanted;
            m_lowered = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        }
        while (m_lowered) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            m_taken << fd;
        }
        for (int i = 0; i < spare && !m_taken.isEmpty(); ++i)
            ::close(m_taken.takeLast());
    }
    DescriptorFamine(const DescriptorFamine &) = delete;
    DescriptorFamine &operator=(const DescriptorFamine &) = delete;
    ~DescriptorFamine()
    {
        for (const int fd : std::as_const(m_taken))
            ::close(fd);
        if (m_lowered)
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }

    // False when the descriptors could not be taken: the test must then fail, not pass.
    bool holds() const { return m_lowered && !m_taken.isEmpty(); }

private:
    rlimit m_saved{};
    bool m_lowered = false;
    QList<int> m_taken;
};

} // namespace morvane::test
