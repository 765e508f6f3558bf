#pragma once

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// Certificates made by openssl for a TLS server of a test: an authority of the test's own, which
// no system trusts, and servers' certificates signed by it or by themselves, as PEM files
// (`name`.pem, `name`.key) in a folder.
namespace morvane::test {

class Certificates
{
public:
    // In a folder of the object's own, removed with it.
    Certificates()
        : m_own(std::make_unique<QTemporaryDir>())
        , m_folder(m_own->path())
    {}
    // In `folder`, which the files outlive the object in (a server reads them later).
    explicit Certificates(QString folder)
        : m_folder(std::move(folder))
    {}

    static bool available()
    {
        return !QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty();
    }

    QString path(const QString &name) const { return m_folder + QLatin1Char('/') + name; }

    // authority.pem and authority.key, valid for two days.
    bool makeAuthority()
    {
        return run({"req",
                    "-utf8",
                    "-x509",
                    "-newkey",
                    "rsa:2048",
                    "-nodes",
                    "-days",
                    "2",
                    "-subj",
                    "/CN=Autorité de test",
                    "-keyout",
                    "authority.key",
                    "-out",
                    "authority.pem"});
    }

    // `name`.pem and `name`.key for the address `address` ("IP:127.0.0.1", "DNS:localhost"),
    // signed by the authority, valid for `days` from now (a negative number: expired since), or
    // signed by itself.
    bool makeServer(const QString &name, const QString &address, int days, bool selfSigned)
    {
        QFile ext(path(name + QStringLiteral(".ext")));
        if (!ext.open(QIODevice::WriteOnly))
            return false;
        ext.write("subjectAltName=" + address.toUtf8() + "\n");
        ext.close();
        const QString subject = QStringLiteral("/CN=") + address.section(u':', 1);
        if (selfSigned)
            return run({"req",
                        "-x509",
                        "-newkey",
                        "rsa:2048",
                        "-nodes",
                        "-days",
                        QString::number(days),
                        "-subj",
                        subject,
                        "-addext",
                        QStringLiteral("subjectAltName=") + address,
                        "-keyout",
                        name + ".key",
                        "-out",
                        name + ".pem"});
        return run({"req",
                    "-newkey",
                    "rsa:2048",
                    "-nodes",
                    "-subj",
                    subject,
                    "-keyout",
                    name + ".key",
                    "-out",
                    name + ".csr"})
               && run({"x509",
                       "-req",
                       "-in",
                       name + ".csr",
                       "-CA",
                       "authority.pem",
                       "-CAkey",
                       "authority.key",
                       "-CAcreateserial",
                       "-days",
                       QString::number(days),
                       "-extfile",
                       name + ".ext",
                       "-out",
                       name + ".pem"});
    }

    // The authority, and server.pem and server.key for 127.0.0.1 signed by it, valid for two
    // days: what a server on the loopback needs.
    bool makeLoopbackServer()
    {
        return makeAuthority()
               && makeServer(QStringLiteral("server"), QStringLiteral("IP:127.0.0.1"), 2, false);
    }

private:
    bool run(const QStringList &arguments) const
    {
        QProcess openssl;
        openssl.setWorkingDirectory(m_folder);
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"), arguments);
        return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit
               && openssl.exitCode() == 0;
    }

    std::unique_ptr<QTemporaryDir> m_own;
    QString m_folder;
};

} // namespace morvane::test
