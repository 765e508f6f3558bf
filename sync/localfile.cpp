#include "sync/localfile.h"

#include "data/database.h"
#include "data/filefailure.h"
#include "data/schema.h"
#include "data/sqlite.h"
#include "data/sqltext.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace morvane::sync {

namespace {

using data::quoteIdentifier;

QString match(const QStringList &names, const char *wanted)
{
    return data::matchName(names, QString::fromUtf8(wanted));
}

// SQLite's refusal in French, as the window and the other commands word it.
QString causeOf(const QSqlError &error)
{
    const int code = data::sqliteCodeOf(error);
    return data::fileFailureCause(data::fileFailureOfSqlite(code), code);
}

QString text(const QVariant &value)
{
    return value.isNull() ? QString() : value.toString();
}

QVariant nullIfEmpty(const QString &value)
{
    return value.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(value);
}

} // namespace

LocalFile::~LocalFile()
{
    if (m_connection.isEmpty())
        return;
    QSqlDatabase::database(m_connection, false).close();
    QSqlDatabase::removeDatabase(m_connection);
}

bool LocalFile::open(const QString &path, QString *error)
{
    const data::OpenProblem problem = data::inspectDatabaseFile(path);
    if (!problem.ok()) {
        *error = data::describeProblem(problem);
        return false;
    }
    static int serial = 0;
    m_connection = QStringLiteral("morvane-sync-file-%1").arg(++serial);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    if (!data::openExisting(db, path, data::OpenMode::ReadWrite)) {
        *error = data::describeSqliteFailure(data::sqliteCodeOf(db.lastError()), path);
        return false;
    }
    return findNames(error);
}

bool LocalFile::findNames(QString *error)
{
    const QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlError refused;
    const std::optional<QStringList> tables = data::tableNames(db, &refused);
    if (!tables) {
        *error = QStringLiteral("lecture de Morvane.mdb impossible : %1").arg(causeOf(refused));
        return false;
    }
    m_personTable = match(*tables, schema::personTable);
    m_memoTable = match(*tables, schema::weeklyTable);
    m_padTable = match(*tables, schema::memoPadTable);
    const auto fieldsOf = [&db, &refused](const QString &table) {
        return data::fieldNames(db, table, &refused).value_or(QStringList());
    };
    const QStringList person = fieldsOf(m_personTable);
    m_personFields.clear();
    for (const char *name : {"Nom_pers", "Tph", "E_mail", "Fax", "Portable"})
        m_personFields << match(person, name);
    const QStringList memo = fieldsOf(m_memoTable);
    m_weekField = match(memo, "Semaine");
    m_commentField = match(memo, "Commentaire");
    const QStringList pad = fieldsOf(m_padTable);
    m_padFields.clear();
    for (const char *name : {"mémo1", "Mémo2", "Mémo3", "Mémo4"})
        m_padFields << match(pad, name);
    if (m_personFields.contains(QString()) || m_weekField.isEmpty() || m_commentField.isEmpty()
        || m_padFields.contains(QString())) {
        *error = QStringLiteral("une table ou un champ de Morvane.mdb a disparu.");
        return false;
    }
    return true;
}

