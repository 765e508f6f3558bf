/*
 * Creates a database file in a folder, with sample records if asked. createDatabase() reserves the
 * target through NewFile, then writes the tables, the empty memo pad and any samples to the
 * temporary path in one SQLite transaction. file.commit() comes last, once the connection is gone.
 * Errors travel as text: each step fills the same string, and an empty return value means success.
 */
#include "newfile/newdatabase.h"

#include "calendar/weekcalendar.h"
#include "data/schema.h"
#include "newfile/messages.h"
#include "newfile/newfile.h"
#include "newfile/sqlitefile.h"

#include <QList>
#include <QVariant>

namespace morvane::newfile {

namespace {

struct SampleMemo
{
    int week;
    const char *text;
};

// Weeks spread over the year, texts with line breaks, accents and an apostrophe.
constexpr SampleMemo sampleMemos[] = {
    {1, "Bonne année !\nEnvoyer les vœux à la famille"},
    {7, "Réviser la chaudière\nAppeler M. Lefèvre avant jeudi"},
    {23, "Fête de l'école : préparer les crêpes"},
    {33, "Vacances à Noirmoutier\nArroser les géraniums : Zoé"},
    {50, "Cadeaux de Noël\n- livres\n- écharpe"},
};

// The columns follow the INSERT in storeSample(): Nom_pers, Tph, E_mail, Fax, Portable. A nullptr
// is stored as Null.
constexpr const char *samplePersons[][5] = {
    {"d'Artagnan Charles",
     "05 62 00 11 22",
     "charles.dartagnan@example.org",
     nullptr,
     "06 11 22 33 44"},
    {"Bérard Anaïs", "01 45 67 89 00", "anais.berard@example.org", "01 45 67 89 01", nullptr},
    {"Lefèvre Jérôme", "03 88 12 34 56", nullptr, nullptr, "07 98 76 54 32"},
    {"Ôzdemir Çağla", nullptr, "cagla@example.org", nullptr, nullptr},
    {"Dupré Noël", "04 72 10 20 30", nullptr, "04 72 10 20 31", nullptr},
};

// One text for each of the four placeholders of the UPDATE in storeSample(), in the same order.
constexpr const char *sampleMemoPad[] = {
    "À faire :\n- pain\n- journal",
    "Idées\nLire « L'Écume des jours »",
    "Code du portail : 1234",
    "Numéros utiles\nPharmacie : 01 23 45 67 89",
};

// An invalid QVariant binds as Null, so a missing detail is not stored as an empty text.
QVariant optionalText(const char *text)
{
    return text ? QVariant(QString::fromUtf8(text)) : QVariant();
}

// Runs inside the caller's transaction and stops at the first refusal. The memo pad's row must
// already exist, since the pad is filled by an UPDATE, which adds no row. Both counts are set only
// on success.
bool storeSample(
    const SqliteConnection &connection, QDate today, int *memos, int *persons, QString *error)
{
    QVariantList memoPad;
    for (const char *text : sampleMemoPad)
        memoPad << QString::fromUtf8(text);
    if (!connection.exec(QStringLiteral(R"(UPDATE "Tableau_Mémo" SET "mémo1" = ?, "Mémo2" = ?,
                                               "Mémo3" = ?, "Mémo4" = ?)"),
                         error,
                         memoPad))
        return false;

    // The current week gets a memo of its own, so a sample for that same week is dropped and no
    // week is inserted twice. In week 23 the sample for 23 gives way and five memos are stored; in
    // week 10 all five samples stay and there are six.
    const int currentWeek = calendar::weekNumber(today);
    QList<std::pair<int, QString>> weekly;
    for (const SampleMemo &memo : sampleMemos) {
        if (memo.week != currentWeek)
            weekly.append({memo.week, QString::fromUtf8(memo.text)});
    }
    weekly.append(
        {currentWeek,
         QStringLiteral("Cette semaine (semaine %1) :\nessayer Morvane").arg(currentWeek)});
    for (const auto &[week, text] : std::as_const(weekly)) {
        if (!connection.exec(QStringLiteral(
                                 R"(INSERT INTO "mémo" ("Semaine", "Commentaire") VALUES (?, ?))"),
                             error,
                             {week, text}))
            return false;
    }
    for (const auto &person : samplePersons) {
        QVariantList values;
        for (const char *field : person)
            values << optionalText(field);
        if (!connection.exec(QStringLiteral(R"(INSERT INTO "personne"
                ("Nom_pers", "Tph", "E_mail", "Fax", "Portable") VALUES (?, ?, ?, ?, ?))"),
                             error,
                             values))
            return false;
    }
    *memos = int(weekly.size());
    *persons = int(std::size(samplePersons));
    return true;
}

} // namespace

// `made` may be null, and is filled only once the file is in place.
QString createDatabase(const QString &dir, const NewDatabaseOptions &options, NewDatabase *made)
{
    const QString target = databasePath(dir);
    QString error;
    NewFile file(target);
    if (!file.reserveIfFree(&error, dir))
        return error;
    int memos = 0;
    int persons = 0;
    {
        // This scope destroys the connection before file.commit(), so SQLite no longer works on
        // the temporary file by then.
        SqliteConnection connection;
        bool written = connection.open(file.temporaryPath(),
                                       SqliteConnection::Mode::ReadWrite,
                                       &error)
                       && connection.exec(QStringLiteral("BEGIN"), &error);
        // After a failure the remaining statements are skipped, which keeps the first error's
        // text.
        for (const char *statement : data::schema::createStatements) {
            if (written)
                written = connection.exec(QString::fromUtf8(statement), &error);
        }
        // Must follow the creation of the tables and come before storeSample(), which updates this
        // row.
        if (written)
            written = connection.exec(QString::fromUtf8(data::schema::insertEmptyMemoPad), &error);
        if (written && options.sample)
            written = storeSample(connection, options.today, &memos, &persons, &error);
        if (written)
            written = connection.exec(QStringLiteral("COMMIT"), &error);
        // Leaves before file.commit(), with the SQLite transaction uncommitted.
        if (!written)
            return QStringLiteral("SQLite a refusé l'écriture : ") + error;
    }
    if (!file.commit(&error))
        return error;
    if (made)
        *made = {target, memos, persons};
    return {};
}

} // namespace morvane::newfile
