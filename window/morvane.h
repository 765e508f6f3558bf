#pragma once

#include "contacts/contactdirectory.h"
#include "view/clock.h"
#include "view/controls.h"
#include "view/dialogs.h"
#include "weekly/weeklymemobook.h"

#include "window/historymenus.h"
#include "window/livesync.h"
#include "window/recoveryfile.h"

#include <QHash>
#include <QWidget>

#include <optional>

namespace morvane::window {

// The program's one window: it owns the 44 controls of the form, the three data sources and
// the handlers, and runs start-up and shut-down in their order: created (controls, timer
// running), load(), openDataSources(), shown, Activate once on the first activation, and
// Unload when it closes, however it is closed.
class Morvane : public QWidget
{
    Q_OBJECT

public:
    // The controls beyond the reduced width are made once the window is shown, while the
    // window manager maps it, and before the Activate handler or any handler of theirs.
    Morvane(view::Dialogs &dialogs, const view::Clock &clock, QWidget *parent = nullptr);
    ~Morvane() override;

    const view::Controls &controls() const { return m_controls; }
    // Takes part in the passes other programs make over the file.
    PassPartner &passPartner() { return m_passPartner; }

    // The Load handler: the weekly memo book's start-up share under a catch-all.
    void load();
    // Opens Data1, Data2 and Data3 on Morvane.mdb of the current directory. On failure the
    // user is told why and false is returned: the window must not be shown.
    bool openDataSources();
    bool hasActivated() const { return m_activated; }
    // The Unload handler; runs once, whichever way the window closes.
    void unload();
    bool hasUnloaded() const { return m_unloaded; }

Q_SIGNALS:
    void activated();
    void unloaded();

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // Makes the controls left for later, if any; the window is then whole.
    void completeForm();
    // The controls made in view, or beyond the reduced width, into m_controls, and their boxes
    // bound to their fields: one walk over the form table each.
    void takeControls(bool outOfView);
    void disableKeepAboveWhereItCannotWork();
    void createDataSources();
    data::DataSource *dataSourceNamed(const char *name) const;
    void bindBoxes(bool outOfView);
    void connectInViewHandlers();
    void connectOutOfViewHandlers();
    void activate();
    void closeDataSource(data::DataSource *source, const QString &what);
    void valueRejected(const QString &message);
    void storesFailing(const QString &what, data::FileFailure failure, const QString &cause);
    void storesRecovered(const QString &what);
    void damageFound();
    void keepInRecoveryFile(data::DataSource *source, const QString &what, bool fileGone);

    void timer1Timer();
    void check1Click();
    void grandClick();
    void reductionClick();

    view::Dialogs &m_dialogs;
    const view::Clock &m_clock;
    view::Controls m_controls;
    weekly::WeeklyMemoBook m_weekly;
    contacts::ContactDirectory m_contacts;
    PassPartner m_passPartner;
    HistoryMenus m_history;
    QHash<QString, QObject *> m_objects; // the form's controls by name, until it is whole
    bool m_complete = false;
    bool m_activated = false;
    bool m_painted = false;
    bool m_unloaded = false;
    bool m_damageTold = false;
    std::optional<RecoveryFile> m_recovery; // made at the first text that needs it
};

} // namespace morvane::window
