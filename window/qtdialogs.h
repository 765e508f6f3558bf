#pragma once

#include "view/dialogs.h"

#include <QMessageBox>
#include <QPointer>

class QWidget;

namespace morvane::window {

// The program's dialogs as Qt shows them, modal over the active window.
class QtDialogs final : public view::Dialogs
{
public:
    void message(const QString &text) override;
    QString input(const QString &prompt) override;
    bool offerNewFile(const QString &text) override;
    bool retryOrClose(const QString &text) override;
    RecoveryChoice recoveryFailed(const QString &text) override;
    QString saveFileName(const QString &suggested) override;
    bool confirmLoss(const QString &text) override;
    void notify(const QString &text) override;
    void withdraw(const QString &text) override;

private:
    QPointer<QMessageBox> m_notice;
};

// A box's text as its label shows it: Qt's line breaking would cut the command "morvane-db" at
// its hyphen, which the box writes as a non-breaking hyphen (U+2011), and part a guillemet from
// what it quotes, which the box holds together with a no-break space. Standard error keeps the
// text itself, to be copied into a terminal.
QString boxText(const QString &text);

// Ends a modal dialog as if refused (Cancel, or the box's safest answer): the program is
// ending. A QMessageBox without an escape button would not close otherwise.
void dismissDialog(QWidget *dialog);

// Installs Qt's French translation of its own texts (the standard buttons of the dialogs: OK,
// Annuler), whatever the user's language, as the program's own texts are French. Returns false,
// leaving Qt's English texts, when the translation is not installed. Once is enough: every
// dialog above calls it before it shows, so that a start-up without a box need not load it.
bool installQtFrench();

} // namespace morvane::window
