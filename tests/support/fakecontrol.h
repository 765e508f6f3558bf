#pragma once

#include "data/datasource.h"

#include <functional>

// A bound text box without a widget: what the user types reaches the data source as the
// window's adapter reports it. A box may hold a text otherwise than it was given, as a box of
// several lines holds CR LF as LF: `holds` says how.
namespace morvane::test {

class FakeControl : public data::BoundControl
{
public:
    using Holding = std::function<QString(const QString &)>;

    explicit FakeControl(data::DataSource *source, Holding holds = {})
        : m_source(source)
        , m_holds(std::move(holds))
    {}

    QString text() const override { return m_text; }
    void showText(const QString &text) override { m_text = m_holds ? m_holds(text) : text; }
    void setEditable(bool editable, const QString &why) override
    {
        m_editable = editable;
        m_why = why;
    }
    bool isEditable() const { return m_editable; }
    QString whyNotEditable() const { return m_why; }

    void type(const QString &text)
    {
        m_text = text;
        m_source->controlEdited(this);
    }

private:
    data::DataSource *m_source;
    Holding m_holds;
    QString m_text;
    bool m_editable = true;
    QString m_why;
};

} // namespace morvane::test
