#include "tools/vcardimport.h"

#include "data/database.h"
#include "data/dataerror.h"
#include "data/schema.h"
#include "data/sqltext.h"
#include "history/keep.h"
#include "newfile/messages.h"
#include "newfile/sqlitefile.h"
#include "tools/exitstatus.h"
#include "tools/inputfile.h"
#include "tools/writebesidewindow.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>

#include <optional>
#include <variant>

namespace morvane::tools {

namespace {

// A 4.0 TEL may be a URI ("tel:+33-1-23"); the directory keeps the number as typed text.
QString telephoneText(const vcard::Property &property)
{
    QString number = property.text().simplified();
    if (number.startsWith(QLatin1String("tel:"), Qt::CaseInsensitive))
        number = number.mid(4).trimmed();
    return number;
}

// The first property the directory would take a field from whose BASE64 or B value does not
// decode: the card is refused rather than a field left empty without a word.
const vcard::Property *undecodableField(const vcard::Card &card)
{
    for (const vcard::Property &property : card.properties) {
        const bool used = property.name == u"FN" || property.name == u"N" || property.name == u"ORG"
                          || property.name == u"TEL" || property.name == u"EMAIL";
        if (used && !property.plainValue())
            return &property;
    }
    return nullptr;
}

QString normalisedNumber(const QString &number)
{
    QString digits;
    for (const QChar c : number) {
        // A plus sign counts before the first digit only.
        if (c.isDigit() || (c == QLatin1Char('+') && digits.isEmpty()))
            digits += c;
    }
    // A "number" without digits ("voir bureau") is compared as text.
    return digits.isEmpty() || digits == u"+" ? number.simplified().toCaseFolded() : digits;
}

QVariant orNull(const QString &text)
{
    // As the window stores an emptied box.
    return text.isEmpty() ? QVariant() : QVariant(text);
}

QString personCount(qsizetype count, const char *singular, const char *plural)
{
    return QStringLiteral("%1 %2").arg(count).arg(QString::fromUtf8(count > 1 ? plural : singular));
}

// The persons of a vCard text, read card by card as the import writes them: a card that gives
// no person is a fault, told in the text's order. The faults met before any card could be read
// are held: a text without a single readable card is told in one sentence instead.
class PersonSource
{
public:
    PersonSource(QIODevice *device, const QString &prefix, QTextStream &err)
        : m_reader(device)
        , m_prefix(prefix)
        , m_err(err)
    {}

    // The next person; false at the end of the text.
    bool next(ImportedPerson *person)
    {
        vcard::CardReader::Item item;
        while (m_reader.next(&item)) {
            if (auto *error = std::get_if<vcard::ParseError>(&item)) {
                fault(*error);
                continue;
            }
            const vcard::Card &card = std::get<vcard::Card>(item);
            if (m_cards++ == 0) {
                for (const vcard::ParseError &held : std::as_const(m_held))
                    tell(held);
                m_held.clear();
            }
            if (const vcard::Property *undecodable = undecodableField(card)) {
                vcard::ParseError refused;
                refused.index = card.index;
                refused.line = card.line;
                refused.name = card.displayName();
                refused.reasonLine = undecodable->line;
                refused.reason = QStringLiteral("la ligne %1 (%2) n'est pas en base64 comme son "
                                                "ENCODING le dit")
                                     .arg(undecodable->line)
                                     .arg(undecodable->name);
                fault(refused);
                continue;
            }
            *person = personFromCard(card);
            if (person->name.isEmpty()) {
                vcard::ParseError nameless;
                nameless.index = card.index;
                nameless.line = card.line;
                nameless.reasonLine = card.line;
                nameless.reason = QStringLiteral("ni FN, ni N, ni ORG : la personne n'aurait pas "
                                                 "de nom");
                fault(nameless);
                continue;
            }
            return true;
        }
        return false;
    }

    bool failed() const { return m_reader.failed(); }
    qsizetype faults() const { return m_faults; }
    // Whether the text held faults and not one card that could be read.
    bool nothingReadable() const { return m_cards == 0 && m_faults > 0; }
    const vcard::ParseError &firstFault() const { return m_held.constFirst(); }

private:
    void fault(const vcard::ParseError &error)
    {
        ++m_faults;
        if (m_cards == 0)
            m_held << error;
        else
            tell(error);
    }

    void tell(const vcard::ParseError &error)
    {
        m_err << m_prefix << error.describe()
              << (error.index > 0 ? QStringLiteral(" ; ignorée.") : QStringLiteral(" ; ignoré."))
              << Qt::endl;
    }

