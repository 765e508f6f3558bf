// What keeping the earlier versions costs a store: the memo pad's data source stores a text
// typed into Mémo 1 in place, again and again, on a Morvane.mdb on disk, with the window's
// history recorder told of every store and without it, rounds interleaved. The recorder writes
// on a thread of its own; what it still had to write after each round's stores is timed
// apart, as the history's own backlog, which no store waits for.
//
// Usage: bench_history [rounds, default 31] [stores a round, default 40]

#include "data/datasource.h"
#include "history/recorder.h"

#include "../tests/support/fakecontrol.h"
#include "benchsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <memory>

using namespace morvane;

namespace {

// A memo of a page or so, each store one key further.
QString memoText(int key)
{
    return QStringLiteral("Liste des choses à faire cette semaine, ligne après ligne.\n").repeated(40)
           + QString::number(key);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 31;
    const int stores = argc > 2 ? std::atoi(argv[2]) : 40;
    // On the disk of the build, as a user's file is: not a memory file system.
    QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/bench-history-XXXXXX"));
    qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toUtf8());
    bench::makeDatabase(dir.filePath(QStringLiteral("Morvane.mdb")));

    data::DataSource source(
        {QStringLiteral("Data1"), QStringLiteral("Morvane.mdb"), QStringLiteral("Tableau_Mémo")});
    test::FakeControl memo(&source);
    source.bind(&memo, QStringLiteral("mémo1"));
    if (!source.open(QDir(dir.path())).ok()) {
        std::fprintf(stderr, "bench_history: Morvane.mdb does not open\n");
        return 1;
    }
    history::Recorder recorder(dir.filePath(QStringLiteral("Morvane.mdb")));
    int key = 0;
    const auto storeRound = [&] {
        return bench::timed([&] {
            for (int i = 0; i < stores; ++i) {
                memo.type(memoText(++key));
                source.storeInPlace();
            }
        });
    };
    std::vector<double> without, with, backlog;
    for (int round = 0; round < rounds; ++round) {
        // Interleaved, the order turned each round, so that the machine's load meets both.
        for (int turn = 0; turn < 2; ++turn) {
            const bool keeping = (round + turn) % 2 == 0;
            source.setObserver(keeping ? &recorder : nullptr);
            (keeping ? with : without).push_back(storeRound());
            if (keeping)
                backlog.push_back(bench::timed([&] { recorder.flush(); }));
        }
    }
    source.setObserver(nullptr);
    source.close();
    const double a = bench::median(without), b = bench::median(with);
    std::printf("bench_history: %d rounds of %d stores in place of a %lld-character memo\n",
                rounds,
                stores,
                static_cast<long long>(memoText(0).size()));
    std::printf("  stores without the history: %.1f ms a round (%.2f ms a store)\n", a, a / stores);
    std::printf("  stores with the history:    %.1f ms a round (%.2f ms a store), %.3fx (goal "
                "at most 1.10x)\n",
                b,
                b / stores,
                b / a);
    std::printf("  the recorder's backlog after a round's stores: %.1f ms (median), which no "
                "store waits for\n",
                bench::median(backlog));
    return 0;
}
