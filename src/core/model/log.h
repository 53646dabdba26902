#pragma once

#include <QLoggingCategory>

namespace velto {

// The one category for errors that are caught and deliberately not passed on (a task nobody
// awaits, a failure the flow tolerates). Enable with QT_LOGGING_RULES="velto.*=true".
Q_DECLARE_LOGGING_CATEGORY(lcSwallowed)

}  // namespace velto
