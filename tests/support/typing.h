#pragma once

#include <QTest>
#include <QWidget>

// Types text into a widget key by key as the user would, accented letters included (QTest's
// keyClicks takes Latin-1 letters only), Enter for each line break.
namespace morvane::test {

inline void type(QWidget *widget, const QString &text)
{
    for (const QChar c : text) {
        if (c == QLatin1Char('\n')) {
            QTest::keyClick(widget, Qt::Key_Return);
            continue;
        }
        QTest::sendKeyEvent(QTest::Press, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

} // namespace morvane::test
