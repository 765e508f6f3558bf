/*
 * Carries text both ways between one edit box and its data source: showText() writes the source's
 * text into the box, and the box's textChanged signal reports through edited(), which m_showing
 * silences during that write.
 */
#include "window/boundtextbox.h"

#include <QLineEdit>
#include <QPlainTextEdit>

#include <limits>

namespace morvane {

BoundTextBox::BoundTextBox(QPlainTextEdit *box, data::DataSource *source)
    : QObject(box)
    , m_plain(box)
    , m_source(source)
{
    connect(box, &QPlainTextEdit::textChanged, this, &BoundTextBox::edited);
}

BoundTextBox::BoundTextBox(QLineEdit *box, data::DataSource *source)
    : QObject(box)
    , m_line(box)
    , m_source(source)
{
    // A field's text is never cut to the box's default 32,767 characters: what the box does not
    // hold, a change would lose.
    box->setMaxLength(std::numeric_limits<int>::max());
    connect(box, &QLineEdit::textChanged, this, &BoundTextBox::edited);
}

QString BoundTextBox::text() const
{
    // Each constructor sets just one of the two pointers; the other stays null.
    return m_plain ? m_plain->toPlainText() : m_line->text();
}

void BoundTextBox::showText(const QString &text)
{
    // Setting an equal text again would lose the caret position and the undo history.
    if (this->text() == text)
        return;
    // Both setters emit textChanged before they return, so the flag covers exactly this write.
    m_showing = true;
    if (m_plain)
        m_plain->setPlainText(text);
    else
        m_line->setText(text);
    m_showing = false;
}

void BoundTextBox::setEditable(bool editable, const QString &why)
{
    QWidget *box = m_plain ? static_cast<QWidget *>(m_plain) : static_cast<QWidget *>(m_line);
    if (m_plain)
        m_plain->setReadOnly(!editable);
    else
        m_line->setReadOnly(!editable);
    box->setToolTip(why);
}

void BoundTextBox::edited()
{
    if (!m_showing)
        m_source->controlEdited(this);
}

} // namespace morvane
