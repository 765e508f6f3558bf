/*
 * Schedules the stores of pending edits and spaces out the retries while they fail. Edits and
 * store results set two optional moments, the next store and the failure notice; arm() points the
 * one timer at the earlier, and wake() emits what has come due, then arms again. A change to
 * either moment must be followed by arm(), or the timer keeps to the old one.
 */
#include "data/storeretry.h"

#include <QElapsedTimer>

#include <algorithm>
#include <limits>

namespace morvane::data {

namespace {

StoreRetry::Clock steadyClock()
{
    QElapsedTimer started;
    started.start();
    return [started] { return started.elapsed(); };
}

} // namespace

StoreRetry::StoreRetry(Clock clock, QObject *parent)
    : QObject(parent)
    , m_clock(clock ? std::move(clock) : steadyClock())
{
    m_timer.setSingleShot(true);
    // A coarse timer may fire a little early, which would only wake the unit for nothing.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &StoreRetry::wake);
}

void StoreRetry::edited()
{
    if (m_storeAt)
        return;
    // While stores fail, an edit after a cancelled store waits the current pause, not the shorter
    // usual delay.
    m_storeAt = m_clock() + (m_failing ? m_pauseMs : inPlaceStoreMs);
    arm();
}

void StoreRetry::storeSucceeded()
{
    if (!m_failing)
        return;
    m_failing = false;
    m_noticeAt.reset();
    m_pauseMs = 0;
    arm();
    if (m_failureTold) {
        m_failureTold = false;
        Q_EMIT storesRecovered();
    }
}

void StoreRetry::storeFailed(const DataError &error)
{
    if (error.kind() != DataError::Kind::Engine)
        return;
    m_lastFailure = error.failure();
    m_lastCause = error.message();
    const qint64 now = m_clock();
    if (!m_failing) {
        m_failing = true;
        m_pauseMs = m_settings.firstPauseMs;
        m_noticeAt = now + m_settings.noticeAfterMs;
    } else {
        // With the default settings the pauses run 1000, 2000, 4000, 8000, 16000, then 30000 ms,
        // where doubling would give 32000.
        m_pauseMs = std::min(m_pauseMs * 2, m_settings.longestPauseMs);
    }
    m_storeAt = now + m_pauseMs;
    arm();
}

void StoreRetry::cancelStore()
{
    m_storeAt.reset();
    arm();
}

void StoreRetry::stop()
{
    // The failing state and its pause are kept, so the next edit still waits that pause.
    m_storeAt.reset();
    m_noticeAt.reset();
    arm();
}

void StoreRetry::wake()
{
    const qint64 now = m_clock();
    if (m_noticeAt && *m_noticeAt <= now) {
        m_noticeAt.reset();
        if (m_failing && !m_failureTold) {
            m_failureTold = true;
            Q_EMIT storesFailing(m_lastFailure, m_lastCause);
        }
    }
    if (m_storeAt && *m_storeAt <= now) {
        // Cleared before the signal: clearing it afterwards would erase the retry that
        // storeFailed() sets during the call.
        m_storeAt.reset();
        // The store answers before the signal returns, and may set the next moment.
        Q_EMIT storeDue();
    }
    arm();
}

void StoreRetry::arm()
{
    std::optional<qint64> next = m_storeAt;
    if (m_noticeAt && (!next || *m_noticeAt < *next))
        next = m_noticeAt;
    if (!next) {
        m_timer.stop();
        return;
    }
    // A moment already past gives 0, and the upper bound keeps the cast to int from overflowing.
    const qint64 wait = std::clamp<qint64>(*next - m_clock(), 0, std::numeric_limits<int>::max());
    m_timer.start(int(wait));
}

} // namespace morvane::data
