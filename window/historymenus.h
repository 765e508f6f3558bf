#pragma once

#include "history/history.h"

#include <QObject>
#include <QPoint>
#include <QString>

#include <memory>
#include <optional>

class QWidget;

namespace morvane {
namespace data {
class DataSource;
}
namespace history {
class Recorder;
}
namespace view {
class Dialogs;
}
} // namespace morvane

namespace morvane::window {

class PassPartner;

// The window's way to the history: its data sources' stores and deletions recorded from the
// opening on, and in the context menu of each text box « Versions précédentes… », plus
// « Personnes supprimées… » in the directory's boxes and « Mémos supprimés… » in the weekly
// memo's. A version chosen goes back into its box as if typed, so that it is stored and synced
// as typing is; a deleted record chosen comes back into the file as a pass's change would, the
// window taking part.
class HistoryMenus final : public QObject
{
public:
    HistoryMenus(QWidget *window, PassPartner &partner, view::Dialogs &dialogs);
    ~HistoryMenus() override;

    // Gives the box its menu; `source` is the data source of its field.
    void attach(QWidget *box, data::DataSource *source, const QString &field);
    // Records the stores and deletions of these sources into the history of `databasePath`.
    // The history itself is opened at the first store, never during the start-up.
    void start(const QString &databasePath, const QList<data::DataSource *> &sources);

private:
    void showMenu(QWidget *box, data::DataSource *source, const QString &field, QPoint at);
    void showVersions(QWidget *box, data::DataSource *source, const QString &field);
    void showDeleted(history::Kind kind, data::DataSource *source);
    // The history as the dialogs read it, with everything recorded so far written: null where
    // it cannot be opened, which the user is then told.
    history::History *reader();

    QWidget *m_window;
    PassPartner &m_partner;
    view::Dialogs &m_dialogs;
    QList<data::DataSource *> m_sources;
    std::unique_ptr<history::Recorder> m_recorder;
    std::optional<history::History> m_reader;
};

} // namespace morvane::window
