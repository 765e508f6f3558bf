/*
 * Two modal choosers share one dialog: a list of entries above the full text of the current one.
 * Each public function turns its input into two string lists, the entry titles and the texts, in
 * the order of the input. The dialog hands back a row number, and because that order is kept, the
 * same number picks the result from the caller's list. Nothing is written to the history or to a
 * control here; the caller receives a copy of its choice, or nullopt.
 */
#include "window/historydialogs.h"

#include "window/form.h"
#include "window/qtdialogs.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace morvane::window {

namespace {

// The stamp is converted to the user's time zone first. The pattern is fixed, so it does not
// follow the system locale: hours run from 00 to 23, and nine o'clock reads 09.
QString dateOf(const QDateTime &at)
{
    return at.toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

// A list above the whole text of its current entry, with « Rétablir » and « Fermer ». `listName`
// names the list for a screen reader, as the heading does for the eye.
struct ListDialog
{
    // Held by value and parent of the widgets below, which it deletes with itself; the raw
    // pointers own nothing. The connected lambdas capture `this`, so the struct has to stay where
    // it was built.
    QDialog dialog;
    QLabel *label;
    QListWidget *list;
    QPlainTextEdit *text;
    QPushButton *restore;
    QPushButton *close;

    ListDialog(QWidget *parent, const QString &heading, const QString &listName)
        : dialog(parent)
    {
        dialog.setWindowTitle(QStringLiteral("Morvane"));
        dialog.setFont(form::dialogFont(QApplication::font()));
        auto *layout = new QVBoxLayout(&dialog);
        label = new QLabel(boxText(heading), &dialog);
        // The heading can carry what the user typed, such as a person's name, which must not be
        // read as markup.
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        layout->addWidget(label);
        list = new QListWidget(&dialog);
        list->setAccessibleName(listName);
        // Stretch 1 here and 2 for the text: spare height goes one third to the list, two thirds
        // to the text.
        layout->addWidget(list, 1);
        text = new QPlainTextEdit(&dialog);
        text->setReadOnly(true);
        text->setAccessibleName(QStringLiteral("Texte de la version"));
        layout->addWidget(text, 2);
        auto *buttons = new QDialogButtonBox(&dialog);
        restore = buttons->addButton(QStringLiteral("Rétablir"), QDialogButtonBox::AcceptRole);
        close = buttons->addButton(QStringLiteral("Fermer"), QDialogButtonBox::RejectRole);
        layout->addWidget(buttons);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        // A double click does not pass through the button, so it checks the button's state itself;
        // otherwise it would accept a version for a box that cannot take one.
        QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, [this] {
            if (restore->isEnabled())
                dialog.accept();
        });
        dialog.resize(480, 420);
    }

    // Runs the dialog over `texts` (one per entry); the entry chosen, or -1.
    int run(const QStringList &entries, const QStringList &texts, bool editable)
    {
        list->addItems(entries);
        // Connected before row 0 becomes current, so that the first selection fills the text too.
        // For row -1, value() gives an empty string. Each call adds entries and a connection, so
        // an instance is meant for one run.
        QObject::connect(list, &QListWidget::currentRowChanged, text, [this, texts](int row) {
            text->setPlainText(texts.value(row));
        });
        restore->setEnabled(editable && !entries.isEmpty());
        // Enter takes the button that can act: « Fermer » where nothing can come back.
        restore->setDefault(restore->isEnabled());
        close->setDefault(!restore->isEnabled());
        if (entries.isEmpty()) {
            // Nothing to list: the heading says so, without empty boxes under it.
            list->hide();
            text->hide();
            restore->hide();
            // On one line where it fits the width the list would have had.
            // A character more than the text: a label's breaking rounds its width down.
            const QFontMetrics metrics = label->fontMetrics();
            // The constructor sets a width of 480, so the cap is 440: a heading of 300 pixels with
            // 7-pixel characters gets 307 and stays on one line, while one of 600 gets 440 and
            // wraps.
            label->setMinimumWidth(
                std::min(metrics.horizontalAdvance(label->text()) + metrics.averageCharWidth(),
                         dialog.width() - 40));
            // Comes after the hiding, since hidden widgets take no room in the layout and the
            // dialog can shrink to the heading and its button.
            dialog.adjustSize();
            close->setFocus();
        } else {
            list->setCurrentRow(0);
            list->setFocus();
        }
        // The row is read after the dialog has closed, while its widgets still exist. Closing by «
        // Fermer », Escape or the window frame gives -1.
        return dialog.exec() == QDialog::Accepted ? list->currentRow() : -1;
    }
};

} // namespace

std::optional<QString> chooseVersion(QWidget *parent,
                                     const QString &what,
                                     const QList<history::Version> &versions,
                                     bool editable)
{
    ListDialog dialog(parent,
                      versions.isEmpty()
                          ? QStringLiteral("Aucune version précédente n'est gardée %1.").arg(what)
                          : QStringLiteral("Versions précédentes %1, la plus récente en haut :")
                                .arg(what),
                      QStringLiteral("Versions"));
    // Filled in the same loop, one of each per version, because the dialog pairs them by row.
    QStringList entries, texts;
    for (const history::Version &version : versions) {
        entries << QStringLiteral("%1 — %2").arg(dateOf(version.at),
                                                 history::originText(version.origin));
        texts << version.text;
    }
    const int chosen = dialog.run(entries, texts, editable);
    if (chosen < 0)
        return std::nullopt;
    return versions.at(chosen).text;
}

std::optional<history::DeletedRecord> chooseDeleted(QWidget *parent,
                                                    history::Kind kind,
                                                    const QList<history::DeletedRecord> &records)
{
    // Selects the feminine wording for persons and the masculine for memos, in the heading and in
    // each entry.
    const bool person = kind == history::Kind::Person;
    QString heading;
    if (records.isEmpty())
        heading = person ? QStringLiteral("Aucune personne supprimée n'est gardée.")
                         : QStringLiteral("Aucun mémo supprimé n'est gardé.");
    else
        heading = person ? QStringLiteral("Personnes supprimées, la dernière en haut ; « Rétablir "
                                          "» la remet dans le répertoire, avec tous ses champs :")
                         : QStringLiteral("Mémos supprimés, le dernier en haut ; « Rétablir » le "
                                          "remet dans le carnet :");
    ListDialog dialog(parent,
                      heading,
                      person ? QStringLiteral("Personnes supprimées")
                             : QStringLiteral("Mémos supprimés"));
    // Pairs with a record's values by position: field i describes value i. A record with fewer
    // values shows the remaining fields empty.
    const QStringList fields = history::fieldsOf(kind);
    QStringList entries, texts;
    for (const history::DeletedRecord &record : records) {
        // The three arguments are filled in a single pass, so a label that contains "%2" is shown
        // as it is.
        entries << QStringLiteral("%1 — supprimé%2 le %3")
                       .arg(record.label(),
                            person ? QStringLiteral("e") : QString(),
                            dateOf(record.deletedAt));
        QStringList lines;
        for (qsizetype i = 0; i < fields.size(); ++i) {
            QString word = history::fieldText(fields.at(i));
            // Changes the first letter in place, which needs a non-empty word for each field.
            word[0] = word[0].toUpper();
            lines << QStringLiteral("%1 : %2").arg(word, record.values.value(i));
        }
        texts << lines.join(u'\n');
    }
    // No text box limits this choice, so « Rétablir » depends only on there being a record.
    const int chosen = dialog.run(entries, texts, true);
    if (chosen < 0)
        return std::nullopt;
    return records.at(chosen);
}

} // namespace morvane::window
