#include "window/boundtextbox.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

#include <limits>

namespace morvane::window {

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
    if (this->text() == text)
        return;
    m_showing = true;
    if (m_plain) {
        m_plain->setPlainText(text);
        // A record shown starts at its text's top: the scroll the last text was left at would
        // otherwise stay, and a box one line high would show none of a one-line text.
        m_plain->verticalScrollBar()->setValue(0);
        m_plain->horizontalScrollBar()->setValue(0);
    } else {
        m_line->setText(text);
    }
    m_showing = false;
}

void BoundTextBox::updateText(const QString &text)
{
    const QString before = this->text();
    if (before == text)
        return;
    // Only the part that differs is replaced, so that a caret before it stays put and one after
    // it keeps its place from the end, as when someone else edits the same page.
    qsizetype prefix = 0;
    const qsizetype shorter = std::min(before.size(), text.size());
    while (prefix < shorter && before.at(prefix) == text.at(prefix))
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < shorter - prefix
           && before.at(before.size() - 1 - suffix) == text.at(text.size() - 1 - suffix))
        ++suffix;
    const QString middle = text.mid(prefix, text.size() - prefix - suffix);
    const auto placed = [&](qsizetype caret) {
        if (caret >= before.size() - suffix)
            return text.size() - (before.size() - caret);
        return caret > prefix ? prefix + middle.size() : caret;
    };
    m_showing = true;
    if (m_plain) {
        const int vertical = m_plain->verticalScrollBar()->value();
        const int horizontal = m_plain->horizontalScrollBar()->value();
        const qsizetype caret = m_plain->textCursor().position();
        QTextCursor replace(m_plain->document());
        replace.setPosition(int(prefix));
        replace.setPosition(int(before.size() - suffix), QTextCursor::KeepAnchor);
        replace.insertText(middle);
        QTextCursor moved = m_plain->textCursor();
        moved.setPosition(int(placed(caret)));
        m_plain->setTextCursor(moved);
        m_plain->verticalScrollBar()->setValue(vertical);
        m_plain->horizontalScrollBar()->setValue(horizontal);
    } else {
        const qsizetype caret = m_line->cursorPosition();
        m_line->setText(text);
        m_line->setCursorPosition(int(placed(caret)));
    }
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

} // namespace morvane::window
