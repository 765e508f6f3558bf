#pragma once

#include <QString>
#include <QTextStream>

namespace morvane::tools {

// `morvane-db export --vcard FILE [DIR]`: every person of DIR/Morvane.mdb as a vCard 4.0, in
// the table's order. `-` as FILE writes to `out`. An existing FILE is never replaced.
int exportVCard(const QString &file, const QString &dir, QTextStream &out, QTextStream &err);

// `morvane-db export --json FILE [DIR]`: the whole of DIR/Morvane.mdb as one UTF-8 JSON
// document, an object whose members "Tableau_Mémo", "mémo" and "personne" are arrays of
// records in the table's order; each record holds every field by the file's own name, Null as
// null, whole numbers and floating numbers as numbers, texts as strings, binary data as base64
// strings.
int exportJson(const QString &file, const QString &dir, QTextStream &out, QTextStream &err);

} // namespace morvane::tools
