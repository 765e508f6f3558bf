/*
 * Sends the sync's HTTP requests with Basic credentials, several at once, and turns each outcome
 * into a DavResponse or a failure worded in French. sendAll() fills a bounded number of slots;
 * each request passes refusalBefore(), goes out through start() with its watchers attached, and
 * comes back through finish() and followRedirect(), which either sends the next hop or lets the
 * answer be stored. The watchers and finish() speak through a Flight: a watcher writes why it
 * stops the transfer, then aborts, and finish() reads that first. One stall deadline is shared by
 * all requests of the client, so progress on one keeps the others going. CA files must be added
 * before the requests that need them.
 */
#include "sync/davclient.h"
#include "version.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslError>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace morvane::sync {

// What one transfer's signal handlers and finish() share. Each hop of a redirect gets a Flight of
// its own, so the flags start afresh for the next address.
struct DavClient::Flight
{
    QUrl url;
    QByteArray method;
    // Not owned: points into the list given to sendAll(), which stays alive while its loop runs.
    const DavRequest *request = nullptr;
    // Kept from the sslErrors signal, because the reply's error code alone only tells that the
    // handshake failed, not what was wrong with the certificate.
    QList<QSslError> sslErrors;
    DavFailure stopped; // why the client stopped it
    bool tooLarge = false;
    bool streamed = false; // the body went to the request's sink
};

