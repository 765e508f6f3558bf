#pragma once

#include "peers/syncshared.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>

namespace morvane::view {
class Dialogs;
}

namespace morvane::window {

// Tells the user of a sync pass that failed, the desktop's way: a notification through
// org.freedesktop.Notifications, which takes no focus, once for each kind of failure until a
// pass succeeds again. Where no notification service answers, the window's own notice (which
// takes no focus either) says it instead, and standard error always does: a failure is never
// silent. The session bus is reached only at the first failure, never while the window starts.
class Notifier final : public QObject
{
    Q_OBJECT

public:
    explicit Notifier(view::Dialogs &dialogs, QObject *parent = nullptr);

    // Told once per `cause` until a pass succeeds; `message` is the pass's French words for
    // it, never read for its kind.
    void passFailed(peers::syncshared::FailureCause cause, const QString &message);
    void passSucceeded();

private:
    void fallBack(const QString &text);

    view::Dialogs &m_dialogs;
    QSet<peers::syncshared::FailureCause> m_told;
};

} // namespace morvane::window
