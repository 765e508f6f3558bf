#pragma once

#include "window/dialogs.h"

namespace morvane {

// The program's dialogs as Qt shows them, modal over the active window.
class QtDialogs final : public Dialogs
{
public:
    void message(const QString &text) override;
    QString input(const QString &prompt) override;
    bool retryOrClose(const QString &text) override;
};

} // namespace morvane
