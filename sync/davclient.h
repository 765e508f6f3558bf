#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <functional>

// HTTP for the sync: one request or many at once, waited for in a local event loop, with the
// user's password sent only where it is safe (HTTPS, or plain HTTP to this machine), answers
// bounded in size, and redirects left to the caller.

namespace morvane::sync {

struct Credentials
{
    QString user;
    QString password;
};

struct DavRequest
{
    QByteArray method;
    QUrl url;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    int depth = -1; // the Depth header, none when negative
};

struct DavResponse
{
    int status = 0; // 0 when no HTTP answer came
    QByteArray body;
    QByteArray etag; // as the server spelled it, quotes included
    QUrl location;   // of a redirect, resolved
    QString failure; // no answer: why, in French
    bool tooLarge = false;
    bool refused = false; // never sent: the password would have gone out in the clear

    bool ok() const { return status >= 200 && status < 300; }
};

class DavClient
{
public:
    // The largest answer read; a longer one is cut off and counts as a failure.
    static constexpr qint64 maxAnswerBytes = qint64(64) * 1024 * 1024;
    static constexpr int transferTimeoutMs = 30000;
    static constexpr int maxInFlight = 6;

    explicit DavClient(Credentials credentials);

    // Adds the certificate authorities of a PEM file to the system's. Returns false with
    // *error in French when the file holds none.
    bool addCaFile(const QString &path, QString *error);

    // Whether the password may go to `url`: HTTPS anywhere, HTTP to a loopback address only.
    static bool safeForPassword(const QUrl &url);

    DavResponse send(const DavRequest &request);
    // Sends every request, at most maxInFlight at a time; the answers in the requests' order.
    // `answered` is called after each answer with the request's index and its answer.
    QList<DavResponse> sendAll(const QList<DavRequest> &requests,
                               const std::function<void(int, const DavResponse &)> &answered = {});

    // How many requests went out since the client was made.
    int requestCount() const { return m_requestCount; }

private:
    QNetworkReply *start(const DavRequest &request);
    DavResponse finish(QNetworkReply *reply);

    QNetworkAccessManager m_manager;
    Credentials m_credentials;
    QSslConfiguration m_ssl;
    int m_requestCount = 0;
};

} // namespace morvane::sync
