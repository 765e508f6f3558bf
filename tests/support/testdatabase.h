#pragma once

#include "data/schema.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>

// A fresh Morvane.mdb in a folder of its own, made from the program's schema, for one test.
// Each call opens its own short-lived connection, so the program under test meets the file as
// it would meet one that another program had just written.
namespace morvane::test {

class TestDatabase
{
public:
    enum class Content { Schema, Empty };

    explicit TestDatabase(Content content = Content::Schema)
    {
        if (content == Content::Schema) {
            for (const char *statement : morvane::data::schema::createStatements)
                exec(QString::fromUtf8(statement));
            exec(QString::fromUtf8(morvane::data::schema::insertEmptyMemoPad));
        }
    }

    QString dir() const { return m_dir.path(); }
    QString path() const { return m_dir.filePath(QStringLiteral("Morvane.mdb")); }

    void exec(const QString &sql, const QVariantList &values = {}) const { rows(sql, values); }

    // The rows a query returns, each as a list of values.
    QList<QVariantList> rows(const QString &sql, const QVariantList &values = {}) const
    {
        QList<QVariantList> result;
        withConnection([&](QSqlDatabase &db) {
            QSqlQuery query(db);
            if (!query.prepare(sql))
                QFAIL(qPrintable(query.lastError().text() + QStringLiteral(" in ") + sql));
            for (const QVariant &value : values)
                query.addBindValue(value);
            if (!query.exec())
                QFAIL(qPrintable(query.lastError().text() + QStringLiteral(" in ") + sql));
            while (query.next()) {
                QVariantList row;
                for (int i = 0; i < query.record().count(); ++i)
                    row << query.value(i);
                result << row;
            }
        });
        return result;
    }

    QVariant scalar(const QString &sql, const QVariantList &values = {}) const
    {
        const QList<QVariantList> found = rows(sql, values);
        return found.isEmpty() ? QVariant() : found.first().value(0);
    }

private:
    template<typename F>
    void withConnection(F &&use) const
    {
        static int serial = 0;
        const QString name = QStringLiteral("test-%1").arg(++serial);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(path());
            QVERIFY2(db.open(), qPrintable(db.lastError().text()));
            use(db);
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

    QTemporaryDir m_dir;
};

} // namespace morvane::test
