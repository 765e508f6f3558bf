#pragma once

#include "data/datasource.h"

// A bound text box without a widget: what the user types reaches the data source as the
// window's adapter reports it.
namespace morvane::test {

class FakeControl : public data::BoundControl
{
public:
    explicit FakeControl(data::DataSource *source)
        : m_source(source)
    {}

    QString text() const override { return m_text; }
    void showText(const QString &text) override { m_text = text; }

    void type(const QString &text)
    {
        m_text = text;
        m_source->controlEdited(this);
    }

private:
    data::DataSource *m_source;
    QString m_text;
};

} // namespace morvane::test
