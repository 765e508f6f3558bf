/*
 * Adds behaviour to single controls from outside, without subclassing them. The line edit is
 * handled through a signal connection, the button and the combo box through event filters that
 * consume the events they act on. Each filter is a child of the control it watches and is
 * installed on that control alone, which settles its lifetime and makes the static_cast of the
 * watched object valid.
 */
#include "window/platformhabits.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QWheelEvent>

#include <cstdlib>

namespace morvane::window::habits {

namespace {

class EnterPresses final : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        // Enter on the keypad carries KeypadModifier, so that one is masked out; with Ctrl, Shift
        // or Alt held the key goes on to the button untouched.
        if (!enter || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        // Held down, the key clicks once, as Space does.
        if (!key->isAutoRepeat())
            static_cast<QPushButton *>(watched)->click();
        return true;
    }
};

class WheelSteps final : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Wheel)
            return false;
        auto *combo = static_cast<QComboBox *>(watched);
        auto *wheel = static_cast<QWheelEvent *>(event);
        wheel->accept();
        if (!combo->hasFocus()) {
            // A partial turn left from before is dropped, so that it cannot complete a step once
            // the focus is back.
            m_delta = 0;
            return true;
        }
        // One step a notch, however finely the wheel or the touchpad reports its turns.
        constexpr int notch = QWheelEvent::DefaultDeltasPerStep;
        // Small turns add up over several events: with a notch of 120, four reports of 30 make one
        // step, while a single report of 300 makes two and leaves 60 for later.
        m_delta += wheel->angleDelta().y();
        while (std::abs(m_delta) >= notch) {
            const bool up = m_delta > 0;
            m_delta += up ? -notch : notch;
            const Qt::Key key = up ? Qt::Key_Up : Qt::Key_Down;
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QCoreApplication::sendEvent(combo, &press);
            QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
            QCoreApplication::sendEvent(combo, &release);
        }
        return true;
    }

private:
    int m_delta = 0;
};

} // namespace

void showTextFromStart(QLineEdit *box)
{
    // setText() leaves the box unmodified; the user's typing modifies it.
    QObject::connect(box, &QLineEdit::textChanged, box, [box] {
        if (!box->isModified())
            box->setCursorPosition(0);
    });
}

void pressOnEnter(QPushButton *button)
{
    button->installEventFilter(new EnterPresses(button));
}

void wheelOnlyWithFocus(QComboBox *combo)
{
    // StrongFocus takes Tab and clicks but not the wheel; under WheelFocus, turning the wheel
    // would itself give the box the focus that the filter tests for.
    combo->setFocusPolicy(Qt::StrongFocus);
    combo->installEventFilter(new WheelSteps(combo));
}

} // namespace morvane::window::habits
