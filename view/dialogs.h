#pragma once

#include <QString>

// The program's modal dialogs, behind an interface so that tests can answer them. The program
// uses the Qt dialogs of qtdialogs.h; every dialog's title is the application's, "Morvane".
namespace morvane::view {

class Dialogs
{
public:
    virtual ~Dialogs() = default;

    // A message with one OK button and no icon.
    virtual void message(const QString &text) = 0;
    // The one-line input dialog with OK and Cancel; returns the text entered, or an empty text
    // when cancelled. The entry starts empty.
    virtual QString input(const QString &prompt) = 0;
    // The start-up's refusal of a missing file, with OK and "Créer un fichier vide": true when
    // the file is to be created. OK, the default, refuses.
    virtual bool offerNewFile(const QString &text) = 0;
    // A store that failed at close: true to try again, false to close without it.
    virtual bool retryOrClose(const QString &text) = 0;

    // The recovery file could not take the texts either: try it again, keep them in a file of
    // the user's choice, or close and lose them (which the program asks again first).
    enum class RecoveryChoice { Retry, Elsewhere, Lose };
    virtual RecoveryChoice recoveryFailed(const QString &text) = 0;
    // The file dialog that saves a text file under a name of the user's choice, starting at
    // `suggested`; an existing file is replaced only once the user agrees. Returns the chosen
    // path, or an empty text when cancelled.
    virtual QString saveFileName(const QString &suggested) = 0;
    // The second, explicit question before texts are lost: true only when the user insists.
    virtual bool confirmLoss(const QString &text) = 0;
    // A notice that leaves the window usable while it shows (stores failing while the user
    // types, damage met by a read): not modal, it stays until closed or replaced by the next.
    virtual void notify(const QString &text) = 0;
    // Takes away the notice of `text` if it still shows: what it told is over (a wait that
    // ended). A notice that replaced it stays.
    virtual void withdraw(const QString &text) = 0;
};

} // namespace morvane::view