namespace {

// Empty words give a failure of Kind::None, which isNull() reads as "go on".
DavFailure sinkStop(QString words)
{
    DavFailure failure;
    if (!words.isEmpty()) {
        failure.kind = DavFailure::Kind::Sink;
        failure.sinkText = std::move(words);
    }
    return failure;
}

// Gives the request's sink what has come of its answer, in slices: Qt's network thread may have
// read a whole answer of tens of megabytes ahead of the sink, and the reader would otherwise
// take it in one piece, copied and decoded whole. Why the sink stopped, or nothing.
DavFailure sinkSlices(QNetworkReply *reply, const DavRequest &request)
{
    constexpr qint64 slice = qint64(256) * 1024;
    // Reads until the buffer is empty or the sink objects. With 1 MiB waiting, the sink is called
    // four times with 262144 bytes; if it returns words at the second call, the other two slices
    // stay unread. The sink only gets a view of `bytes`, which dies at the end of the turn, so it
    // must copy what it wants to keep.
    while (reply->bytesAvailable() > 0) {
        const QByteArray bytes = reply->read(slice);
        if (bytes.isEmpty())
            break;
        if (QString stop = request.sink(bytes); !stop.isEmpty())
            return sinkStop(std::move(stop));
    }
    return {};
}

// Picks the largest unit that divides the time exactly, so that nothing is rounded: 120000 gives
// "2 min", 90000 gives "90 s", 1500 gives "1500 ms".
QString duration(qint64 ms)
{
    if (ms >= 60000 && ms % 60000 == 0)
        return QStringLiteral("%1 min").arg(ms / 60000);
    if (ms % 1000 == 0)
        return QStringLiteral("%1 s").arg(ms / 1000);
    return QStringLiteral("%1 ms").arg(ms);
}

// Messages may be displayed or logged, so a user name or password written inside the address is
// dropped from them.
QString shown(const QUrl &url)
{
    return url.toString(QUrl::RemoveUserInfo);
}

// The certificate's name as its owner gave it, else its first address.
QString certificateName(const QSslCertificate &certificate)
{
    const QStringList names = certificate.subjectInfo(QSslCertificate::CommonName);
    if (!names.isEmpty())
        return names.first();
    // A certificate may carry no common name and list its hosts only as alternative names.
    const auto alternatives = certificate.subjectAlternativeNames();
    return alternatives.isEmpty() ? QStringLiteral("sans nom") : alternatives.first();
}

QString issuerName(const QSslCertificate &certificate)
{
    const QStringList names = certificate.issuerInfo(QSslCertificate::CommonName);
    return names.isEmpty() ? certificate.issuerDisplayName() : names.first();
}

// One refusal of the server's certificate, as the user can check it.
QString describeCertificateError(const QSslError &error, const QUrl &url)
{
    const QSslCertificate certificate = error.certificate();
    switch (error.error()) {
    // A self-signed certificate is its own authority, so the message names the certificate itself;
    // the chain errors below name the issuer, since that is the one the user has to supply.
    case QSslError::SelfSignedCertificate:
        return QStringLiteral("il est signé par lui-même (« %1 »), non par une autorité "
                              "reconnue ; donnez-le avec --ca-file si vous lui faites confiance")
            .arg(certificateName(certificate));
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
        return QStringLiteral("son autorité « %1 » n'est pas reconnue ; donnez-la avec "
                              "--ca-file si vous lui faites confiance")
            .arg(issuerName(certificate));
    case QSslError::CertificateExpired:
        return QStringLiteral("il a expiré le %1")
            .arg(certificate.expiryDate().toUTC().toString(QStringLiteral("dd/MM/yyyy à HH:mm "
                                                                          "'UTC'")));
    case QSslError::CertificateNotYetValid:
        return QStringLiteral("il n'est valable qu'à partir du %1")
            .arg(certificate.effectiveDate().toUTC().toString(QStringLiteral("dd/MM/yyyy à "
                                                                             "HH:mm 'UTC'")));
    // Lists every name the certificate is made for, the common name standing in when there are no
    // alternative ones. The separator closes and reopens the quotes: alpha and beta give « alpha
    // », « beta ».
    case QSslError::HostNameMismatch: {
        QStringList names = certificate.subjectAlternativeNames().values();
        if (names.isEmpty())
            names << certificateName(certificate);
        // Both texts go in through one arg() call, which substitutes in a single pass, so a "%2"
        // inside a certificate's name is not taken for the second marker.
        return QStringLiteral("il est fait pour « %1 », non pour « %2 »")
            .arg(names.join(QStringLiteral(" », « ")), url.host());
    }
    case QSslError::CertificateRevoked:
        return QStringLiteral("il a été révoqué");
    case QSslError::CertificateSignatureFailed:
    case QSslError::UnableToDecryptCertificateSignature:
    case QSslError::UnableToDecodeIssuerPublicKey:
        return QStringLiteral("sa signature ne peut pas être vérifiée");
    case QSslError::InvalidCaCertificate:
    case QSslError::PathLengthExceeded:
    case QSslError::InvalidPurpose:
    case QSslError::CertificateUntrusted:
    case QSslError::CertificateRejected:
        return QStringLiteral("il n'est pas fait pour un serveur, ou son autorité n'a pas le "
                              "droit de le signer");
    case QSslError::NoPeerCertificate:
        return QStringLiteral("le serveur n'en présente aucun");
    default:
        return QStringLiteral("il est refusé (erreur de certificat n° %1)").arg(int(error.error()));
    }
}

QString networkReason(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("connexion refusée");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("connexion fermée par le serveur");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("nom d'hôte inconnu");
    // A transfer timeout aborts the reply, which can surface as a cancelled operation. The
    // client's own aborts do not get here as such: finish() looks at `stopped` and `tooLarge`
    // before it asks for the network error.
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("pas de réponse dans le délai");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("la négociation TLS a échoué (le serveur parle-t-il HTTPS à "
                              "cette adresse ?)");
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
        return QStringLiteral("réseau indisponible");
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
        return QStringLiteral("le serveur mandataire (proxy) refuse ou ne répond pas");
    case QNetworkReply::ProtocolUnknownError:
        return QStringLiteral("adresse qui n'est ni en http ni en https");
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::ProtocolInvalidOperationError:
        return QStringLiteral("réponse qui n'est pas du HTTP valable");
    default:
        return QStringLiteral("échec du réseau (erreur n° %1)").arg(int(error));
    }
}

