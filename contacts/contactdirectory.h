#pragma once

#include "window/controls.h"
#include "window/dialogs.h"

// The contact directory: the persons of table personne, reached through Data3, with the name
// list of choix_nom. Its activation share runs in the window's Activate handler after the
// weekly memo book's; the five Click handlers belong to choix_nom, précédent_nom,
// Suivant_nom, nouveau and sup.
namespace morvane::contacts {

class ContactDirectory
{
public:
    ContactDirectory(const Controls &controls, Dialogs &dialogs);

    // Throws data::DataError on failure.
    void activationShare();

    void choixNomClick();
    void precedentNomClick();
    void suivantNomClick();
    void nouveauClick();
    void supClick();

private:
    const Controls &m_controls;
    Dialogs &m_dialogs;
};

} // namespace morvane::contacts
