#pragma once

#include <QObject>

// Damaged pages of the file, seen wherever an operation meets them: by a handler that ends on
// the error, a data source that drops it, or a key set read on a thread of its own. The window
// tells the user once, whoever met the damage.
namespace morvane::data {

class DamageReports : public QObject
{
    Q_OBJECT

public:
    static DamageReports &instance();
    // Safe from any thread: receivers on another thread hear of it through their event loop.
    void report() { Q_EMIT damageFound(); }

Q_SIGNALS:
    void damageFound();

private:
    DamageReports() = default;
};

} // namespace morvane::data
