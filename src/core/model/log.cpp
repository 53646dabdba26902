#include "model/log.h"

namespace velto {

Q_LOGGING_CATEGORY(lcSwallowed, "velto.swallowed", QtWarningMsg)

void logSwallowed(const char *what, std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
        qCInfo(lcSwallowed).noquote() << what;
    } catch (const std::exception &e) {
        qCInfo(lcSwallowed).noquote() << what << e.what();
    } catch (...) {
        qCInfo(lcSwallowed).noquote() << what << "(unknown error)";
    }
}

}  // namespace velto
