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

const QString importPrefix = QStringLiteral("morvane-db import : ");

// A 4.0 TEL may be a URI ("tel:+33-1-23"); the directory keeps the number as typed text.
QString telephoneText(const vcard::Property &property)
{
    // Trimming comes first, so that a leading space cannot hide the "tel:" prefix; "tel:+33-1-23"
    // then gives "+33-1-23", its punctuation kept.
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
        // These are the names that personFromCard() reads, FN, N and ORG through displayName(). A
        // field added there belongs here too; a broken value under another name, such as PHOTO,
        // does not cost the person their card.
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
    // "+33 (0)1.23" gives "+330123". No country code is worked out, so a number typed with "+33"
    // and the same one typed with a leading 0 stay different.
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
    // French uses the singular for zero as well as for one: "0 personne ajoutée", "2 personnes
    // ajoutées".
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

// What addPersons() hands back for the final message. It is cleared when the transaction is rolled
// back, so it does not count persons that the file did not keep.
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

// Why the import added no one: a kind and its facts, worded in importVCard().
struct AddFailure
{
    enum class Kind {
        None,
        Written,         // cause: SQLite's refusal, in French
        Unread,          // the text could not be read to its end
        NothingReadable, // the text held faults and not one card that could be read
    };
    Kind kind = Kind::None;
    QString cause;

    bool ok() const { return kind == Kind::None; }
};

// The persons added to the file of one connection, in one transaction taken at once, each
// compared with those present and with those added before it. Each step returns false once
// SQLite refuses, error() saying why.
class PersonWriter
{
public:
    PersonWriter(const QString &path, const QSqlDatabase &db)
        : m_path(path)
        , m_db(db)
        , m_transaction(db)
        , m_seen(db)
        , m_insert(db)
    {}

    // Taken at once, so that the persons compared with are those the inserts go beside.
    bool begin()
    {
        if (m_transaction.exec(QStringLiteral("BEGIN IMMEDIATE")))
            return true;
        m_error = reason(m_transaction.lastError());
        return false;
    }

    // The persons present, by their duplicate key, in a table of the connection's own
    // temporary database, which SQLite keeps on disk: an address book of any size is compared
    // without being held.
    bool rememberPresent()
    {
        findColumns();
        if (!m_seen.exec(QStringLiteral("PRAGMA temp_store = FILE"))
            || !m_seen.exec(QStringLiteral("CREATE TEMP TABLE morvane_import_seen "
                                           "(key TEXT PRIMARY KEY) WITHOUT ROWID"))
            || !m_seen.prepare(QStringLiteral("INSERT OR IGNORE INTO temp.morvane_import_seen "
                                              "(key) VALUES (?)"))) {
            m_error = reason(m_seen.lastError());
            return false;
        }
        // The identifiers are the file's own spelling of the program's names; every value is
        // bound.
        QSqlQuery existing(m_db);
        existing.setForwardOnly(true);
        bool read = existing.exec(QStringLiteral("SELECT %1, %2, %3 FROM %4")
                                      .arg(m_columns.at(0),
                                           m_columns.at(1),
                                           m_columns.at(4),
                                           data::quoteIdentifier(m_table)));
        while (read && existing.next()) {
            read = firstSeen(duplicateKey(existing.value(0).toString(),
                                          existing.value(1).toString(),
                                          existing.value(2).toString()))
                       .has_value();
            if (!read)
                m_error = reason(m_seen.lastError());
        }
        if (read && existing.lastError().isValid()) {
            read = false;
            m_error = reason(existing.lastError());
        }
        return read;
    }

    // Each person of `persons` not present yet, as it is read. An added person replaces no
    // text: the history only ends what it still counted as live under the person's key, and
    // keeps the texts once they are changed or deleted.
    bool addEach(PersonSource &persons, WriteCounts *counts)
    {
        bool written = m_insert.prepare(
            QStringLiteral("INSERT INTO %1 (%2) VALUES (?, ?, ?, ?, ?)")
                .arg(data::quoteIdentifier(m_table), m_columns.join(u", ")));
        ImportedPerson person;
        while (written && persons.next(&person)) {
            const std::optional<bool> fresh = firstSeen(
                duplicateKey(person.name, person.telephone, person.mobile));
            if (!fresh) {
                written = false;
                m_error = reason(m_seen.lastError());
                break;
            }
            if (!*fresh) {
                ++counts->duplicates;
                continue;
            }
            written = insert(person);
            ++counts->added;
            if (written && m_added.size() >= historyBatch) {
                history::keepAdded(m_path, history::Kind::Person, m_added);
                m_added.clear();
            }
            if (!person.leftOut.isEmpty())
                counts->leftOut << QStringLiteral("« %1 » : %2")
                                       .arg(person.name, person.leftOut.join(u", "));
        }
        if (!written && m_error.isEmpty())
            m_error = reason(m_insert.lastError());
        m_insert.finish();
        return written;
    }

    bool commit()
    {
        history::keepAdded(m_path, history::Kind::Person, m_added);
        if (m_transaction.exec(QStringLiteral("COMMIT")))
            return true;
        m_error = reason(m_transaction.lastError());
        return false;
    }

    void rollBack() { m_transaction.exec(QStringLiteral("ROLLBACK")); }

    const QString &error() const { return m_error; }

private:
    // The file's own spelling of the program's names.
    void findColumns()
    {
        m_table = data::matchName(newfile::tableNames(m_db, &m_error),
                                  QString::fromUtf8(data::schema::personTable));
        const QStringList fields = newfile::fieldNames(m_db, m_table, &m_error);
        for (const char *wanted : data::schema::personFields)
            m_columns << data::quoteIdentifier(data::matchName(fields, QString::fromUtf8(wanted)));
    }

    // False where the key was there already; nullopt where SQLite refused.
    std::optional<bool> firstSeen(const QString &key)
    {
        m_seen.bindValue(0, key);
        if (!m_seen.exec())
            return std::nullopt;
        return m_seen.numRowsAffected() > 0;
    }

    bool insert(const ImportedPerson &person)
    {
        m_insert.bindValue(0, person.name);
        m_insert.bindValue(1, orNull(person.telephone));
        m_insert.bindValue(2, orNull(person.email));
        m_insert.bindValue(3, orNull(person.fax));
        m_insert.bindValue(4, orNull(person.mobile));
        const bool inserted = m_insert.exec();
        m_added << m_insert.lastInsertId().toLongLong();
        return inserted;
    }

    QString m_path;
    QSqlDatabase m_db;
    QSqlQuery m_transaction;
    QSqlQuery m_seen;
    QSqlQuery m_insert;
    QString m_table;
    QStringList m_columns;
    QList<qint64> m_added; // not yet told to the history
    QString m_error;
};

// Adds the persons of `persons` but those already in the file, in one transaction, as they are
// read. Nothing is added from a text read halfway, or from one without a readable card: the
// file then stays as it was.
AddFailure addPersons(const QString &path, PersonSource &persons, WriteCounts *counts)
{
    newfile::SqliteConnection connection;
    QString error;
    if (!connection.open(path, newfile::SqliteConnection::Mode::ReadWrite, &error))
        return {AddFailure::Kind::Written, error};
    PersonWriter writer(path, connection.database());
    if (!writer.begin())
        return {AddFailure::Kind::Written, writer.error()};
    const bool written = writer.rememberPresent() && writer.addEach(persons, counts);
    AddFailure failure;
    if (persons.failed())
        failure.kind = AddFailure::Kind::Unread;
    else if (persons.nothingReadable())
        failure.kind = AddFailure::Kind::NothingReadable;
    else if (!written || !writer.commit())
        failure = {AddFailure::Kind::Written, writer.error()};
    if (!failure.ok()) {
        writer.rollBack();
        *counts = WriteCounts();
    }
    return failure;
}

// What the import did, on `out`; the faults it skipped counted on `err`. Returns the exit
// status: a fault makes it a failure, though the others were added.
int tellAdded(const WriteCounts &counts,
              const PersonSource &persons,
              const QString &file,
              const QString &target,
              QTextStream &out,
              QTextStream &err)
{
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
    if (persons.faults() == 0)
        return Success;
    err << importPrefix
        << QStringLiteral("« %1 » : %2 ; ce qui est nommé ci-dessus n'a pas été ajouté.")
               .arg(newfile::shownPath(file), personCount(persons.faults(), "erreur", "erreurs"))
        << Qt::endl;
    return Failure;
}

QString describe(const AddFailure &failure, const PersonSource &persons, const QString &file)
{
    switch (failure.kind) {
    case AddFailure::Kind::None:
        break;
    case AddFailure::Kind::Unread:
        return QStringLiteral("impossible de lire « %1 » jusqu'au bout. Rien n'a été ajouté.")
            .arg(newfile::shownPath(file));
    case AddFailure::Kind::NothingReadable:
        return QStringLiteral("« %1 » ne contient aucune carte vCard lisible (%2). Rien n'a été "
                              "ajouté.")
            .arg(newfile::shownPath(file), persons.firstFault().describe());
    case AddFailure::Kind::Written:
        return QStringLiteral("écriture impossible : ") + failure.cause
               + QStringLiteral("\nAucune personne n'a été ajoutée.");
    }
    return {};
}

} // namespace