// Called when no HTTP status came. A failed handshake counts as a certificate problem only if
// sslErrors were recorded for it; otherwise it is Kind::Tls, which describe() words from the
// network error. The address is kept because a host name mismatch quotes its host.
DavFailure failureOf(QNetworkReply *reply, const QList<QSslError> &sslErrors)
{
    DavFailure failure;
    failure.url = reply->url();
    failure.network = reply->error();
    failure.kind = DavFailure::Kind::Network;
    if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
        failure.kind = sslErrors.isEmpty() ? DavFailure::Kind::Tls : DavFailure::Kind::Certificate;
        failure.sslErrors = sslErrors;
    }
    return failure;
}

// Why `path` cannot be read, from the errno of its opening, naming the file or its folder.
QString unreadable(const QString &path, int error)
{
    const QFileInfo info(path);
    const QString name = QDir::toNativeSeparators(info.absoluteFilePath());
    switch (error) {
    // The system gives the same errno for a missing file and a missing folder, so the folder is
    // looked at to name the one that is really absent.
    case ENOENT:
        if (!QFileInfo(info.absolutePath()).isDir())
            return QStringLiteral("le dossier « %1 » n'existe pas")
                .arg(QDir::toNativeSeparators(info.absolutePath()));
        return QStringLiteral("le fichier « %1 » n'existe pas").arg(name);
    case EACCES:
    case EPERM:
        return QStringLiteral("les droits d'accès interdisent de lire « %1 » (ou d'entrer dans "
                              "son dossier)")
            .arg(name);
    case EISDIR:
        return QStringLiteral("« %1 » est un dossier, non un fichier").arg(name);
    case ENOTDIR:
        return QStringLiteral("« %1 » passe par un fichier là où il faut un dossier").arg(name);
    case ELOOP:
        return QStringLiteral("« %1 » est un lien symbolique qui tourne en rond").arg(name);
    default:
        return QStringLiteral("« %1 » ne peut pas être lu (erreur système n° %2)")
            .arg(name)
            .arg(error);
    }
}

} // namespace

QString describe(const DavFailure &failure)
{
    using Kind = DavFailure::Kind;
    switch (failure.kind) {
    case Kind::None:
        return {};
    case Kind::Network:
    case Kind::Tls:
        return networkReason(failure.network);
    case Kind::Certificate: {
        QStringList reasons;
        // Several errors of one chain can read the same, for instance two different codes that
        // blame the same issuer, so each sentence is kept once, in the order met.
        for (const QSslError &error : failure.sslErrors) {
            const QString reason = describeCertificateError(error, failure.url);
            if (!reasons.contains(reason))
                reasons << reason;
        }
        return QStringLiteral("certificat du serveur refusé : %1").arg(reasons.join(u" ; "));
    }
    case Kind::TooLarge:
        return QStringLiteral("réponse du serveur trop longue");
    case Kind::PasswordInClear:
        return QStringLiteral("le mot de passe n'est envoyé qu'en HTTPS (ou en HTTP à cette "
                              "machine) : « %1 » refusé")
            .arg(shown(failure.url));
    case Kind::RequestTimeout:
        // One arg() call for all three, so percent escapes in the address are not mistaken for
        // markers.
        return QStringLiteral("le serveur n'a pas fini de répondre en %1 à %2 %3")
            .arg(duration(failure.ms), QString::fromLatin1(failure.method), shown(failure.url));
    case Kind::Stalled:
        return QStringLiteral("la synchronisation n'a plus rien reçu du serveur depuis %1 "
                              "(arrêtée à %2 %3)")
            .arg(duration(failure.ms), QString::fromLatin1(failure.method), shown(failure.url));
    // The count is substituted before the address, for the same reason: text put in last is not
    // searched again.
    case Kind::Redirects:
        return QStringLiteral("le serveur renvoie de redirection en redirection (plus de %1) à "
                              "partir de « %2 »")
            .arg(failure.count)
            .arg(shown(failure.url));
    case Kind::Sink:
        return failure.sinkText;
    }
    return {};
}

