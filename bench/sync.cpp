// morvane-db sync against a real Radicale on a loopback port: the first sync of N persons and a
// second with nothing new, each against the same number of plain HTTP requests made in the same
// run (PUTs of the very cards the sync sends, as many at once; then as many PROPFINDs as the
// second sync made requests). Radicale's time for a new item grows with the size of the
// address book's items, so the plain cards are the sync's own, not shorter ones. Then a third
// pass a week on, nothing new still, which lists each collection whole whatever its token:
// against the second. Prints the figures; fails only when a sync fails.

#include "bench/benchsupport.h"
#include "sync/contactcard.h"
#include "sync/syncengine.h"
#include "tests/support/radicale.h"
#include "tests/support/synchome.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>

using namespace morvane;

namespace {

QString makeDatabase(const QTemporaryDir &dir, int persons)
{
    const QString path = dir.filePath(QStringLiteral("Morvane.mdb"));
    QList<QStringList> rows;
    for (int i = 0; i < persons; ++i)
        rows << QStringList{QStringLiteral("Personne %1").arg(i, 5, 10, QChar(u'0')),
                            QStringLiteral("01 40 %1").arg(i),
                            QStringLiteral("p%1@example.org").arg(i),
                            QString(),
                            QStringLiteral("06 %1").arg(i)};
    bench::seedPersons(path, rows);
    return path;
}

double syncOnce(test::Radicale &server,
                const QString &path,
                sync::SyncSummary *summary,
                QDate today = QDate::currentDate())
{
    sync::SyncOptions options;
    options.databasePath = path;
    options.url = QUrl(server.url());
    options.credentials = {QString::fromLatin1(test::Radicale::user),
                           QString::fromLatin1(test::Radicale::password)};
    options.today = today;
    QString out, err;
    QTextStream outStream(&out), errStream(&err);
    int status = 0;
    const double ms = bench::timed(
        [&] { status = sync::synchronize(options, outStream, errStream, summary); });
    errStream.flush();
    if (status != 0) {
        std::fprintf(stderr, "sync failed: %s\n", qPrintable(err));
        std::exit(1);
    }
    return ms;
}

// `count` plain requests to the server, at most DavClient::maxInFlight at once, as the sync
// sends them.
double plainRequests(test::Radicale &server,
                     int count,
                     const QByteArray &method,
                     const std::function<QString(int)> &path,
                     const std::function<QByteArray(int)> &body,
                     const QList<QPair<QByteArray, QByteArray>> &headers)
{
    sync::DavClient client({QString::fromLatin1(test::Radicale::user),
                            QString::fromLatin1(test::Radicale::password)},
                           QUrl(server.url()));
    QList<sync::DavRequest> requests;
    for (int i = 0; i < count; ++i)
        requests << sync::DavRequest{method,
                                     QUrl(server.url()).resolved(QUrl(path(i))),
                                     body(i),
                                     headers,
                                     method == "PROPFIND" ? 0 : -1};
    int failed = 0;
    const double ms = bench::timed([&] {
        client.sendAll(requests, [&](int, const sync::DavResponse &response) {
            failed += response.ok() ? 0 : 1;
        });
    });
    if (failed) {
        std::fprintf(stderr, "%d plain requests failed\n", failed);
        std::exit(1);
    }
    return ms;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int persons = argc > 1 ? std::atoi(argv[1]) : 10000;
    QTemporaryDir home;
    if (!test::useScratchHome(home)) {
        std::fprintf(stderr, "cannot make a home of its own\n");
        return 1;
    }
    test::Radicale server;
    if (!test::Radicale::available() || !server.start()) {
        std::fprintf(stderr, "no Radicale to measure against\n");
        return 1;
    }
    QTemporaryDir dir;
    const QString path = makeDatabase(dir, persons);

    sync::SyncSummary first, second;
    const double firstMs = syncOnce(server, path, &first);
    const double secondMs = syncOnce(server, path, &second);
    // A week on, nothing new still: the address book listed whole, whatever the token.
    sync::SyncSummary later;
    const double laterMs = syncOnce(server, path, &later, QDate::currentDate().addDays(7));

    // The baseline: an address book of its own, and the same number of plain PUTs.
    server.request("MKCOL",
                   QStringLiteral("/alice/plain/"),
                   "<?xml version=\"1.0\"?><mkcol xmlns=\"DAV:\" "
                   "xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><set><prop><resourcetype>"
                   "<collection/><C:addressbook/></resourcetype></prop></set></mkcol>");
    const double plainFirstMs = plainRequests(
        server,
        first.requests,
        "PUT",
        [](int i) { return QStringLiteral("/alice/plain/p%1.vcf").arg(i); },
        [persons](int i) {
            // The sync's own card of person i; the requests beyond the persons (discovery,
            // listings) are made PUTs of the last one again.
            const int person = std::min(i, persons - 1);
            return sync::contactcard::write({sync::ItemKind::Person,
                                             {QStringLiteral("Personne %1")
                                                  .arg(person, 5, 10, QChar(u'0')),
                                              QStringLiteral("01 40 %1").arg(person),
                                              QStringLiteral("p%1@example.org").arg(person),
                                              QString(),
                                              QStringLiteral("06 %1").arg(person)}},
                                            QStringLiteral("p%1").arg(i),
                                            sync::contactcard::Version::V40);
        },
        {{"Content-Type", "text/vcard"}, {"If-None-Match", "*"}});
    const double plainSecondMs = plainRequests(
        server,
        second.requests,
        "PROPFIND",
        [](int) { return QStringLiteral("/alice/plain/"); },
        [](int) {
            return QByteArray("<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><getetag/>"
                              "</prop></propfind>");
        },
        {{"Content-Type", "application/xml"}});

    std::printf("bench_sync, %d persons, Radicale on a loopback port\n", persons);
    std::printf("first sync:  %9.0f ms, %6d requests (%d sent); %d plain PUTs: %9.0f ms; "
                "ratio %.2f\n",
                firstMs,
                first.requests,
                first.sent,
                first.requests,
                plainFirstMs,
                firstMs / plainFirstMs);
    std::printf("second sync: %9.1f ms, %6d requests (%d sent, %d received); %d plain "
                "PROPFINDs: %7.1f ms; ratio %.2f\n",
                secondMs,
                second.requests,
                second.sent,
                second.received,
                second.requests,
                plainSecondMs,
                secondMs / plainSecondMs);
    std::printf("second / first: %.4f (goal: at most 0.1%s)\n",
                secondMs / firstMs,
                secondMs / firstMs <= 0.1 ? ", met" : ", NOT met");
    std::printf("a week on, listed whole: %9.1f ms, %6d requests; / second sync: %.2f\n",
                laterMs,
                later.requests,
                laterMs / secondMs);
    return 0;
}
