#include "contacts/contactdirectory.h"

#include "data/dataerror.h"
#include "view/confirmation.h"
#include "view/logging.h"

#include <QListView>
#include <QScopeGuard>
#include <QStringListModel>

namespace morvane::contacts {

namespace {

const QString nameField = QStringLiteral("Nom_pers");

// Runs one step of a handler that skips its failing steps.
template<typename Step>
void skipping(const char *where, Step step)
{
    try {
        step();
    } catch (const data::DataError &error) {
        data::traceDropped(view::lcWindow(), where, error);
    }
}

} // namespace

ContactDirectory::ContactDirectory(const view::Controls &controls, view::Dialogs &dialogs)
    : m_controls(controls)
    , m_dialogs(dialogs)
{}

void ContactDirectory::prepareNameList()
{
    nameList();
}

void ContactDirectory::activationShare()
{
    // The boxes are drawn once, for the first person.
    auto hold = m_controls.data3->holdDisplay();
    nameWalk(OnFailure::End);
    m_controls.data3->moveFirst();
}

void ContactDirectory::choixNomClick()
{
    const QString picked = m_controls.choixNom->currentText();
    data::DataSource *persons = m_controls.data3;
    persons->moveFirst();
    // Bound as a value: quotes, percent signs and backslashes are only part of the name.
    persons->findFirst(nameField, picked);
    // Whether or not a person bears the name: the list may be older than the table.
    m_controls.sup->setEnabled(true);
}

void ContactDirectory::precedentNomClick()
{
    page(Direction::Previous);
}

void ContactDirectory::suivantNomClick()
{
    page(Direction::Next);
}

void ContactDirectory::page(Direction direction)
{
    data::DataSource *persons = m_controls.data3;
    const bool previous = direction == Direction::Previous;
    if (previous)
        persons->movePrevious();
    else
        persons->moveNext();
    // The empty name box is the only end test: past an end no person is current and the box
    // is empty, and a person without a name is taken for an end as well.
    if (view::textOf(m_controls.nomPers).isEmpty()) {
        if (previous)
            persons->moveFirst();
        else
            persons->moveLast();
    }
    setEditText(view::textOf(m_controls.nomPers));
}

void ContactDirectory::nouveauClick()
{
    data::DataSource *persons = m_controls.data3;
    clearList();
    try {
        persons->moveFirst();
    } catch (const data::DataError &error) {
        // An empty directory must still be able to take its first person.
        if (error.kind() != data::DataError::Kind::NoRecords)
            throw;
        data::traceDropped(view::lcWindow(), "new person in an empty directory", error);
    }
    nameWalk(OnFailure::End);
    persons->addNew();
    setEditText(QString());
    m_controls.nomPers->setFocus();
    m_controls.sup->setEnabled(false);
}

void ContactDirectory::supClick()
{
    if (!view::confirm(m_dialogs))
        return;
    data::DataSource *persons = m_controls.data3;
    skipping("deleting the person shown", [persons] { persons->deleteCurrent(); });
    skipping("first person after a deletion", [persons] { persons->moveFirst(); });
    m_controls.nomPers->setFocus();
    clearList();
    nameWalk(OnFailure::Skip);
    skipping("first person after the name walk", [persons] { persons->moveFirst(); });
}

void ContactDirectory::personsChangedElsewhere(bool shownGone)
{
    data::DataSource *persons = m_controls.data3;
    const std::optional<qint64> shown = persons->currentKey();
    if (!shown && !shownGone)
        return; // a person being begun: its boxes are the user's, and the list comes with "+"
    auto hold = persons->holdDisplay();
    skipping("first person before the name walk", [persons] { persons->moveFirst(); });
    clearList();
    nameWalk(OnFailure::Skip);
    skipping("back to the person shown", [persons, shown] {
        if (!shown || !persons->moveToKey(*shown))
            persons->moveFirst();
    });
}

void ContactDirectory::nameWalk(OnFailure onFailure)
{
    data::DataSource *persons = m_controls.data3;
    const bool skip = onFailure == OnFailure::Skip;
    QStringList names;
    // The list is filled in one piece at the end, also when a failure ends the walk early:
    // the names met before it stay appended.
    const auto fill = qScopeGuard([&] { appendToList(names); });
    // The five boxes are drawn once when the walk ends, not at every record.
    auto hold = persons->holdDisplay();
    for (;;) {
        // When the end test or MoveNext itself fails, skipping would walk on for ever.
        bool atEnd = true;
        try {
            atEnd = persons->eof();
        } catch (const data::DataError &error) {
            if (!skip)
                throw;
            data::traceDropped(view::lcWindow(), "end test of the name walk", error);
        }
        if (atEnd)
            break;
        try {
            // The rest of the walk in one call, unless a change waits to be stored first: then
            // this record is taken on its own, and the next turn tries again. A record that
            // cannot be read is current when the call throws, and is passed over like one whose
            // name cannot be read.
            QVariantList onward;
            const auto appendOnward = qScopeGuard([&] {
                for (const QVariant &name : std::as_const(onward))
                    names << name.toString();
            });
            if (persons->appendValuesOnward(nameField, onward))
                continue;
            names << persons->value(nameField).toString();
        } catch (const data::DataError &error) {
            if (!skip)
                throw;
            data::traceDropped(view::lcWindow(), "name of the name walk", error);
        }
        try {
            persons->moveNext();
        } catch (const data::DataError &error) {
            if (!skip)
                throw;
            data::traceDropped(view::lcWindow(), "next person of the name walk", error);
            break;
        }
    }
}

QStringListModel *ContactDirectory::nameList()
{
    if (m_names)
        return m_names;
    QComboBox *combo = m_controls.choixNom;
    const QString editText = combo->currentText();
    m_names = new QStringListModel(combo);
    combo->setModel(m_names);
    // Opening the drop-down then measures one entry, not all of them.
    if (auto *view = qobject_cast<QListView *>(combo->view()))
        view->setUniformItemSizes(true);
    setEditText(editText);
    return m_names;
}

void ContactDirectory::appendToList(const QStringList &names)
{
    if (names.isEmpty())
        return;
    QStringListModel *list = nameList();
    // A combo box that gets entries selects one and shows it; appending leaves the edit text.
    const QString editText = m_controls.choixNom->currentText();
    list->setStringList(list->stringList() + names);
    setEditText(editText);
}

void ContactDirectory::clearList()
{
    m_controls.choixNom->clear();
    m_controls.choixNom->clearEditText();
}

void ContactDirectory::setEditText(const QString &text)
{
    QComboBox *combo = m_controls.choixNom;
    // The entry the text names is selected, as the platform's combo box does, so that the
    // arrow keys and the wheel step from the person shown; the first of equal names.
    combo->setCurrentIndex(combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive));
    // Set again, the same text would put the caret at its end.
    if (combo->currentText() != text)
        combo->setEditText(text);
}

} // namespace morvane::contacts
