#pragma once

#include <QLoggingCategory>

#include <exception>

namespace velto {

// The one category for errors that are caught and deliberately not passed on. Warnings (a task
// nobody awaits failed) are shown; failures a flow tolerates by design (a cloud copy that could
// not be sent) are logged at info level, shown with QT_LOGGING_RULES="velto.swallowed.info=true".
Q_DECLARE_LOGGING_CATEGORY(lcSwallowed)

// Logs a tolerated failure (info level) with the exception's text when it has one.
void logSwallowed(const char *what, std::exception_ptr error);

}  // namespace velto
