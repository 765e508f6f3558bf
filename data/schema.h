#pragma once

// The three tables of Morvane.mdb as the program and morvane-db create them. The window never
// creates or alters a table: it only checks that these tables and the fields it binds exist,
// matching names without regard to case.

namespace morvane::data::schema {

inline constexpr char memoPadTable[] = "Tableau_Mémo";
inline constexpr char weeklyTable[] = "mémo";
inline constexpr char personTable[] = "personne";

// "N°" and "Numéro" are the autonumber keys that files brought over from Access carry; in
// SQLite they are aliases of the rowid.
inline constexpr char createMemoPad[] = R"(CREATE TABLE "Tableau_Mémo" (
    "N°" INTEGER PRIMARY KEY,
    "mémo1" TEXT,
    "Mémo2" TEXT,
    "Mémo3" TEXT,
    "Mémo4" TEXT))";

inline constexpr char createWeekly[] = R"(CREATE TABLE "mémo" (
    "Numéro" INTEGER PRIMARY KEY,
    "Semaine" INTEGER,
    "Commentaire" TEXT))";

inline constexpr char createPerson[] = R"(CREATE TABLE "personne" (
    "Nom_pers" TEXT,
    "Tph" TEXT,
    "E_mail" TEXT,
    "Fax" TEXT,
    "Portable" TEXT))";

// Searches by week go to the database; the index keeps them quick on a large book.
inline constexpr char createWeeklyIndex[] = R"(CREATE INDEX "mémo_Semaine" ON "mémo" ("Semaine"))";
inline constexpr char createPersonIndex[]
    = R"(CREATE INDEX "personne_Nom_pers" ON "personne" ("Nom_pers"))";

inline constexpr const char *createStatements[] = {
    createMemoPad,
    createWeekly,
    createPerson,
    createWeeklyIndex,
    createPersonIndex,
};

// The memo pad shows and edits one record, which must exist before the window opens.
inline constexpr char insertEmptyMemoPad[] = R"(INSERT INTO "Tableau_Mémo" DEFAULT VALUES)";

// What each table must hold for the window to open the file (other fields may exist).
struct RequiredTable
{
    const char *name;
    const char *fields[5];
};

inline constexpr RequiredTable requiredTables[] = {
    {memoPadTable, {"mémo1", "Mémo2", "Mémo3", "Mémo4", nullptr}},
    {weeklyTable, {"Semaine", "Commentaire", nullptr, nullptr, nullptr}},
    {personTable, {"Nom_pers", "Tph", "E_mail", "Fax", "Portable"}},
};

// A person's fields, in the order every part of the program carries a person: name,
// telephone, e-mail, fax, mobile.
inline constexpr const auto &personFields = requiredTables[2].fields;
static_assert(requiredTables[2].name == personTable);

} // namespace morvane::data::schema