    vcard::CardReader m_reader;
    QString m_prefix;
    QTextStream &m_err;
    qsizetype m_cards = 0;
    qsizetype m_faults = 0;
    QList<vcard::ParseError> m_held;
};

// The persons an import adds are told to the history a batch at a time, so that an address
// book of any size is never held whole.
constexpr qsizetype historyBatch = 10000;

struct WriteCounts
{
    qsizetype added = 0;
    qsizetype duplicates = 0;
    QStringList leftOut; // of the persons added
};

QString reason(const QSqlError &error)
{
    return newfile::failureCause(error);
}

// Adds the persons of `persons` but those already in the file, in one transaction, as they are
// read. Returns false with *error saying in French why SQLite refused, or with an empty *error
// where the text could not be read to its end or held no readable card: the file then as it
// was.
bool addPersons(const QString &path, PersonSource &persons, WriteCounts *counts, QString *error)
{
    newfile::SqliteConnection connection;
    if (!connection.open(path, newfile::SqliteConnection::Mode::ReadWrite, error))
        return false;
    bool written = true;
    {
        const QSqlDatabase db = connection.database();
        QSqlQuery transaction(db);
        // Taken at once, so that the persons compared with are those the inserts go beside.
        if (!transaction.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
            *error = reason(transaction.lastError());
            return false;
        }
        const QString table = data::matchName(newfile::tableNames(db, error),
                                              QString::fromUtf8(data::schema::personTable));
        const QStringList fields = newfile::fieldNames(db, table, error);
        QStringList columns;
        for (const char *wanted : data::schema::personFields)
            columns << data::quoteIdentifier(data::matchName(fields, QString::fromUtf8(wanted)));

        // The persons present, by their duplicate key, in a table of the connection's own
        // temporary database, which SQLite keeps on disk: an address book of any size is
        // compared without being held.
        QSqlQuery seen(db);
        written = seen.exec(QStringLiteral("PRAGMA temp_store = FILE"))
                  && seen.exec(QStringLiteral("CREATE TEMP TABLE morvane_import_seen "
                                              "(key TEXT PRIMARY KEY) WITHOUT ROWID"))
                  && seen.prepare(QStringLiteral("INSERT OR IGNORE INTO temp.morvane_import_seen "
                                                 "(key) VALUES (?)"));
        if (!written)
            *error = reason(seen.lastError());
        // False where the key was there already; nullopt where SQLite refused.
        const auto firstSeen = [&seen](const QString &key) -> std::optional<bool> {
            seen.bindValue(0, key);
            if (!seen.exec())
                return std::nullopt;
            return seen.numRowsAffected() > 0;
        };

        // The identifiers are the file's own spelling of the program's names; every value is
        // bound.
        QSqlQuery existing(db);
        existing.setForwardOnly(true);
        written = written
                  && existing.exec(QStringLiteral("SELECT %1, %2, %3 FROM %4")
                                       .arg(columns.at(0),
                                            columns.at(1),
                                            columns.at(4),
                                            data::quoteIdentifier(table)));
        while (written && existing.next()) {
            written = firstSeen(duplicateKey(existing.value(0).toString(),
                                             existing.value(1).toString(),
                                             existing.value(2).toString()))
                          .has_value();
            if (!written)
                *error = reason(seen.lastError());
        }
        if (written && existing.lastError().isValid()) {
            written = false;
            *error = reason(existing.lastError());
        }
        existing.finish();

        QSqlQuery insert(db);
        // An added person replaces no text: the history only ends what it still counted as
        // live under the person's key, and keeps the texts once they are changed or deleted.
        QList<qint64> added;
        if (written) {
            written = insert.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (?, ?, ?, ?, ?)")
                                         .arg(data::quoteIdentifier(table), columns.join(u", ")));
        }
        ImportedPerson person;
        while (written && persons.next(&person)) {
            const std::optional<bool> fresh = firstSeen(
                duplicateKey(person.name, person.telephone, person.mobile));
            if (!fresh) {
                written = false;
                *error = reason(seen.lastError());
                break;
            }
            if (!*fresh) {
                ++counts->duplicates;
                continue;
            }
            insert.bindValue(0, person.name);
            insert.bindValue(1, orNull(person.telephone));
            insert.bindValue(2, orNull(person.email));
            insert.bindValue(3, orNull(person.fax));
            insert.bindValue(4, orNull(person.mobile));
            written = insert.exec();
            added << insert.lastInsertId().toLongLong();
            ++counts->added;
            if (written && added.size() >= historyBatch) {
                history::keepAdded(path, history::Kind::Person, added);
                added.clear();
            }
            if (!person.leftOut.isEmpty())
                counts->leftOut << QStringLiteral("« %1 » : %2")
                                       .arg(person.name, person.leftOut.join(u", "));
        }
        if (!written && error->isEmpty())
            *error = reason(insert.lastError());
        insert.finish();
        // Nothing is added from a text read halfway, or from one without a readable card.
        if (written && (persons.failed() || persons.nothingReadable()))
            written = false;
        if (written)
            history::keepAdded(path, history::Kind::Person, added);
        if (written && !transaction.exec(QStringLiteral("COMMIT"))) {
            written = false;
            *error = reason(transaction.lastError());
        }
        if (!written) {
            transaction.exec(QStringLiteral("ROLLBACK"));
            *counts = WriteCounts();
        }
    }
    return written;
}

} // namespace

