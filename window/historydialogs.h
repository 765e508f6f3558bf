#pragma once

#include "history/history.h"

#include <QList>
#include <QString>

#include <optional>

class QWidget;

// The two dialogs of the history: a field's earlier versions, and the deleted records of a
// kind. Each lists its entries, shows the whole text of the one chosen, and returns it when
// the user asks « Rétablir ».
namespace morvane::window {

// `what`: the field as the user knows it ("du téléphone de Dupont"). The chosen version's
// text, or nullopt when the dialog is closed otherwise. `editable` false leaves « Rétablir »
// disabled (a box that cannot take a text).
std::optional<QString> chooseVersion(QWidget *parent,
                                     const QString &what,
                                     const QList<history::Version> &versions,
                                     bool editable);

// The chosen record, or nullopt.
std::optional<history::DeletedRecord> chooseDeleted(QWidget *parent,
                                                    history::Kind kind,
                                                    const QList<history::DeletedRecord> &records);

} // namespace morvane::window
