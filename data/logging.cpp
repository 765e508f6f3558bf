/*
 * Grades dropped data errors by kind, debug for running off the records and warning for the rest,
 * and installs a message handler that forwards only morvane.* and fatal messages to the handler it
 * replaced.
 */
#include "data/logging.h"

namespace morvane::data {

// Debug lines (the ends of records a step ran into) only when asked for, by
// QT_LOGGING_RULES="morvane.*.debug=true".
Q_LOGGING_CATEGORY(lcData, "morvane.data", QtWarningMsg)

void traceDropped(const QLoggingCategory &category, const char *where, const DataError &error)
{
    switch (error.kind()) {
    case DataError::Kind::NoRecords:
    case DataError::Kind::BeyondEnd:
    case DataError::Kind::NoCurrentRecord:
        qCDebug(category, "%s: %s", where, qUtf8Printable(error.message()));
        return;
    case DataError::Kind::NotOpen:
    case DataError::Kind::UnknownField:
    case DataError::Kind::Engine:
        qCWarning(category, "%s: %s", where, qUtf8Printable(error.message()));
        return;
    }
}

namespace {

QtMessageHandler qtHandler = nullptr;

void userMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const bool ours = context.category && qstrncmp(context.category, "morvane.", 8) == 0;
    if ((ours || type == QtFatalMsg) && qtHandler)
        qtHandler(type, context, message);
}

} // namespace

void keepQtMessagesFromUsers()
{
    if (qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        return;
    // To be called once: a second call would get userMessages() back as the earlier handler, and
    // it would then call itself without end.
    qtHandler = qInstallMessageHandler(userMessages);
}

} // namespace morvane::data
