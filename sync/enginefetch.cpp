#include "sync/engine_p.h"

#include "sync/davxml.h"

#include <QLocale>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <memory>
#include <utility>
#include <vector>

// The items a pass reads, in multigets that fit its limits, each answer read as it arrives.

namespace morvane::sync::engine {

namespace {

// Why an item is left aside for its size alone, naming it in bytes as the user counts them.
QString tooLargeItem(qint64 bytes)
{
    const QString limit = QStringLiteral("%1 Mio").arg(maxItemBytes / (1024 * 1024));
    if (bytes <= 0)
        return QStringLiteral("il dépasse les %1 qu'un élément peut faire").arg(limit);
    return QStringLiteral("il fait %1 Mo, plus que les %2 qu'un élément peut faire")
        .arg(QLocale(QLocale::French).toString(double(bytes) / 1e6, 'f', 1), limit);
}

// The items of `hrefs` in multigets that each fit the limits: at most multigetBatch of them
// and, by the lengths the listing gave, about multigetBytes.
QList<QStringList> batchesOf(const QStringList &hrefs, const QHash<QString, qint64> &sizes)
{
    QList<QStringList> batches;
    QStringList batch;
    qint64 bytes = 0;
    for (const QString &href : hrefs) {
        const qint64 size = sizes.value(href, 0);
        if (!batch.isEmpty() && (batch.size() >= multigetBatch || bytes + size > multigetBytes)) {
            batches << batch;
            batch.clear();
            bytes = 0;
        }
        batch << href;
        bytes += size;
    }
    if (!batch.isEmpty())
        batches << batch;
    return batches;
}

} // namespace

// What one fetch() works with, and what it has taken so far.
struct Engine::Fetch
{
    const Collection &collection;
    const QHash<QString, QByteArray> &listedEtags;
    const QHash<QString, qint64> &sizes;
    QHash<QString, ServerItem> *items;
    QSet<QString> asked;
    QString etagKey = davxml::key(davxml::davNs, "getetag");
    QString dataKey = collection.contacts() ? davxml::key(davxml::cardNs, "address-data")
                                            : davxml::key(davxml::calNs, "calendar-data");
};

bool Engine::fetch(const Collection &collection,
                   const QStringList &hrefs,
                   const QHash<QString, QByteArray> &listedEtags,
                   const QHash<QString, qint64> &sizes,
                   QHash<QString, ServerItem> *items)
{
    Fetch fetch{collection, listedEtags, sizes, items, {}};
    QStringList wanted;
    for (const QString &href : hrefs) {
        if (sizes.value(href, 0) > maxItemBytes)
            leaveAside(fetch, href, sizes.value(href));
        else
            wanted << href;
    }
    fetch.asked = QSet<QString>(wanted.cbegin(), wanted.cend());
    QList<QStringList> pending = batchesOf(wanted, sizes);
    while (!pending.isEmpty()) {
        if (!fetchBatches(fetch, std::exchange(pending, {}), &pending))
            return false;
        releaseFreed();
    }
    return true;
}

// An item too large on its own is named and left aside, and the rest goes on.
void Engine::leaveAside(Fetch &fetch, const QString &href, qint64 bytes)
{
    ServerItem item;
    item.etag = fetch.listedEtags.value(href);
    item.error = tooLargeItem(bytes);
    fetch.items->insert(href, item);
    ++m_progressReceived;
}

// The batches asked for together. Each answer is read as it arrives, one item at a time, so
// that no answer is ever held whole: a batch's length is bounded by the items it holds, each
// by maxItemBytes. What must be asked again goes into `pending`.
bool Engine::fetchBatches(Fetch &fetch,
                          const QList<QStringList> &batches,
                          QList<QStringList> *pending)
{
    std::vector<std::unique_ptr<davxml::MultistatusReader>> readers;
    std::vector<QSet<QString>> received(batches.size());
    QList<DavRequest> requests;
    for (qsizetype i = 0; i < batches.size(); ++i) {
        QSet<QString> *got = &received[std::size_t(i)];
        readers.push_back(std::make_unique<davxml::MultistatusReader>(
            [this, &fetch, got](davxml::Response &&member) { return take(fetch, member, got); },
            maxItemBytes + multigetItemOverhead));
        davxml::MultistatusReader *reader = readers.back().get();
        DavRequest request{"REPORT",
                           fetch.collection.url,
                           fetch.collection.contacts() ? davxml::addressbookMultiget(batches.at(i))
                                                       : davxml::calendarMultiget(batches.at(i)),
                           {},
                           1};
        request.sink = [reader](QByteArrayView bytes) {
            return reader->feed(bytes) ? QString() : reader->error();
        };
        requests << request;
    }
    bool ok = true;
    m_client.sendAll(requests, [&](int index, const DavResponse &response) {
        // What a reader holds of its answer goes with it, once that answer is over.
        const std::unique_ptr<davxml::MultistatusReader> over = std::move(
            readers.at(std::size_t(index)));
        if (!ok)
            return;
        if (!over->overflowed() && response.failure.kind != DavFailure::Kind::TooLarge) {
            ok = !answerFailed(response, QStringLiteral("la lecture des éléments"))
                 && (over->finish() || failBecause(over->error()));
            return;
        }
        askAgain(fetch, batches.at(index), received.at(std::size_t(index)), *over, pending);
    });
    return ok;
}

// A member of a multiget's answer, taken as the pass reads items; nothing of one not asked for.
QString Engine::take(Fetch &fetch, const davxml::Response &member, QSet<QString> *got)
{
    const auto data = member.properties.constFind(fetch.dataKey);
    const QString href = normalHref(fetch.collection.url, member.href);
    if (!fetch.asked.contains(href))
        return QString();
    got->insert(href);
    if (data == member.properties.constEnd())
        return QString(); // gone since it was listed
    const QByteArray etag = member.properties.value(fetch.etagKey).text.trimmed().toUtf8();
    if (member.notUtf8) {
        ServerItem item;
        item.etag = etag;
        item.error = QStringLiteral("son texte n'est pas de l'UTF-8");
        fetch.items->insert(href, item);
    } else {
        // UTF-8 made from a text takes room for three bytes a character: what is kept of each
        // item is no more than its bytes.
        QByteArray body = data->text.toUtf8();
        body.squeeze();
        fetch.items->insert(href, readItem(fetch.collection, etag, body));
    }
    ++m_progressReceived;
    showProgress();
    return QString();
}

// One item overflowed the answer to `batch`: it is left aside when the answer named it, and
// what did not come is asked again; else in halves, until an item stands alone.
void Engine::askAgain(Fetch &fetch,
                      const QStringList &batch,
                      const QSet<QString> &received,
                      const davxml::MultistatusReader &reader,
                      QList<QStringList> *pending)
{
    const QString culprit = reader.overflowingHref().isEmpty()
                                ? QString()
                                : normalHref(fetch.collection.url, reader.overflowingHref());
    const bool named = batch.contains(culprit);
    QStringList rest;
    for (const QString &href : batch) {
        if (named && href == culprit)
            leaveAside(fetch, href, fetch.sizes.value(href, 0));
        else if (!received.contains(href))
            rest << href;
    }
    if (named) {
        if (!rest.isEmpty())
            *pending << rest;
    } else if (rest.size() == 1) {
        leaveAside(fetch, rest.first(), fetch.sizes.value(rest.first(), 0));
    } else if (!rest.isEmpty()) {
        *pending << rest.mid(0, rest.size() / 2) << rest.mid(rest.size() / 2);
    }
}

void releaseFreed()
{
    // Large items freed amid small allocations stay in the process's heap, counted in its
    // resident memory until the pass ends and beyond: give back what is free now.
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace morvane::sync::engine
