/*
 * Turns the names of Morvane.mdb's tables and fields into the history's Kind values and field
 * lists, and its Kind, Origin and Problem values into the French texts shown to the user. Names
 * are looked up with data::matchIndex in lists built from data::schema, so the schema's spelling
 * is the one handed back. No function here touches the history file or changes any shared state.
 */
#include "history/history.h"

#include "data/schema.h"
#include "data/sqlite.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

// What the history knows its records and fields by, and its words for the user: the tables
// and fields of Morvane.mdb, the origins of the versions, the failures of the file.

namespace morvane::history {

std::optional<Kind> kindOfTable(const QString &table)
{
    // The positions in this list are the case numbers below: 0 is the pad, 1 the weekly memos, 2
    // the directory. Both must change together.
    const QStringList names{QString::fromUtf8(data::schema::memoPadTable),
                            QString::fromUtf8(data::schema::weeklyTable),
                            QString::fromUtf8(data::schema::personTable)};
    switch (data::matchIndex(names, table)) {
    case 0:
        return Kind::Pad;
    case 1:
        return Kind::Weekly;
    case 2:
        return Kind::Person;
    default:
        return std::nullopt;
    }
}

QStringList fieldsOf(Kind kind)
{
    // Kind counts from 1 and the array from 0, so Kind::Person, 3, reads requiredTables[2]. The
    // array has to list the tables in Kind's order.
    const data::schema::RequiredTable &table = data::schema::requiredTables[int(kind) - 1];
    QStringList fields;
    // A null entry is an unused slot; skipping it keeps the list to real names, so that its
    // indexes match those of the value lists.
    for (const char *field : table.fields)
        if (field)
            fields << QString::fromUtf8(field);
    return fields;
}

QString canonicalField(Kind kind, const QString &field)
{
    const QStringList fields = fieldsOf(kind);
    const qsizetype found = data::matchIndex(fields, field);
    return found < 0 ? QString() : fields.at(found);
}

QString fieldText(const QString &field)
{
    // The lookup is exact, case and accents included: "Mémo2" is found, while "MÉMO2" comes back
    // as it is. A name in any spelling goes through canonicalField() first.
    static const QHash<QString, QString> words{
        {QStringLiteral("mémo1"), QStringLiteral("Mémo 1")},
        {QStringLiteral("Mémo2"), QStringLiteral("Mémo 2")},
        {QStringLiteral("Mémo3"), QStringLiteral("Mémo 3")},
        {QStringLiteral("Mémo4"), QStringLiteral("Mémo 4")},
        {QStringLiteral("Semaine"), QStringLiteral("numéro de semaine")},
        {QStringLiteral("Commentaire"), QStringLiteral("mémo")},
        {QStringLiteral("Nom_pers"), QStringLiteral("nom")},
        {QStringLiteral("Tph"), QStringLiteral("téléphone")},
        {QStringLiteral("E_mail"), QStringLiteral("e-mail")},
        {QStringLiteral("Fax"), QStringLiteral("fax")},
        {QStringLiteral("Portable"), QStringLiteral("portable")},
    };
    return words.value(field, field);
}

QString originText(Origin origin)
{
    switch (origin) {
    case Origin::Typed:
        return QStringLiteral("tapé ici");
    case Origin::Server:
        return QStringLiteral("du serveur");
    case Origin::Import:
        return QStringLiteral("importé");
    case Origin::Deleted:
        return QStringLiteral("avant une suppression");
    case Origin::Earlier:
        return QStringLiteral("avant une modification");
    case Origin::Restored:
        return QStringLiteral("rétabli");
    }
    // Reached only by a number cast to Origin that matches no enumerator.
    return {};
}

QString DeletedRecord::label() const
{
    // value(0) is an empty string on an empty list, so a record with no text kept still gets a
    // label.
    if (kind == Kind::Weekly)
        return QStringLiteral("Semaine %1").arg(values.value(0));
    if (kind == Kind::Pad)
        return QStringLiteral("Bloc-notes");
    return values.value(0).isEmpty() ? QStringLiteral("(sans nom)") : values.value(0);
}

QString describe(const Problem &problem)
{
    // Step::None gives an empty text, which must stay empty, or the second sentence would announce
    // a failure that never took place.
    const QString failure = describeFailure(problem);
    return failure.isEmpty() ? failure
                             : failure
                                   + QStringLiteral(". Les textes sont enregistrés, mais sans "
                                                    "leurs versions précédentes.");
}

QString describeFailure(const Problem &problem)
{
    const QString file = QDir::toNativeSeparators(problem.path);
    QString what;
    switch (problem.step) {
    case Problem::Step::None:
        return {};
    case Problem::Step::Folder:
        what = QStringLiteral("Le dossier de l'historique « %1 » ne peut être créé")
                   .arg(QDir::toNativeSeparators(QFileInfo(problem.path).path()));
        break;
    case Problem::Step::Open:
        // Both arguments go in through one arg() call, so a "%2" inside the path is not taken for
        // a placeholder.
        what = QStringLiteral("L'historique « %1 » ne peut être ouvert : %2")
                   .arg(file, data::fileFailureCause(problem.failure, problem.code));
        break;
    case Problem::Step::Write:
        what = QStringLiteral("L'historique « %1 » ne peut être écrit : %2")
                   .arg(file, data::fileFailureCause(problem.failure, problem.code));
        break;
    }
    return what;
}

} // namespace morvane::history
