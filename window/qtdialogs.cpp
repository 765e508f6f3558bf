/*
 * Shows questions as dialogs built on the stack and run with exec(), which keeps the event loop
 * turning until an answer is read from the clicked button or the dialog's result. notify()
 * differs: its box lives on the heap, is shown without blocking and is remembered in m_notice so
 * that a later notify() or withdraw() can close it. Message texts pass through word(), and fonts
 * through readable(), before a box appears. Where an answer can lose text, the default button is
 * the one that keeps it.
 */
#include "window/qtdialogs.h"

#include "window/form.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

namespace morvane::window {

namespace {

const QString title = QStringLiteral("Morvane");

// Dialogs keep the desktop's font, but never in a monospaced face.
template<typename Dialog>
Dialog &readable(Dialog &dialog)
{
    dialog.setFont(form::dialogFont(QApplication::font()));
    return dialog;
}

// A message box of the program's, with its text.
void word(QMessageBox &box, const QString &text)
{
    // Set before the text, so that angle brackets or ampersands in a path or an error message
    // appear as they are and are not taken for markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(boxText(text));
}

} // namespace

// Only ordinary spaces next to a guillemet change: in "« Semaine 12 »" the two inner edges become
// no-break spaces and the space before 12 stays. Converting a text twice gives the same result as
// once.
QString boxText(const QString &text)
{
    QString shown = text;
    shown.replace(QStringLiteral("morvane-db"), QStringLiteral("morvane\u2011db"));
    // A guillemet left alone at a line's end or start no longer shows what it quotes.
    shown.replace(QStringLiteral("« "), QStringLiteral("«\u00a0"));
    shown.replace(QStringLiteral(" »"), QStringLiteral("\u00a0»"));
    return shown;
}

bool installQtFrench()
{
    // The translator belongs to the application object and dies with it; the QPointer then turns
    // null, so a later call loads it again and does not rely on a dangling pointer.
    static QPointer<QTranslator> installed;
    if (installed)
        return true;
    auto *translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_fr"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))
        || !QCoreApplication::installTranslator(translator)) {
        // `installed` stays null after a failure, so the next dialog tries again.
        delete translator;
        return false;
    }
    installed = translator;
    return true;
}

void QtDialogs::message(const QString &text)
{
    installQtFrench();
    QMessageBox box(QMessageBox::NoIcon, title, {}, QMessageBox::Ok, QApplication::activeWindow());
    word(box, text);
    readable(box).exec();
}

QString QtDialogs::input(const QString &prompt)
{
    installQtFrench();
    QInputDialog dialog(QApplication::activeWindow());
    dialog.setWindowTitle(title);
    dialog.setLabelText(prompt);
    dialog.setInputMode(QInputDialog::TextInput);
    // An accepted but empty box also gives an empty string, so isEmpty() does not tell it from a
    // refusal.
    return readable(dialog).exec() == QDialog::Accepted ? dialog.textValue() : QString();
}

bool QtDialogs::offerNewFile(const QString &text)
{
    installQtFrench();
    QMessageBox box(QMessageBox::NoIcon,
                    title,
                    {},
                    QMessageBox::NoButton,
                    QApplication::activeWindow());
    word(box, text);
    QPushButton *ok = box.addButton(QMessageBox::Ok);
    QPushButton *create = box.addButton(QStringLiteral("Créer un fichier vide"),
                                        QMessageBox::ActionRole);
    // Enter and Escape both lead to OK, so the new file is created only when its own button is
    // chosen.
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    readable(box).exec();
    return box.clickedButton() == create;
}

