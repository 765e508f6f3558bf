#pragma once

#include "data/storeobserver.h"
#include "history/history.h"

#include <QObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// The window's side of the history: each store and deletion its data sources tell becomes a
// job for a thread of its own, which opens the history at its first job and writes there, so
// that a history slow or impossible to write never holds a store or the window back.

namespace morvane::history {

class Recorder final : public QObject, public data::StoreObserver
{
    Q_OBJECT

public:
    using Clock = std::function<qint64()>; // milliseconds since the epoch
    explicit Recorder(QString databasePath,
                      History::Settings settings = {},
                      Clock clock = {},
                      QObject *parent = nullptr);
    ~Recorder() override;

    void stored(const QString &table,
                qint64 rowId,
                const QList<data::StoredText> &texts,
                bool inserted) override;
    void deleting(const QString &table, qint64 rowId, const QList<data::StoredText> &texts) override;
    // The next text typed into that field begins a version of its own.
    void endBurst(Kind kind, qint64 rowId, const QString &field);
    // Waits until every job told so far is written or given up, for a reader of the history.
    void flush();

    const QString &databasePath() const { return m_databasePath; }
    const History::Settings &settings() const { return m_settings; }

Q_SIGNALS:
    // The history cannot be written: `message` says so in French. Once for the recorder's life.
    void unwritable(const QString &message);

private:
    struct Job
    {
        enum class Type { Stored, Deleting, EndBurst } type = Type::Stored;
        Kind kind = Kind::Pad;
        qint64 rowId = 0;
        QList<FieldChange> changes;
        bool inserted = false;
        qint64 at = 0;
    };
    void push(Job job);
    void run();
    static void write(History &history, const Job &job);

    const QString m_databasePath;
    const History::Settings m_settings;
    const Clock m_clock;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Job> m_jobs;
    bool m_busy = false;
    bool m_stopping = false;
    bool m_told = false; // worker thread only
    std::thread m_thread;
};

} // namespace morvane::history