bool LocalFile::read(QList<LocalItem> *persons, QList<LocalItem> *memos, QString *error)
{
    const QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    // One read transaction: the three tables as they were at one moment.
    QSqlQuery begin(db);
    begin.exec(QStringLiteral("BEGIN"));
    QStringList quoted;
    for (const QString &field : m_personFields)
        quoted << quoteIdentifier(field);
    QSqlQuery query(db);
    query.setForwardOnly(true);
    bool ok = query.exec(QStringLiteral("SELECT rowid, %1 FROM %2")
                             .arg(quoted.join(u", "), quoteIdentifier(m_personTable)));
    while (ok && query.next()) {
        QStringList values;
        for (int i = 1; i <= PersonFieldCount; ++i)
            values << text(query.value(i));
        persons->append(
            {QStringLiteral("p:%1").arg(query.value(0).toLongLong()), {ItemKind::Person, values}});
    }
    ok = ok
         && query.exec(QStringLiteral("SELECT rowid, %1, %2 FROM %3")
                           .arg(quoteIdentifier(m_weekField),
                                quoteIdentifier(m_commentField),
                                quoteIdentifier(m_memoTable)));
    while (ok && query.next()) {
        if (query.value(2).isNull() || query.value(1).isNull())
            continue;
        memos->append({QStringLiteral("w:%1").arg(query.value(0).toLongLong()),
                       {ItemKind::WeeklyMemo,
                        {QString::number(query.value(1).toLongLong()), text(query.value(2))}}});
    }
    QStringList padQuoted;
    for (const QString &field : m_padFields)
        padQuoted << quoteIdentifier(field);
    ok = ok
         && query.exec(QStringLiteral("SELECT rowid, %1 FROM %2 ORDER BY rowid LIMIT 1")
                           .arg(padQuoted.join(u", "), quoteIdentifier(m_padTable)));
    m_padRow = -1;
    if (ok && query.next()) {
        m_padRow = query.value(0).toLongLong();
        for (int area = 1; area <= 4; ++area) {
            const QString value = text(query.value(area));
            if (!value.isEmpty())
                memos->append({QStringLiteral("pad:%1").arg(area),
                               {ItemKind::PadArea, {QString::number(area), value}}});
        }
    }
    if (!ok)
        *error = QStringLiteral("lecture de Morvane.mdb impossible : %1")
                     .arg(causeOf(query.lastError()));
    query.finish();
    begin.exec(QStringLiteral("COMMIT"));
    return ok;
}

bool LocalFile::readRow(const QString &key, ItemContent *content, bool *exists)
{
    const QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery query(db);
    *exists = false;
    const QString kind = key.section(QLatin1Char(':'), 0, 0);
    const qint64 id = key.section(QLatin1Char(':'), 1).toLongLong();
    if (kind == QLatin1String("p")) {
        QStringList quoted;
        for (const QString &field : m_personFields)
            quoted << quoteIdentifier(field);
        query.prepare(QStringLiteral("SELECT %1 FROM %2 WHERE rowid = ?")
                          .arg(quoted.join(u", "), quoteIdentifier(m_personTable)));
        query.addBindValue(id);
        if (!query.exec())
            return false;
        if (query.next()) {
            QStringList values;
            for (int i = 0; i < PersonFieldCount; ++i)
                values << text(query.value(i));
            *content = {ItemKind::Person, values};
            *exists = true;
        }
        return true;
    }
    if (kind == QLatin1String("w")) {
        query.prepare(QStringLiteral("SELECT %1, %2 FROM %3 WHERE rowid = ?")
                          .arg(quoteIdentifier(m_weekField),
                               quoteIdentifier(m_commentField),
                               quoteIdentifier(m_memoTable)));
        query.addBindValue(id);
        if (!query.exec())
            return false;
        if (query.next() && !query.value(0).isNull() && !query.value(1).isNull()) {
            *content = {ItemKind::WeeklyMemo,
                        {QString::number(query.value(0).toLongLong()), text(query.value(1))}};
            *exists = true;
        }
        return true;
    }
    if (id < 1 || id > 4 || m_padRow < 0)
        return false;
    query.prepare(QStringLiteral("SELECT %1 FROM %2 WHERE rowid = ?")
                      .arg(quoteIdentifier(m_padFields.at(id - 1)), quoteIdentifier(m_padTable)));
    query.addBindValue(m_padRow);
    if (!query.exec())
        return false;
    if (query.next() && !text(query.value(0)).isEmpty()) {
        *content = {ItemKind::PadArea, {QString::number(id), text(query.value(0))}};
        *exists = true;
    }
    return true;
}

