#pragma once

class QComboBox;
class QLineEdit;
class QPushButton;

// What the controls of the platform the form was drawn for do, where Qt's own do otherwise.
namespace morvane::window::habits {

// A text set by a record or a handler is shown from its start, not its end: a long name
// shows its first words. The user's own typing moves the caret as ever.
void showTextFromStart(QLineEdit *box);

// Enter presses the button that has the focus, as Space does.
void pressOnEnter(QPushButton *button);

// The mouse wheel over the combo box picks nothing unless the box has the focus, and the wheel
// does not give it the focus; with the focus, each notch steps to the next or previous entry
// as an arrow key does, and each step is a pick.
void wheelOnlyWithFocus(QComboBox *combo);

} // namespace morvane::window::habits