// The stall deadline starts running here, not at the first request. The account's address loses
// its user info, as only its scheme, host and port are compared.
DavClient::DavClient(Credentials credentials, const QUrl &account, DavLimits limits)
    : m_credentials(std::move(credentials))
    , m_account(account.adjusted(QUrl::RemoveUserInfo))
    , m_limits(limits)
    , m_stallDeadline(limits.stallMs)
    , m_ssl(QSslConfiguration::defaultConfiguration())
{
    // Credentials go out with every request as a header, so the manager must neither cache
    // nor ask for others, nor follow a redirect of its own: those are followed below, to the
    // same host alone.
    m_manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // With strict transport security the manager would turn an http address into https by itself,
    // and the request would go elsewhere than the address refusalBefore() has checked.
    m_manager.setStrictTransportSecurityEnabled(false);
}

// `error` must not be null: it is written on each failure without a test, and left alone on
// success.
bool DavClient::addCaFile(const QString &path, QString *error)
{
    // Opened with the system call so that errno tells unreadable() exactly why it failed.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("--ca-file : %1.").arg(unreadable(path, errno));
        return false;
    }
    QFile file;
    // Once opened, the QFile owns the descriptor and closes it on every return; if this open
    // fails, it is closed by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *error = QStringLiteral("--ca-file : %1.").arg(unreadable(path, EIO));
        return false;
    }
    // An empty result can mean an empty file or a failed read, and errno tells them apart only if
    // cleared first. A folder, for example, can be opened for reading, and it is the read that
    // fails with EISDIR. An empty file goes on to the "no PEM certificate" message.
    errno = 0;
    const QByteArray pem = file.read(1 << 20);
    if (pem.isEmpty() && errno != 0) {
        *error = QStringLiteral("--ca-file : %1.").arg(unreadable(path, errno));
        return false;
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem, QSsl::Pem);
    if (certificates.isEmpty()) {
        *error = QStringLiteral("« %1 » ne contient aucun certificat PEM.")
                     .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()));
        return false;
    }
    // Added to the system's authorities, not put in their place. networkRequestOf() copies this
    // configuration into each request, so requests already sent are not affected.
    m_ssl.addCaCertificates(certificates);
    return true;
}

