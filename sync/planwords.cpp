/*
 * Turns the facts the planner records into French text, and makes the names and field values that
 * a conflict writes into the items. Refused warnings and conflict merges name their item through
 * the label overload, so it reads the same in both. Copy names are made and undone here as a pair,
 * so a change to the mark's form in one must be made in the other. Results depend on the arguments
 * alone, and calls need no order.
 */
#include "sync/planwords.h"

#include <QDir>
#include <QRegularExpression>
#include <QStringList>

namespace morvane::sync::plan {

QString wording(const Warning &warning)
{
    switch (warning.kind) {
    case Warning::Kind::Unreadable:
        // Both values go in through one arg() call, which fills the markers in a single pass: an
        // escape such as %20 in the address is not taken for a marker.
        return QStringLiteral("élément illisible sur le serveur, laissé de côté : %1 (%2)")
            .arg(warning.href, warning.error);
    case Warning::Kind::Refused:
        break;
    }
    const QString what = warning.action == Warning::Action::Delete
                             ? QStringLiteral("la suppression")
                         : warning.action == Warning::Action::Add
                             ? QStringLiteral("l'ajout")
                             : QStringLiteral("la modification");
    const QString where = warning.contacts ? QStringLiteral("le carnet d'adresses")
                                           : QStringLiteral("l'agenda");
    // These endings follow Planner::refused(): a refused deletion takes the server's item back,
    // while a refused PUT leaves the state such that the file's record still counts as new or
    // changed at the next pass.
    const QString then = warning.action == Warning::Action::Delete
                             ? QStringLiteral(
                                 "l'élément revient dans le fichier tel que le serveur "
                                 "le garde")
                             : QStringLiteral("le fichier garde le changement et la prochaine "
                                              "synchronisation le proposera de nouveau");
    return QStringLiteral("le serveur refuse %1 de %2 (403 : %3 n'accepte pas d'écriture de ce "
                          "compte) ; %4")
        .arg(what, wording(warning.label), where, then);
}

QString wording(const Label &label)
{
    switch (label.kind) {
    case Label::Kind::Person:
        return QStringLiteral("« %1 »").arg(label.value);
    case Label::Kind::Week:
        return QStringLiteral("« Semaine %1 »").arg(label.value);
    case Label::Kind::PadArea:
        return QStringLiteral("« Mémo %1 »").arg(label.value);
    case Label::Kind::DeletedInFile:
        break;
    }
    return QStringLiteral("supprimé dans le fichier");
}

QString wording(const Merge &merge)
{
    switch (merge.kind) {
    // Named by its item alone, at the end; the two kinds that make a collection read no item.
    case Merge::Kind::MemoMerged:
        break;
    case Merge::Kind::ConflictCopy:
        return QStringLiteral("%1 (la version du serveur devient %2)")
            .arg(wording(merge.item), wording(merge.copy));
    case Merge::Kind::AddressBookMade:
        return QStringLiteral("créer le carnet d'adresses « Morvane »");
    case Merge::Kind::CalendarMade:
        return QStringLiteral("créer l'agenda « Morvane »");
    }
    return wording(merge.item);
}

QString copyName(const QString &plain, int number)
{
    // Any number up to 1 gives the plain mark, so counted marks start at 2.
    return number <= 1 ? plain + QStringLiteral(" (conflit)")
                       : plain + QStringLiteral(" (conflit %1)").arg(number);
}

QString plainName(const QString &name)
{
    static const QRegularExpression mark(QStringLiteral(" \\(conflit(?: \\d+)?\\)$"));
    QString plain = name;
    // Marks can be stacked, and each turn takes off the last one: "Ana (conflit) (conflit 2)"
    // loses 12 characters, then 10, and leaves "Ana". A name without a mark comes back unchanged.
    while (true) {
        const QRegularExpressionMatch found = mark.match(plain);
        if (!found.hasMatch())
            return plain;
        plain.chop(found.capturedLength());
    }
}

QString copyStem(const QString &id)
{
    return QStringLiteral("conflit-") + id;
}

QString bothValues(const QString &fileValue, const QString &serverValue)
{
    return fileValue + QStringLiteral(" / ") + serverValue;
}

QString refusal(const Deletions &deletions, const QString &databasePath, const QString &copiesFolder)
{
    const QString file = QDir::toNativeSeparators(databasePath);
    // Holds one phrase for each side over its limit, joined by " et " when both are. At least one
    // side must be over, or the sentence names nothing; the engine asks only when tooMany() holds.
    QStringList what;
    if (deletions.tooManyInFile())
        what << QStringLiteral("de « %1 » %2 personnes sur %3 et %4 mémos sur %5")
                    .arg(file)
                    .arg(deletions.persons)
                    .arg(deletions.personsHeld)
                    .arg(deletions.memos)
                    .arg(deletions.memosHeld);
    if (deletions.tooManyOnServer())
        what << QStringLiteral("sur le serveur %1 personnes sur %2 et %3 mémos sur %4, que « %5 » "
                               "n'a plus")
                    .arg(deletions.serverPersons)
                    .arg(deletions.serverPersonsHeld)
                    .arg(deletions.serverMemos)
                    .arg(deletions.serverMemosHeld)
                    .arg(file);
    QString text = QStringLiteral("cette synchronisation supprimerait %1 : elle s'arrête sans "
                                  "rien changer, ni dans le fichier ni sur le serveur. ")
                       .arg(what.join(QStringLiteral(" et ")));
    // With the file's side alone over, no server copy is promised. Both sides over take the longer
    // text below.
    if (!deletions.tooManyOnServer())
        return text
               + QStringLiteral("Si ces suppressions ont bien été faites sur un autre appareil, "
                                "relancez avec --accept-deletions.");
    // The arg() binds to this literal before the +, so the paths already in the text are not
    // searched for markers.
    return text
           + QStringLiteral("Si ces suppressions ont bien été faites, relancez avec "
                            "--accept-deletions ; une copie de ce qui est supprimé sur le "
                            "serveur est alors gardée dans « %1 ».")
                 .arg(QDir::toNativeSeparators(copiesFolder));
}

} // namespace morvane::sync::plan
