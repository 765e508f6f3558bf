#include "tools/cli.h"

#include <QCoreApplication>
#include <QDate>
#include <QTextStream>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("morvane-db"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MORVANE_VERSION));
    QTextStream out(stdout);
    QTextStream err(stderr);
    return morvane::tools::runCli(QCoreApplication::arguments(), out, err, QDate::currentDate());
}
