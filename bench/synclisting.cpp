// The memory a sync pass takes for the listing of a large address book: peak resident memory
// of a whole `synchronize` pass against a small local server of this program's own that lists
// N members (and answers their multigets with nothing, as if they had gone), against the
// baselines of the same run: the resident memory before the pass, the listing's size, and the
// same listing read whole and then parsed, the way a multistatus answer is read when it is
// small. Each measure starts from the peak reset (/proc/self/clear_refs). Then, for an argument
// "large=N", a pass that fetches N cards of a 700 KB photo each, made by the server as they are
// asked for: its peak and what it keeps after, against the cards' total size. Prints the
// figures; fails only when a pass does.

#include "sync/davclient.h"
#include "sync/davxml.h"
#include "sync/syncengine.h"
#include "tests/support/hostileserver.h"
#include "tests/support/synchome.h"
#include "tests/support/testdatabase.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <malloc.h>

using namespace morvane;
using test::dav::SmallDav;

namespace {

// A figure of /proc/self/status, in kB.
qint64 status(const char *name)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(qstrlen(name) + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Resets the peak to the resident memory of now, what the allocator keeps of earlier measures
// given back first; returns that.
qint64 resetPeak()
{
    ::malloc_trim(0);
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (!file.open(QIODevice::WriteOnly) || file.write("5") != 1) {
        std::fprintf(stderr, "cannot reset the peak of resident memory\n");
        std::exit(1);
    }
    file.close();
    return status("VmRSS:");
}

qint64 listingBytes(qint64 members)
{
    qint64 bytes = test::dav::multistatus({}).size();
    for (qint64 i = 0; i < members; ++i)
        bytes += SmallDav::member(i).size();
    return bytes;
}

int pass(test::HostileServer &server, test::TestDatabase &db)
{
    sync::SyncOptions options;
    options.databasePath = db.path();
    options.url = QUrl(server.url());
    options.credentials = {QStringLiteral("alice"), QStringLiteral("s3cret")};
    options.today = QDate::currentDate();
    QString out, err;
    QTextStream outStream(&out), errStream(&err);
    const int result = sync::synchronize(options, outStream, errStream);
    errStream.flush();
    if (result != 0)
        std::fprintf(stderr, "sync failed: %s\n", qPrintable(err));
    return result;
}

// A card of `photoBytes` of photo, folded as vCard lines are, and about `photoBytes` long in all.
QByteArray largeCard(qint64 i, qint64 photoBytes)
{
    QByteArray photo;
    photo.reserve(photoBytes + photoBytes / 74 * 3);
    photo += "PHOTO;ENCODING=b;TYPE=JPEG:";
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    quint32 seed = quint32(i) * 2654435761u + 1;
    for (qint64 n = 0; n < photoBytes; ++n) {
        if (n > 0 && n % 74 == 0)
            photo += "\r\n ";
        seed = seed * 1664525u + 1013904223u;
        photo += digits[(seed >> 24) & 63];
    }
    const QByteArray name = "Personne " + QByteArray::number(i);
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:large-" + QByteArray::number(i) + "\r\nFN:" + name
           + "\r\nN:;" + name + ";;;\r\nTEL:01 23 45 67 " + QByteArray::number(10 + i % 90) + "\r\n"
           + photo + "\r\nEND:VCARD\r\n";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    if (!test::useScratchHome(home)) {
        std::fprintf(stderr, "cannot make a home of its own\n");
        return 1;
    }
    QList<qint64> counts;
    qint64 large = 0;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg.startsWith("large="))
            large = arg.mid(6).toLongLong();
        else
            counts << arg.toLongLong();
    }
    if (counts.isEmpty() && large == 0)
        counts = {10000, 100000};

