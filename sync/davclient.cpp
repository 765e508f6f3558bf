#include "sync/davclient.h"
#include "version.h"

#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>

namespace morvane::sync {

namespace {

const char tooLargeProperty[] = "morvaneTooLarge";

QString failureReason(QNetworkReply *reply)
{
    switch (reply->error()) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("connexion refusée");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("connexion fermée par le serveur");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("nom d'hôte inconnu");
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("pas de réponse dans le délai");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("certificat du serveur refusé (%1)").arg(reply->errorString());
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError:
        return QStringLiteral("réseau indisponible (%1)").arg(reply->errorString());
    default:
        return reply->errorString();
    }
}

} // namespace

DavClient::DavClient(Credentials credentials)
    : m_credentials(std::move(credentials))
    , m_ssl(QSslConfiguration::defaultConfiguration())
{
    // Credentials go out with every request as a header, so the manager must neither cache
    // nor ask for others.
    m_manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

bool DavClient::addCaFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("impossible de lire « %1 » : %2.").arg(path, file.errorString());
        return false;
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.read(1 << 20),
                                                                          QSsl::Pem);
    if (certificates.isEmpty()) {
        *error = QStringLiteral("« %1 » ne contient aucun certificat PEM.").arg(path);
        return false;
    }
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
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QNetworkReply *DavClient::start(const DavRequest &request)
{
    QNetworkRequest networkRequest(request.url);
    networkRequest.setTransferTimeout(transferTimeoutMs);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                QNetworkRequest::ManualRedirectPolicy);
    networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                                QNetworkRequest::AlwaysNetwork);
    networkRequest.setAttribute(QNetworkRequest::AuthenticationReuseAttribute,
                                QNetworkRequest::Manual);
    networkRequest.setSslConfiguration(m_ssl);
    const QByteArray credentials
        = (m_credentials.user + QLatin1Char(':') + m_credentials.password).toUtf8().toBase64();
    networkRequest.setRawHeader("Authorization", "Basic " + credentials);
    networkRequest.setRawHeader("User-Agent", "morvane-db/" MORVANE_VERSION);
    if (request.depth >= 0)
        networkRequest.setRawHeader("Depth", QByteArray::number(request.depth));
    if (!request.body.isEmpty() && !networkRequest.hasRawHeader("Content-Type"))
        networkRequest.setHeader(QNetworkRequest::ContentTypeHeader,
                                 QByteArrayLiteral("application/xml; charset=utf-8"));
    for (const auto &[name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    ++m_requestCount;
    QNetworkReply *reply = m_manager.sendCustomRequest(networkRequest, request.method, request.body);
    QObject::connect(reply,
                     &QNetworkReply::downloadProgress,
                     reply,
                     [reply](qint64 received, qint64) {
                         if (received > maxAnswerBytes) {
                             reply->setProperty(tooLargeProperty, true);
                             reply->abort();
                         }
                     });
    return reply;
}

DavResponse DavClient::finish(QNetworkReply *reply)
{
    DavResponse response;
    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.tooLarge = reply->property(tooLargeProperty).toBool();
    if (response.tooLarge) {
        response.status = 0;
        response.failure = QStringLiteral("réponse du serveur trop longue");
    } else {
        response.body = reply->readAll();
        response.etag = reply->rawHeader("ETag");
        if (reply->hasRawHeader("Location"))
            response.location = reply->url().resolved(
                QUrl::fromEncoded(reply->rawHeader("Location")));
        if (response.status == 0)
            response.failure = failureReason(reply);
    }
    reply->deleteLater();
    return response;
}

DavResponse DavClient::send(const DavRequest &request)
{
    return sendAll({request}).value(0);
}

QList<DavResponse> DavClient::sendAll(const QList<DavRequest> &requests,
                                      const std::function<void(int, const DavResponse &)> &answered)
{
    QList<DavResponse> responses(requests.size());
    qsizetype next = 0;
    int done = 0;
    QEventLoop loop;
    std::function<void()> startNext;
    // One more answer in: the caller hears of it, and the next request goes, or the loop ends.
    const auto settled = [&](qsizetype index) {
        ++done;
        if (answered)
            answered(int(index), responses.at(index));
        if (next < requests.size())
            startNext();
        else if (done == requests.size())
            loop.quit();
    };
    startNext = [&]() {
        const qsizetype index = next++;
        const DavRequest &request = requests.at(index);
        if (!safeForPassword(request.url)) {
            responses[index].refused = true;
            responses[index].failure
                = QStringLiteral("le mot de passe n'est envoyé qu'en HTTPS (ou en HTTP à cette "
                                 "machine) : « %1 » refusé")
                      .arg(request.url.toString(QUrl::RemoveUserInfo));
            settled(index);
            return;
        }
        QNetworkReply *reply = start(request);
        QObject::connect(reply, &QNetworkReply::finished, &loop, [&, reply, index]() {
            responses[index] = finish(reply);
            settled(index);
        });
    };
    while (next < requests.size() && next < maxInFlight)
        startNext();
    if (done < requests.size())
        loop.exec();
    return responses;
}

} // namespace morvane::sync
