#pragma once

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <unistd.h>

namespace morvane::test {

// No place for a lock on the files of `folder`, while it lives: no runtime folder of the
// user's alone (XDG_RUNTIME_DIR unset) and `folder` writable by all. Where the machine gives
// the user /run/user/UID, which the program finds without being told, a lock can always be
// taken: possible() is then false and the test must skip.
class NoPlaceForALock
{
public:
    explicit NoPlaceForALock(const QString &folder)
        : m_folder(folder)
        , m_runtime(qgetenv("XDG_RUNTIME_DIR"))
        , m_runtimeSet(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
        , m_permissions(QFile::permissions(folder))
    {
        qunsetenv("XDG_RUNTIME_DIR");
        m_made = QFile::setPermissions(folder, QFileDevice::Permissions(0x7777));
    }
    NoPlaceForALock(const NoPlaceForALock &) = delete;
    NoPlaceForALock &operator=(const NoPlaceForALock &) = delete;
    ~NoPlaceForALock()
    {
        if (m_runtimeSet)
            qputenv("XDG_RUNTIME_DIR", m_runtime);
        QFile::setPermissions(m_folder, m_permissions);
    }

    bool made() const { return m_made; }
    static bool possible()
    {
        return !QFileInfo(QStringLiteral("/run/user/%1").arg(::geteuid())).exists();
    }

private:
    QString m_folder;
    QByteArray m_runtime;
    bool m_runtimeSet;
    QFileDevice::Permissions m_permissions;
    bool m_made = false;
};

} // namespace morvane::test