void QtDialogs::notify(const QString &text)
{
    installQtFrench();
    // The pointer is null when the user has already closed the last notice, as the box deletes
    // itself on closing. Closing the old one first keeps a single notice on screen.
    if (m_notice)
        m_notice->close();
    // Over the program's window, which it must not keep from ending.
    QWidget *window = nullptr;
    // The active window could be a passing dialog, which would take the notice away with it, so
    // the main window is found by its object name. Without a match the notice has no parent.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String("Morvane"))
            window = widget;
    }
    m_notice = new QMessageBox(QMessageBox::Information, title, {}, QMessageBox::Ok, window);
    word(*m_notice, text);
    readable(*m_notice);
    // Closing destroys the box and thereby clears m_notice; no other code has to delete it.
    m_notice->setAttribute(Qt::WA_DeleteOnClose);
    // The keys the user is typing stay in the box they type into.
    m_notice->setAttribute(Qt::WA_ShowWithoutActivating);
    m_notice->setModal(false);
    m_notice->setWindowModality(Qt::NonModal);
    m_notice->show();
}

void QtDialogs::withdraw(const QString &text)
{
    // The box holds the converted text, so the argument is converted before the comparison. A
    // newer notice with other words is left open.
    if (m_notice && m_notice->text() == boxText(text))
        m_notice->close();
}

bool QtDialogs::retryOrClose(const QString &text)
{
    installQtFrench();
    QMessageBox box(QMessageBox::Warning,
                    title,
                    {},
                    QMessageBox::NoButton,
                    QApplication::activeWindow());
    word(box, text);
    QPushButton *retry = box.addButton(QStringLiteral("Réessayer"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Fermer sans enregistrer"), QMessageBox::DestructiveRole);
    box.setDefaultButton(retry);
    readable(box).exec();
    // Any ending other than a click on this button counts as closing without storing.
    return box.clickedButton() == retry;
}

view::Dialogs::RecoveryChoice QtDialogs::recoveryFailed(const QString &text)
{
    installQtFrench();
    QMessageBox box(QMessageBox::Critical,
                    title,
                    {},
                    QMessageBox::NoButton,
                    QApplication::activeWindow());
    word(box, text);
    QPushButton *retry = box.addButton(QStringLiteral("Réessayer"), QMessageBox::AcceptRole);
    QPushButton *elsewhere = box.addButton(QStringLiteral("Enregistrer ailleurs…"),
                                           QMessageBox::ActionRole);
    QPushButton *lose = box.addButton(QStringLiteral("Fermer et perdre le texte"),
                                      QMessageBox::DestructiveRole);
    box.setDefaultButton(retry);
    // Escape, or the box closed by the program's end, loses nothing: the question comes again.
    box.setEscapeButton(retry);
    readable(box).exec();
    if (box.clickedButton() == elsewhere)
        return RecoveryChoice::Elsewhere;
    if (box.clickedButton() == lose)
        return RecoveryChoice::Lose;
    // Reached without a click on the other two buttons as well, so the text is given up only by an
    // explicit choice.
    return RecoveryChoice::Retry;
}

QString QtDialogs::saveFileName(const QString &suggested)
{
    installQtFrench();
    QFileDialog dialog(QApplication::activeWindow(),
                       QStringLiteral("Garder les modifications dans un fichier"));
    // In save mode the dialog asks before an existing file is accepted. RecoveryFile counts on
    // that consent, since it replaces a chosen file whole.
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(QStringLiteral("Textes (*.txt)"));
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    dialog.selectFile(suggested);
    if (readable(dialog).exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

bool QtDialogs::confirmLoss(const QString &text)
{
    installQtFrench();
    QMessageBox box(QMessageBox::Warning,
                    title,
                    {},
                    QMessageBox::NoButton,
                    QApplication::activeWindow());
    word(box, text);
    QPushButton *lose = box.addButton(QStringLiteral("Perdre le texte"),
                                      QMessageBox::DestructiveRole);
    QPushButton *back = box.addButton(QMessageBox::Cancel);
    // Only a deliberate click loses the texts: Enter and Escape go back.
    box.setDefaultButton(back);
    box.setEscapeButton(back);
    readable(box).exec();
    return box.clickedButton() == lose;
}

void dismissDialog(QWidget *dialog)
{
    // reject() makes a running exec() return Rejected, so input() and saveFileName() then give
    // their empty strings.
    if (auto *modal = qobject_cast<QDialog *>(dialog))
        modal->reject();
    else
        dialog->close();
}

} // namespace morvane::window