bool LocalFile::apply(QList<LocalChange> *changes, QString *error)
{
    if (changes->isEmpty())
        return true;
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        *error = QStringLiteral("écriture dans Morvane.mdb impossible : %1")
                     .arg(causeOf(query.lastError()));
        return false;
    }
    auto fail = [&](const QSqlQuery &failed) {
        *error = QStringLiteral("écriture dans Morvane.mdb impossible : %1")
                     .arg(causeOf(failed.lastError()));
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        for (LocalChange &change : *changes)
            change.applied = false;
        return false;
    };
    QStringList quotedPerson;
    for (const QString &field : m_personFields)
        quotedPerson << quoteIdentifier(field);
    for (LocalChange &change : *changes) {
        change.applied = false;
        const bool pad = change.op == LocalChange::Op::Insert
                             ? change.content.kind == ItemKind::PadArea
                             : change.key.startsWith(QLatin1String("pad:"));
        if (change.op != LocalChange::Op::Insert || pad) {
            const QString key = change.op == LocalChange::Op::Insert
                                    ? QStringLiteral("pad:") + change.content.values.value(0)
                                    : change.key;
            ItemContent current;
            bool exists = false;
            if (!readRow(key, &current, &exists))
                return fail(query);
            const QByteArray now = exists ? current.hash() : QByteArray();
            if (now != change.expectedHash)
                continue;
            change.key = key;
        }
        QSqlQuery write(db);
        const qint64 id = change.key.section(QLatin1Char(':'), 1).toLongLong();
        const QStringList &v = change.content.values;
        if (pad) {
            if (m_padRow < 0)
                continue;
            write.prepare(
                QStringLiteral("UPDATE %1 SET %2 = ? WHERE rowid = ?")
                    .arg(quoteIdentifier(m_padTable), quoteIdentifier(m_padFields.at(id - 1))));
            write.addBindValue(change.op == LocalChange::Op::Delete ? QVariant()
                                                                    : nullIfEmpty(v.value(1)));
            write.addBindValue(m_padRow);
        } else if (change.op == LocalChange::Op::Delete) {
            write.prepare(QStringLiteral("DELETE FROM %1 WHERE rowid = ?")
                              .arg(quoteIdentifier(change.key.startsWith(QLatin1String("p:"))
                                                       ? m_personTable
                                                       : m_memoTable)));
            write.addBindValue(id);
        } else if (change.content.kind == ItemKind::Person) {
            if (change.op == LocalChange::Op::Insert) {
                write.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (?, ?, ?, ?, ?)")
                                  .arg(quoteIdentifier(m_personTable), quotedPerson.join(u", ")));
            } else {
                write.prepare(QStringLiteral("UPDATE %1 SET %2 = ? WHERE rowid = ?")
                                  .arg(quoteIdentifier(m_personTable),
                                       quotedPerson.join(QStringLiteral(" = ?, "))));
            }
            for (int i = 0; i < PersonFieldCount; ++i)
                write.addBindValue(nullIfEmpty(v.value(i)));
            if (change.op == LocalChange::Op::Update)
                write.addBindValue(id);
        } else {
            if (change.op == LocalChange::Op::Insert) {
                write.prepare(QStringLiteral("INSERT INTO %1 (%2, %3) VALUES (?, ?)")
                                  .arg(quoteIdentifier(m_memoTable),
                                       quoteIdentifier(m_weekField),
                                       quoteIdentifier(m_commentField)));
            } else {
                write.prepare(QStringLiteral("UPDATE %1 SET %2 = ?, %3 = ? WHERE rowid = ?")
                                  .arg(quoteIdentifier(m_memoTable),
                                       quoteIdentifier(m_weekField),
                                       quoteIdentifier(m_commentField)));
            }
            write.addBindValue(v.value(0).toLongLong());
            // An empty memo is kept as an empty text: a Null one would be purged.
            write.addBindValue(v.value(1));
            if (change.op == LocalChange::Op::Update)
                write.addBindValue(id);
        }
        if (!write.exec())
            return fail(write);
        change.applied = true;
        if (change.op == LocalChange::Op::Insert && !pad)
            change.resultKey = (change.content.kind == ItemKind::Person ? QStringLiteral("p:%1")
                                                                        : QStringLiteral("w:%1"))
                                   .arg(write.lastInsertId().toLongLong());
        else
            change.resultKey = change.key;
    }
    if (!query.exec(QStringLiteral("COMMIT")))
        return fail(query);
    return true;
}

} // namespace morvane::sync
