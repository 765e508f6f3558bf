#pragma once

#include <QEvent>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace morvane::view {
class Dialogs;
}

namespace morvane::window {

// Runs `work` from the event loop once no wait for a lock runs a slice: for what the event
// loop starts that uses the window's connection.
void afterWait(QObject *context, const std::function<void()> &work);

// The window's part in a wait for another program's lock (data/lockwait.h): each slice runs
// the event loop, so that the window paints and what is typed into a text box shows, while
// what would start another handler (a click, a key for a button or a list, closing the window)
// is kept and delivered, in order, once the wait is over, as it would have been had the window
// been frozen. A wait that lasts is told in a notice that says what the window waits for.
class LockWaitLoop final : public QObject
{
public:
    static constexpr int noticeAfterMs = 500;

    explicit LockWaitLoop(view::Dialogs &dialogs, QObject *parent = nullptr);
    ~LockWaitLoop() override;

    bool eventFilter(QObject *target, QEvent *event) override;

private:
    void slice(int milliseconds, int waitedMs);
    void deliverKept();

    view::Dialogs &m_dialogs;
    struct Kept
    {
        QPointer<QObject> target;
        std::unique_ptr<QEvent> event;
    };
    std::vector<Kept> m_kept;
    QList<QPointer<QWidget>> m_toClose;
    int m_lastWaitedMs = 0;
    bool m_told = false;
};

} // namespace morvane::window
