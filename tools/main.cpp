#include "access/accessreader.h"
#include "data/logging.h"
#include "tools/cli.h"
#include "version.h"

#include <QCoreApplication>
#include <QDate>
#include <QTextStream>

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
    // `morvane-db import` reads the Access file in a child: this same program, started so.
    if (argc == 3 && std::strcmp(argv[1], morvane::access::accessReaderArgument) == 0)
        return morvane::access::runAccessReader(argv[2]);
    morvane::data::keepQtMessagesFromUsers();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("morvane-db"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MORVANE_VERSION));
    QTextStream out(stdout);
    QTextStream err(stderr);
    const int status
        = morvane::tools::runCli(QCoreApplication::arguments(), out, err, QDate::currentDate());
    // What a command printed and could not be written (a full disk, a closed pipe) is a failure,
    // whatever the command thought.
    out.flush();
    if (out.status() != QTextStream::Ok || std::fflush(stdout) != 0) {
        err << QStringLiteral("morvane-db : impossible d'écrire sur la sortie standard.")
            << Qt::endl;
        return status == 0 ? 1 : status;
    }
    return status;
}
