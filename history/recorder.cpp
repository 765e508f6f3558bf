#include "history/recorder.h"

#include <QDateTime>

#include <algorithm>

namespace morvane::history {

namespace {

// A history that failed to open is tried again at a job this long after, not at every store.
constexpr qint64 reopenAfterMs = 30 * 1000;

QList<FieldChange> changesOf(Kind kind, const QList<data::StoredText> &texts)
{
    QList<FieldChange> changes;
    for (const data::StoredText &text : texts) {
        const QString field = canonicalField(kind, text.field);
        if (!field.isEmpty())
            changes << FieldChange{field, text.before, text.after};
    }
    return changes;
}

} // namespace

Recorder::Recorder(QString databasePath, History::Settings settings, Clock clock, QObject *parent)
    : QObject(parent)
    , m_databasePath(std::move(databasePath))
    , m_settings(settings)
    , m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentMSecsSinceEpoch(); }))
{}

Recorder::~Recorder()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void Recorder::stored(const QString &table,
                      qint64 rowId,
                      const QList<data::StoredText> &texts,
                      bool inserted)
{
    if (const std::optional<Kind> kind = kindOfTable(table))
        push({Job::Type::Stored, *kind, rowId, changesOf(*kind, texts), inserted, m_clock()});
}

void Recorder::deleting(const QString &table, qint64 rowId, const QList<data::StoredText> &texts)
{
    const std::optional<Kind> kind = kindOfTable(table);
    if (!kind)
        return;
    // A memo without a text (the weekly book purges those at each start) holds nothing to
    // bring back: it is no job, and no start-up opens the history for it.
    const QList<FieldChange> changes = changesOf(*kind, texts);
    const bool empty = std::all_of(changes.cbegin(), changes.cend(), [](const FieldChange &c) {
        return c.field == QLatin1String("Semaine") || (c.before.isEmpty() && c.after.isEmpty());
    });
    if (!empty)
        push({Job::Type::Deleting, *kind, rowId, changes, false, m_clock()});
}

void Recorder::endBurst(Kind kind, qint64 rowId, const QString &field)
{
    push({Job::Type::EndBurst, kind, rowId, {FieldChange{field, {}, {}}}, false, m_clock()});
}

void Recorder::push(Job job)
{
    {
        const std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        // The thread is made at the first job, after the start-up's work and never during it.
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
    }
    m_wake.notify_one();
}

void Recorder::flush()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_jobs.empty() && !m_busy; });
}

void Recorder::write(History &history, const Job &job)
{
    switch (job.type) {
    case Job::Type::Stored:
        history.recordTyped(job.kind, job.rowId, job.changes, job.inserted, job.at);
        break;
    case Job::Type::Deleting:
        history.recordDeletion(job.kind, job.rowId, job.changes, job.at);
        break;
    case Job::Type::EndBurst:
        history.endBurst(job.kind, job.rowId, job.changes.value(0).field);
        break;
    }
}

void Recorder::run()
{
    // The history's connection belongs to this thread alone.
    std::optional<History> history;
    qint64 failedAt = 0;
    for (;;) {
        std::unique_lock lock(m_mutex);
        m_busy = false;
        if (m_jobs.empty())
            m_idle.notify_all();
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_jobs.empty())
            return;
        const Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_busy = true;
        lock.unlock();

        if (!history && (failedAt == 0 || job.at - failedAt >= reopenAfterMs)) {
            history.emplace(m_settings);
            if (!history->open(m_databasePath, job.at)) {
                if (!m_told) {
                    m_told = true;
                    Q_EMIT unwritable(describe(history->problem()));
                }
                history.reset();
                failedAt = job.at;
            }
        }
        // Without a history the job is let go: the text itself is in Morvane.mdb, and the next
        // change keeps it as the text it replaced.
        // What a job wrote before a failure is sound, and kept with the rest.
        if (history && history->begin()) {
            write(*history, job);
            history->commit();
        }
        if (history && !history->problem().ok() && !m_told) {
            m_told = true;
            Q_EMIT unwritable(describe(history->problem()));
        }
    }
}

} // namespace morvane::history
