#include "contacts/contactdirectory.h"

namespace morvane::contacts {

ContactDirectory::ContactDirectory(const Controls &controls, Dialogs &dialogs)
    : m_controls(controls)
    , m_dialogs(dialogs)
{}

void ContactDirectory::activationShare() {}

void ContactDirectory::choixNomClick() {}

void ContactDirectory::precedentNomClick() {}

void ContactDirectory::suivantNomClick() {}

void ContactDirectory::nouveauClick() {}

void ContactDirectory::supClick() {}

} // namespace morvane::contacts