    SmallDav dav;
    test::HostileServer server(
        [&](const test::HostileServer::Request &request) { return dav.answer(request); });
    if (!server.listen()) {
        std::fprintf(stderr, "cannot listen on the loopback\n");
        return 1;
    }
    {
        // Everything a pass loads once (the network, SQLite, the parsers) loaded beforehand.
        test::TestDatabase db;
        dav.count = 10;
        if (pass(server, db) != 0)
            return 1;
    }

    std::printf("| listed | listing | RSS before | pass: peak | pass: growth | growth / listing "
                "| read whole: growth | whole / pass |\n|---|---|---|---|---|---|---|---|\n");
    for (const qint64 count : std::as_const(counts)) {
        dav.count = count;
        const double listing = double(listingBytes(count)) / 1024.0;

        test::TestDatabase db;
        const qint64 before = resetPeak();
        if (pass(server, db) != 0)
            return 1;
        const qint64 passPeak = status("VmHWM:");

        qint64 wholeGrowth = 0;
        {
            const qint64 wholeBefore = resetPeak();
            sync::DavClient client({QStringLiteral("alice"), QStringLiteral("s3cret")},
                                   QUrl(server.url()));
            const sync::DavResponse response = client.send(
                {"PROPFIND", QUrl(server.url("/ab/book/")), sync::davxml::propfindEtags(), {}, 1});
            const sync::davxml::Multistatus whole = sync::davxml::parseMultistatus(response.body);
            QHash<QString, QByteArray> etags;
            for (const sync::davxml::Response &member : whole.responses)
                etags.insert(member.href,
                             member.properties
                                 .value(sync::davxml::key(sync::davxml::davNs, "getetag"))
                                 .text.toUtf8());
            if (etags.size() != count) {
                std::fprintf(stderr,
                             "read whole: %lld members of %lld\n",
                             static_cast<long long>(etags.size()),
                             static_cast<long long>(count));
                return 1;
            }
            wholeGrowth = status("VmHWM:") - wholeBefore;
        }
        const qint64 growth = passPeak - before;
        std::printf("| %lld | %.1f MB | %.1f MB | %.1f MB | %.1f MB | %.2f× | %.1f MB | %.1f× |\n",
                    static_cast<long long>(count),
                    listing / 1024.0,
                    double(before) / 1024.0,
                    double(passPeak) / 1024.0,
                    double(growth) / 1024.0,
                    double(growth) / listing,
                    double(wholeGrowth) / 1024.0,
                    double(wholeGrowth) / double(std::max<qint64>(growth, 1)));
        std::fflush(stdout);
    }

    if (large > 0) {
        constexpr qint64 photoBytes = 700 * 1000;
        const qint64 cardBytes = largeCard(0, photoBytes).size();
        dav.count = large;
        dav.made = [](qint64 i) { return largeCard(i, photoBytes); };
        const double total = double(cardBytes * large) / 1024.0;
        std::printf("\n| cards of %.0f KB | in all | lengths listed | RSS before | pass: peak "
                    "| peak growth / cards | RSS after | kept / cards |\n"
                    "|---|---|---|---|---|---|---|---|\n",
                    double(cardBytes) / 1000.0);
        // With their lengths, the multigets are cut to about multigetBytes each; without (as
        // Radicale's sync-collection lists them), one multiget asks for them all.
        for (const bool lengths : {true, false}) {
            dav.madeLength = lengths ? cardBytes : -1;
            test::TestDatabase db;
            const qint64 before = resetPeak();
            if (pass(server, db) != 0)
                return 1;
            const qint64 peak = status("VmHWM:");
            const qint64 after = status("VmRSS:");
            std::printf("| %lld | %.1f MB | %s | %.1f MB | %.1f MB | %.2f× | %.1f MB | %.2f× |\n",
                        static_cast<long long>(large),
                        total / 1024.0,
                        lengths ? "yes" : "no",
                        double(before) / 1024.0,
                        double(peak) / 1024.0,
                        double(peak - before) / total,
                        double(after) / 1024.0,
                        double(after - before) / total);
            std::fflush(stdout);
        }
        dav.made = {};
    }
    return 0;
}
