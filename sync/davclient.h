#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDeadlineTimer>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPair>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QUrl>

#include <functional>

// HTTP for the sync: one request or many at once, waited for in a local event loop, with the
// user's password sent only where it is safe (HTTPS, or plain HTTP to this machine) and never
// beyond the host it was given for, answers bounded in size and in time, and every failure kept
// as what happened, worded in French by describe() where it is told.

namespace morvane::sync {

struct Credentials
{
    QString user;
    QString password;
};

// How long the server may take: each request from its sending to its answer's last byte, and
// the pass without progress: no byte of any answer since the last one (or the client's
// making). A server that sends a byte now and then never meets the transfer's own timeout,
// which starts again at each byte, but meets the request's; a long pass that keeps being
// answered is not a hung one.
struct DavLimits
{
    int requestMs = 2 * 60 * 1000;
    int stallMs = 5 * 60 * 1000;
};

struct DavRequest
{
    QByteArray method;
    QUrl url;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    int depth = -1; // the Depth header, none when negative
    // When set, the body of a 2xx answer goes here as it arrives instead of into the response,
    // so that a long one is never held whole. A non-empty return, in French, stops the
    // transfer and is the response's failure.
    std::function<QString(QByteArrayView)> sink = {};
};

// Why a request got no answer the pass can use: what happened and its facts, worded only by
// describe().
struct DavFailure
{
    enum class Kind {
        None,
        Network,         // `network`: refused, closed, timed out, no such host…
        Certificate,     // `sslErrors` for `url`: the server's certificate was refused
        Tls,             // the TLS handshake failed without a certificate at fault
        TooLarge,        // the answer went past DavClient::maxAnswerBytes
        PasswordInClear, // `url` is plain HTTP away from this machine: nothing was sent
        RequestTimeout,  // `method` `url` not answered whole within `ms`
        Stalled,         // nothing received for `ms`, the pass stopped at `method` `url`
        Redirects,       // more than `count` redirects from `url`
        Sink,            // the request's sink stopped the answer, `sinkText` being its words
    };
    Kind kind = Kind::None;
    QNetworkReply::NetworkError network = QNetworkReply::NoError;
    QList<QSslError> sslErrors;
    QUrl url;
    QByteArray method;
    qint64 ms = 0;
    int count = 0;
    QString sinkText;

    bool isNull() const { return kind == Kind::None; }
};

// The failure in French, a clause to follow "serveur injoignable : " or to stand on its own.
QString describe(const DavFailure &failure);

struct DavResponse
{
    int status = 0; // 0 when no HTTP answer came
    QByteArray body;
    QByteArray etag;    // as the server spelled it, quotes included
    QUrl url;           // where the answer came from, after the redirects followed
    QUrl location;      // of a redirect not followed, resolved
    DavFailure failure; // no answer: why
    // Stopped by the client, `failure` being the whole of why: the password would have gone
    // out in the clear, a deadline passed, the sink refused the answer.
    bool refused = false;
    // Refused too, since it was not on the account's scheme, host and port: the address the
    // request was for, or the one its redirect pointed to (`location`); nothing went there.
    QUrl foreign;

    bool ok() const { return status >= 200 && status < 300; }
};

class DavClient
{
public:
    // The largest answer held whole; a longer one is cut off and counts as a failure. One read
    // as it arrives is bounded by what its sink keeps, and by the deadlines.
    static constexpr qint64 maxAnswerBytes = qint64(64) * 1024 * 1024;
    static constexpr int transferTimeoutMs = 30000;
    static constexpr int maxInFlight = 6;
    static constexpr int maxRedirects = 5;
    // The most members a collection's listing may name.
    static constexpr int maxListedItems = 100000;

    // The password is the account's at `account`: a request anywhere else than its scheme, host
    // and port is refused before anything is sent, whatever address the server gave for it.
    DavClient(Credentials credentials, const QUrl &account, DavLimits limits = {});

    // Adds the certificate authorities of a PEM file to the system's. Returns false with
    // *error in French when the file cannot be read or holds none.
    bool addCaFile(const QString &path, QString *error);

    // Whether the password may go to `url`: HTTPS anywhere, HTTP to a loopback address only.
    static bool safeForPassword(const QUrl &url);
    // Whether `to` is on the same scheme, host and port as `from`.
    static bool sameOrigin(const QUrl &from, const QUrl &to);

    // A redirect to the account's scheme, host and port is followed with the same method and
    // body; one elsewhere is refused.
    DavResponse send(const DavRequest &request);
    // Sends every request, at most maxInFlight at a time; the answers in the requests' order.
    // `answered` is called after each answer with the request's index and its answer.
    QList<DavResponse> sendAll(const QList<DavRequest> &requests,
                               const std::function<void(int, const DavResponse &)> &answered = {});

    // How many requests went out since the client was made.
    int requestCount() const { return m_requestCount; }
    // The pass went without progress beyond its limit: a request was stopped or refused for
    // it, whoever read that answer. The pass has then failed, with stallFailure() as its cause.
    bool stalled() const { return !m_stallFailure.isNull(); }
    DavFailure stallFailure() const { return m_stallFailure; }

private:
    struct Flight;

    DavResponse refusalBefore(const DavRequest &request, const QUrl &url);
    DavFailure stallOver(const QByteArray &method, const QUrl &url);
    QNetworkReply *start(const DavRequest &request, const QUrl &url, Flight *flight);
    QNetworkRequest networkRequestOf(const DavRequest &request, const QUrl &url) const;
    void watchProgress(QNetworkReply *reply, Flight *flight);
    void watchDeadline(QNetworkReply *reply, Flight *flight);
    bool followRedirect(DavResponse *response, const QUrl &asked, int hops) const;
    DavResponse finish(QNetworkReply *reply, Flight &flight);

    QNetworkAccessManager m_manager;
    Credentials m_credentials;
    QUrl m_account;
    DavLimits m_limits;
    QDeadlineTimer m_stallDeadline; // from the last answer
    DavFailure m_stallFailure;
    QSslConfiguration m_ssl;
    int m_requestCount = 0;
};

} // namespace morvane::sync