ImportedPerson personFromCard(const vcard::Card &card)
{
    ImportedPerson person;
    person.name = card.displayName();
    // The first value to reach a field keeps it and later ones go to leftOut. With two CELL
    // numbers, "06 11" then "06 99 88", mobile is "06 11" and leftOut holds "06 99 88 (portable)".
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
        // The order of the tests matters: a number typed both CELL and FAX becomes the mobile. One
        // with neither type, or with no type at all, is taken as the telephone.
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
    // The separator keeps the parts from running together: without it, numbers "12" and "3" would
    // give the same key as "1" and "23".
    return name.simplified().toCaseFolded() + QChar(0x1F) + normalisedNumber(telephone)
           + QChar(0x1F) + normalisedNumber(mobile);
}

int importVCard(const QString &file, const QString &dir, QTextStream &out, QTextStream &err)
{
    const QString target = newfile::databasePath(dir);
    // The directory must already be one the window opens: a missing file is refused with the
    // advice to make one, before the vCard file is even read. A window on the file lists the
    // persons added once the import is done, however it ends.
    WriteBesideWindow window(target);
    if (const WriteBesideWindow::Refusal refusal = window.begin(); !refusal.ok()) {
        err << importPrefix
            << describe(refusal,
                        target,
                        {QStringLiteral("ajouté"), QStringLiteral("les personnes ajoutées")})
            << Qt::endl;
        return Failure;
    }
    // Read card by card as the persons are written: an address book of any size is never held
    // whole.
    QFile input;
    if (const auto unread = openInputFile(file, &input)) {
        err << importPrefix << describeInputFailure(*unread)
            << QStringLiteral(". Rien n'a été ajouté.") << Qt::endl;
        return Failure;
    }
    PersonSource persons(&input, importPrefix, err);
    WriteCounts counts;
    if (const AddFailure failure = addPersons(target, persons, &counts); !failure.ok()) {
        err << importPrefix << describe(failure, persons, file) << Qt::endl;
        return Failure;
    }
    return tellAdded(counts, persons, file, target, out, err);
}

} // namespace morvane::tools