bool DavClient::safeForPassword(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // Only an address written in figures parses here. Any other host name gives a null address and
    // is refused, without a DNS lookup, even if it would resolve to this machine.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Path and user info do not count. A missing port stands for the scheme's default, so https
// without a port equals https with port 443. One default serves both sides because the schemes
// must already be equal; a move from http to https on one host is therefore another origin.
bool DavClient::sameOrigin(const QUrl &from, const QUrl &to)
{
    const QString scheme = from.scheme().toLower();
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    return to.scheme().toLower() == scheme
           && to.host().compare(from.host(), Qt::CaseInsensitive) == 0
           && to.port(defaultPort) == from.port(defaultPort);
}

// Records the stall on the client as well as returning it, so stalled() stays true afterwards even
// if another answer still arrives. When several requests stall, the last one recorded gives the
// method and address.
DavFailure DavClient::stallOver(const QByteArray &method, const QUrl &url)
{
    m_stallFailure.kind = DavFailure::Kind::Stalled;
    m_stallFailure.method = method;
    m_stallFailure.url = url;
    m_stallFailure.ms = m_limits.stallMs;
    return m_stallFailure;
}

// Checked before each send, redirect hops included. The origin comes first: a foreign address is
// reported through `foreign` alone, with a null failure. Once the stall deadline has passed,
// requests still waiting are refused here one after the other, without touching the network.
DavResponse DavClient::refusalBefore(const DavRequest &request, const QUrl &url)
{
    DavResponse refusal;
    refusal.url = url;
    if (!sameOrigin(m_account, url))
        refusal.foreign = url.adjusted(QUrl::RemoveUserInfo);
    else if (!safeForPassword(url)) {
        refusal.failure.kind = DavFailure::Kind::PasswordInClear;
        refusal.failure.url = url;
    } else if (m_stallDeadline.hasExpired())
        refusal.failure = stallOver(request.method, url);
    refusal.refused = !refusal.foreign.isEmpty() || !refusal.failure.isNull();
    return refusal;
}

QNetworkReply *DavClient::start(const DavRequest &request, const QUrl &url, Flight *flight)
{
    // Counts each hop of a redirect as a request; one refused beforehand does not get this far.
    ++m_requestCount;
    QNetworkReply *reply = m_manager.sendCustomRequest(networkRequestOf(request, url),
                                                       request.method,
                                                       request.body);
    // The errors are only noted. As ignoreSslErrors() is not called, the handshake then fails, and
    // failureOf() finds them here.
    QObject::connect(reply,
                     &QNetworkReply::sslErrors,
                     reply,
                     [flight](const QList<QSslError> &errors) { flight->sslErrors = errors; });
    watchProgress(reply, flight);
    watchDeadline(reply, flight);
    return reply;
}

QNetworkRequest DavClient::networkRequestOf(const DavRequest &request, const QUrl &url) const
{
    QNetworkRequest networkRequest(url);
    // Limits the time without any byte on this transfer; the total time is watchDeadline()'s
    // concern.
    networkRequest.setTransferTimeout(transferTimeoutMs);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                QNetworkRequest::ManualRedirectPolicy);
    networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                                QNetworkRequest::AlwaysNetwork);
    networkRequest.setAttribute(QNetworkRequest::AuthenticationReuseAttribute,
                                QNetworkRequest::Manual);
    networkRequest.setSslConfiguration(m_ssl);
    // The user and password are joined by a colon and encoded as UTF-8 before base64: "a" and "b"
    // give "YTpi".
    const QByteArray credentials
        = (m_credentials.user + QLatin1Char(':') + m_credentials.password).toUtf8().toBase64();
    networkRequest.setRawHeader("Authorization", "Basic " + credentials);
    networkRequest.setRawHeader("User-Agent", "morvane-db/" MORVANE_VERSION);
    // Zero is a real depth and is sent; only a negative value leaves the header out.
    if (request.depth >= 0)
        networkRequest.setRawHeader("Depth", QByteArray::number(request.depth));
    if (!request.body.isEmpty() && !networkRequest.hasRawHeader("Content-Type"))
        networkRequest.setHeader(QNetworkRequest::ContentTypeHeader,
                                 QByteArrayLiteral("application/xml; charset=utf-8"));
    // Set last, since setRawHeader() replaces a header of the same name: a request can thus give
    // its own Content-Type in place of the XML default, and of two entries with one name the later
    // wins.
    for (const auto &[name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    return networkRequest;
}

// Each byte of an answer is progress; an answer held whole is stopped past its bound, and one
// read as it arrives goes to its sink.
void DavClient::watchProgress(QNetworkReply *reply, Flight *flight)
{
    QObject::connect(reply,
                     &QNetworkReply::downloadProgress,
                     reply,
                     [this, reply, flight](qint64 received, qint64) {
                         if (received > 0)
                             m_stallDeadline.setRemainingTime(m_limits.stallMs);
                         // The bound also covers a request with a sink as long as nothing was
                         // streamed, such as a long error page. The flag must be set before
                         // abort(), because abort() emits finished() and finish() reads the flag.
                         if (!flight->streamed && received > maxAnswerBytes) {
                             flight->tooLarge = true;
                             reply->abort();
                         }
                     });
    if (!flight->request->sink)
        return;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, flight]() {
        // Only a 2xx body is for the sink. The body of an error or a redirect stays in the reply,
        // where finish() reads it into the response. After a stop, later signals are ignored so
        // that the sink is not called again.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (!flight->stopped.isNull() || status < 200 || status >= 300)
            return;
        // Lifts the size bound and tells finish() to leave the response's body empty.
        flight->streamed = true;
        flight->stopped = sinkSlices(reply, *flight->request);
        if (!flight->stopped.isNull())
            reply->abort();
    });
}