ImportedPerson personFromCard(const vcard::Card &card)
{
    ImportedPerson person;
    person.name = card.displayName();
    const auto place = [&person](QString *field, const QString &value, const char *kind) {
        if (value.isEmpty())
            return;
        if (field->isEmpty())
            *field = value;
        else
            person.leftOut << QStringLiteral("%1 (%2)").arg(value, QString::fromUtf8(kind));
    };
    for (const vcard::Property *tel : card.findAll(u"TEL")) {
        const QString number = telephoneText(*tel);
        if (tel->hasType(u"CELL"))
            place(&person.mobile, number, "portable");
        else if (tel->hasType(u"FAX"))
            place(&person.fax, number, "fax");
        else
            place(&person.telephone, number, "téléphone");
    }
    for (const vcard::Property *email : card.findAll(u"EMAIL"))
        place(&person.email, email->text().trimmed(), "e-mail");
    return person;
}

QString duplicateKey(const QString &name, const QString &telephone, const QString &mobile)
{
    return name.simplified().toCaseFolded() + QChar(0x1F) + normalisedNumber(telephone)
           + QChar(0x1F) + normalisedNumber(mobile);
}

int importVCard(const QString &file, const QString &dir, QTextStream &out, QTextStream &err)
{
    const QString prefix = QStringLiteral("morvane-db import : ");
    const QString target = newfile::databasePath(dir);
    // The directory must already be one the window opens: a missing file is refused with the
    // advice to make one, before the vCard file is even read. A window on the file lists the
    // persons added once the import is done, however it ends.
    WriteBesideWindow window(target);
    if (const WriteBesideWindow::Refusal refusal = window.begin(); !refusal.ok()) {
        err << prefix
            << describe(refusal,
                        target,
                        {QStringLiteral("ajouté"), QStringLiteral("les personnes ajoutées")})
            << Qt::endl;
        return Failure;
    }

    // Read card by card as the persons are written: an address book of any size is never held
    // whole.
    QFile input;
    QString readError;
    if (!openInputFile(file, &input, &readError)) {
        err << prefix << readError << QStringLiteral(". Rien n'a été ajouté.") << Qt::endl;
        return Failure;
    }
    PersonSource persons(&input, prefix, err);

    QString error;
    WriteCounts counts;
    if (!addPersons(target, persons, &counts, &error)) {
        if (persons.failed())
            err << prefix
                << QStringLiteral("impossible de lire « %1 » jusqu'au bout. Rien n'a été ajouté.")
                       .arg(newfile::shownPath(file))
                << Qt::endl;
        else if (persons.nothingReadable())
            err << prefix
                << QStringLiteral("« %1 » ne contient aucune carte vCard lisible (%2). Rien n'a "
                                  "été ajouté.")
                       .arg(newfile::shownPath(file), persons.firstFault().describe())
                << Qt::endl;
        else
            err << prefix << QStringLiteral("écriture impossible : ") << error
                << QStringLiteral("\nAucune personne n'a été ajoutée.") << Qt::endl;
        return Failure;
    }
    out << personCount(counts.added, "personne ajoutée", "personnes ajoutées")
        << QStringLiteral(" à %1").arg(newfile::shownPath(target));
    if (counts.duplicates > 0)
        out << QStringLiteral(" ; ")
            << personCount(counts.duplicates,
                           "déjà présente, non ajoutée",
                           "déjà présentes, non ajoutées");
    out << Qt::endl;
    if (!counts.leftOut.isEmpty()) {
        out << QStringLiteral("Le répertoire n'a qu'un téléphone, un fax, un portable et une "
                              "adresse électronique par personne ; non repris :")
            << Qt::endl;
        for (const QString &line : std::as_const(counts.leftOut))
            out << QStringLiteral("  ") << line << Qt::endl;
    }
    if (persons.faults() > 0) {
        err << prefix
            << QStringLiteral("« %1 » : %2 ; ce qui est nommé ci-dessus n'a pas été ajouté.")
                   .arg(newfile::shownPath(file), personCount(persons.faults(), "erreur", "erreurs"))
            << Qt::endl;
        return Failure;
    }
    return Success;
}

} // namespace morvane::tools
