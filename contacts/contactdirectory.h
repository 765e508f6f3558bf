#pragma once

#include "view/controls.h"
#include "view/dialogs.h"

#include <QStringList>

class QStringListModel;

// The contact directory: the persons of table personne, reached through Data3, with the name
// list of choix_nom. Its activation share runs in the window's Activate handler after the
// weekly memo book's; the five Click handlers belong to choix_nom, précédent_nom,
// Suivant_nom, nouveau and sup. No step shows a message.
//
// The name list holds texts only: a pick finds its person again by the name alone. It changes
// only when it is filled (activation, "+", a confirmed "-"), never when a name is edited.
namespace morvane::contacts {

class ContactDirectory
{
public:
    ContactDirectory(const view::Controls &controls, view::Dialogs &dialogs);

    // Gives the name combo box its list, empty, once the box is made: the walks then only fill
    // it.
    void prepareNameList();

    // The name walk from the current record, then the first person. Throws data::DataError
    // at the first step that fails (an empty directory: the closing MoveFirst).
    void activationShare();

    // After another program changed the directory (a sync pass): the list is filled again from
    // the stored persons, and the person shown stays shown. A person shown that is gone, with
    // nothing typed, is left as "-" leaves it: the first person, and the list rebuilt.
    void personsChangedElsewhere(bool shownGone);

    // Goes to the first person bearing the picked name and enables "-". Throws at the first
    // failing step, leaving the later ones undone.
    void choixNomClick();
    // "<" and ">": a move that runs off an end, or lands on a person whose name box is empty,
    // goes on to the first or the last person. Throws at the first failing step.
    void precedentNomClick();
    void suivantNomClick();
    // Rebuilds the list from the stored persons, then begins a new person, empties the edit
    // text, gives the focus to Nom_pers and disables "-". An empty directory still gets its
    // person begun. Throws at the first other failing step.
    void nouveauClick();
    // After the confirmation prompt, deletes the current person and rebuilds the list; each
    // failing step is skipped, so it never throws.
    void supClick();

private:
    enum class OnFailure { End, Skip };
    enum class Direction { Previous, Next };

    // From the current record to EOF, every person's name (a Null as an empty text) appended
    // to the name list. End: the first failure is thrown, the names met so far stay appended.
    // Skip: a failing read is skipped; a failing end test or MoveNext stops the walk.
    void nameWalk(OnFailure onFailure);
    void page(Direction direction);

    QStringListModel *nameList();
    void appendToList(const QStringList &names);
    void clearList();
    void setEditText(const QString &text);

    const view::Controls &m_controls;
    view::Dialogs &m_dialogs;
    QStringListModel *m_names = nullptr;
};

} // namespace morvane::contacts