// The whole request's own deadline, or the pass's without progress when that comes first; an
// answer to another request meanwhile puts the latter off.
void DavClient::watchDeadline(QNetworkReply *reply, Flight *flight)
{
    // A child of the reply, so it is destroyed with it.
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    const QDeadlineTimer own(m_limits.requestMs);
    QObject::connect(deadline, &QTimer::timeout, reply, [this, reply, flight, deadline, own]() {
        // The timer was set for the earlier deadline as it stood then. Say 20 s were left before
        // the stall and 120 s for the request: it fires after 20 s, but if another answer has
        // meanwhile renewed the stall deadline, it is set again for the request's remaining 100 s.
        // A timer firing slightly early is rearmed in the same way.
        if (!m_stallDeadline.hasExpired() && !own.hasExpired()) {
            deadline->start(int(std::min(m_stallDeadline.remainingTime(), own.remainingTime())));
            return;
        }
        // When both have passed, the request's own deadline is the one told, and the client is not
        // marked as stalled.
        if (own.hasExpired()) {
            flight->stopped.kind = DavFailure::Kind::RequestTimeout;
            flight->stopped.method = flight->method;
            flight->stopped.url = flight->url;
            flight->stopped.ms = m_limits.requestMs;
        } else {
            flight->stopped = stallOver(flight->method, flight->url);
        }
        reply->abort();
    });
    // With the default limits and a fresh stall deadline this is min(300000, 120000), so 120 s.
    // The lower bound of 0 keeps a negative interval from the timer.
    deadline->start(int(std::min(std::max<qint64>(m_stallDeadline.remainingTime(), 0),
                                 qint64(m_limits.requestMs))));
}

// Turns a finished reply into the response, in order of precedence: a stop by the client, an
// oversized answer, then what the server or the network gave. A stopped or oversized transfer does
// not renew the stall deadline.
DavResponse DavClient::finish(QNetworkReply *reply, Flight &flight)
{
    // Any HTTP answer is progress, whatever the pass makes of it, as each byte of it was.
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 0
        && flight.stopped.isNull() && !flight.tooLarge)
        m_stallDeadline.setRemainingTime(m_limits.stallMs);
    DavResponse response;
    response.url = flight.url;
    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Bytes may still be buffered after the last readyRead, and a short answer may not have been
    // handed over at all, so the rest is given to the sink here. It can still refuse, which is why
    // `stopped` is tested only afterwards.
    if (flight.stopped.isNull() && flight.request->sink && response.ok()
        && reply->error() == QNetworkReply::NoError) {
        flight.stopped = sinkSlices(reply, *flight.request);
        flight.streamed = true;
    }
    if (!flight.stopped.isNull()) {
        // The server may already have sent a 200; zeroing the status keeps ok() false for an
        // answer cut short.
        response.status = 0;
        response.refused = true;
        response.failure = flight.stopped;
    } else if (flight.tooLarge) {
        response.status = 0;
        response.failure.kind = DavFailure::Kind::TooLarge;
    } else {
        if (!flight.streamed)
            response.body = reply->readAll();
        response.etag = reply->rawHeader("ETag");
        // Location may be relative, so it is resolved against the address of this hop, not the one
        // first asked for.
        if (reply->hasRawHeader("Location"))
            response.location = flight.url.resolved(
                QUrl::fromEncoded(reply->rawHeader("Location")));
        // An HTTP error such as 404 also sets the reply's error, but it is an answer: it keeps its
        // status and has no failure.
        if (response.status == 0)
            response.failure = failureOf(reply, flight.sslErrors);
    }
    // finish() runs inside the reply's own finished() signal, so the reply cannot be deleted on
    // the spot.
    reply->deleteLater();
    return response;
}

