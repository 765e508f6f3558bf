#pragma once

#include "data/datasource.h"

#include <QObject>

class QLineEdit;
class QPlainTextEdit;
class QWidget;

namespace morvane::window {

// Ties a text box of the window to its data source: it shows the source's field and reports
// every change of its text, the user's or a handler's, as a pending change. Changes the source
// makes by showing a record are not reported.
class BoundTextBox final : public QObject, public data::BoundControl
{
public:
    BoundTextBox(QPlainTextEdit *box, data::DataSource *source);
    BoundTextBox(QLineEdit *box, data::DataSource *source);

    QString text() const override;
    void showText(const QString &text) override;
    void updateText(const QString &text) override;
    void setEditable(bool editable, const QString &why) override;

private:
    void edited();

    QPlainTextEdit *m_plain = nullptr;
    QLineEdit *m_line = nullptr;
    data::DataSource *m_source;
    bool m_showing = false;
};

} // namespace morvane::window
