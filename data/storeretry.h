#pragma once

#include "data/dataerror.h"
#include "data/filefailure.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

namespace morvane::data {

// When a data source stores its pending changes in place, and what the user hears while those
// stores fail. It owns the moments and none of the storing: storeDue() asks its source to store,
// which answers with storeSucceeded() or storeFailed().
//
// The first edit not yet stored asks for a store inPlaceStoreMs later, and the edits after it do
// not put it off, so that steady typing is stored as it goes on. A store that fails is tried
// again after firstPauseMs, then after pauses twice as long each time up to longestPauseMs,
// until one succeeds; edits meanwhile do not bring the next try closer. Once the failures have
// lasted noticeAfterMs, storesFailing() is emitted once, and storesRecovered() when a store
// succeeds again.
//
// Time is read from a clock given at construction (a steady one by default), in milliseconds;
// the unit's own timer wakes it at the next moment due, and a test that moves a clock of its
// own calls wake() instead.
class StoreRetry final : public QObject
{
    Q_OBJECT

public:
    // How long after the first edit not yet stored the pending changes are stored in place,
    // however long the typing goes on: within a second, with time left for the store itself
    // and an event loop that runs late.
    static constexpr int inPlaceStoreMs = 800;

    // lockWaitMs is how long a store in place waits for another program's lock, so that typing
    // never stalls; moves and close wait busyTimeoutMs.
    struct Settings
    {
        int firstPauseMs = 1000;
        int longestPauseMs = 30000;
        int noticeAfterMs = 10000;
        int lockWaitMs = 150;
    };

    using Clock = std::function<qint64()>;

    explicit StoreRetry(Clock clock = {}, QObject *parent = nullptr);

    void setSettings(const Settings &settings) { m_settings = settings; }
    const Settings &settings() const { return m_settings; }
    bool isFailing() const { return m_failing; }

    // An edit not yet stored.
    void edited();
    // A store, in place or before a move, took every pending change it could.
    void storeSucceeded();
    // A store failed. Only SQLite's refusals are tried again: a change with nowhere to go
    // would fail for ever.
    void storeFailed(const DataError &error);
    // A store before a move succeeded: no store in place is due.
    void cancelStore();
    // Nothing is stored or told until the next edit or failure: the user decides meanwhile.
    void stop();

    // Emits what the clock says is due: the notice, then the store.
    void wake();
    // The moments due, on the clock; nullopt when none is.
    std::optional<qint64> storeAt() const { return m_storeAt; }
    std::optional<qint64> noticeAt() const { return m_noticeAt; }

Q_SIGNALS:
    void storeDue();
    // `cause` says in French why the stores fail, to follow a colon.
    void storesFailing(morvane::data::FileFailure failure, const QString &cause);
    void storesRecovered();

private:
    void arm();

    Clock m_clock;
    Settings m_settings;
    QTimer m_timer; // at the earlier of the two moments
    std::optional<qint64> m_storeAt;
    std::optional<qint64> m_noticeAt;
    bool m_failing = false;
    int m_pauseMs = 0;
    FileFailure m_lastFailure = FileFailure::Other;
    QString m_lastCause;
    bool m_failureTold = false;
};

} // namespace morvane::data
