#include "window/windowutilities.h"

#include "window/form.h"

#include <QRegularExpression>
#include <QWidget>
#include <QWindow>

namespace morvane {

QString clockText(const QTime &time, const QLocale &locale)
{
    // The long format is the one with seconds; its zone ("t") is dropped with its blanks.
    QString format = locale.timeFormat(QLocale::LongFormat);
    static const QRegularExpression zone(QStringLiteral("\\s*t+\\s*"));
    format.replace(zone, QStringLiteral(" "));
    return locale.toString(time, format.trimmed());
}

void setKeepAbove(QWidget *window, bool above)
{
    // On the QWindow, not the QWidget: the widget's flag would re-create the native window.
    if (QWindow *handle = window->windowHandle())
        handle->setFlag(Qt::WindowStaysOnTopHint, above);
}

void setOuterWidth(QWidget *window, int twips)
{
    if (window->isMinimized() || window->isMaximized() || window->isFullScreen())
        return;
    const int frame = window->frameGeometry().width() - window->width();
    window->resize(form::pixels(twips) - frame, window->height());
}

} // namespace morvane