// Whether `response` is a redirect to follow, on the account's origin and within the hops
// allowed; a redirect elsewhere or one too many is refused in `response`.
bool DavClient::followRedirect(DavResponse *response, const QUrl &asked, int hops) const
{
    // A 3xx without a Location, such as 304, is handed back to the caller as an ordinary answer.
    if (response->status < 300 || response->status >= 400 || response->location.isEmpty())
        return false;
    if (!sameOrigin(m_account, response->location)) {
        response->refused = true;
        response->foreign = response->location.adjusted(QUrl::RemoveUserInfo);
        return false;
    }
    // `hops` counts the redirects already followed: with a maximum of 5, hops 0 to 4 are followed
    // and the sixth redirect is refused. The failure names the address first asked for, not the
    // last hop.
    if (hops >= maxRedirects) {
        response->refused = true;
        response->failure.kind = DavFailure::Kind::Redirects;
        response->failure.count = maxRedirects;
        response->failure.url = asked;
        return false;
    }
    return true;
}

DavResponse DavClient::send(const DavRequest &request)
{
    return sendAll({request}).value(0);
}

// Blocks the caller in a local event loop until each request has one stored response. Other events
// of the thread are handled meanwhile, and `answered` runs from inside, in order of completion,
// not of the list.
QList<DavResponse> DavClient::sendAll(const QList<DavRequest> &requests,
                                      const std::function<void(int, const DavResponse &)> &answered)
{
    QList<DavResponse> responses(requests.size());
    qsizetype next = 0;
    qsizetype done = 0;
    int inFlight = 0;
    QEventLoop loop;
    // Runs once per request, for refusals as for answers, and frees its slot. The response is
    // stored before `answered` is called, which gets the stored one.
    const auto complete = [&](qsizetype index, DavResponse response) {
        --inFlight;
        ++done;
        responses[index] = std::move(response);
        if (answered)
            answered(int(index), responses.at(index));
    };
    // Declared before they are assigned because the two call each other through the finished
    // handler. They are captured by reference, which holds because the loop runs until the last
    // request is done.
    std::function<void()> pump;
    std::function<void(qsizetype, const QUrl &, int)> launch;
    launch = [&](qsizetype index, const QUrl &url, int hops) {
        const DavRequest &request = requests.at(index);
        if (DavResponse refusal = refusalBefore(request, url); refusal.refused) {
            complete(index, std::move(refusal));
            return;
        }
        // Shared with the finished handler, which keeps it alive for the watchers, as they hold
        // only a bare pointer.
        auto flight = std::make_shared<Flight>();
        flight->url = url;
        flight->method = request.method;
        flight->request = &request;
        QNetworkReply *reply = start(request, url, flight.get());
        QObject::connect(reply, &QNetworkReply::finished, &loop, [&, reply, flight, index, hops]() {
            DavResponse response = finish(reply, *flight);
            // A followed redirect keeps its slot: `inFlight` and `done` move only in complete(),
            // so a chain of hops counts as one request.
            if (followRedirect(&response, requests.at(index).url, hops))
                launch(index, response.location, hops + 1);
            else
                complete(index, response);
            pump();
        });
    };
    // Fills the free slots, then ends the loop when all is done. Of 8 requests, 6 start at once
    // and the seventh when one completes. The slot is taken before launch(), since a refusal
    // completes within that call and gives it back.
    pump = [&]() {
        while (next < requests.size() && inFlight < maxInFlight) {
            ++inFlight;
            const qsizetype index = next++;
            launch(index, requests.at(index).url, 0);
        }
        if (done == requests.size())
            loop.quit();
    };
    pump();
    // If every request was refused at once, or the list is empty, quit() has already been called
    // on a loop not yet running, where it has no effect; exec() would then wait without end.
    if (done < requests.size())
        loop.exec();
    return responses;
}

} // namespace morvane::sync
