#pragma once

#include <QString>

// The program's modal dialogs, behind an interface so that tests can answer them. The program
// uses the Qt dialogs of qtdialogs.h; every dialog's title is the application's, "Morvane".
namespace morvane {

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
    // A notice that leaves the window usable while it shows (stores failing while the user
    // types, damage met by a read): not modal, it stays until closed or replaced by the next.
    virtual void notify(const QString &text) = 0;
};

} // namespace morvane
