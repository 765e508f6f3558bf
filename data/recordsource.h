#pragma once

#include <QString>

#include <optional>

namespace morvane::data {

// What a record set reads: a table, and the field that orders it (none: the table's own
// order). Taken from a data source's record source setting, which is either a bare table name
// ("Tableau_Mémo") or "select * from <table> [order by <field>]".
struct RecordSource
{
    QString table;
    QString orderField;
};

// Returns nullopt for a record source of any other form.
std::optional<RecordSource> parseRecordSource(const QString &text);

// The key by which a record set orders text: case and accents set aside, so that "dupont",
// "Dupont", "Émile", "Eric" and "Zoé" come in the order a French reader expects. Equal keys keep
// the table's order.
QString textOrderKey(const QString &text);

} // namespace morvane::data
