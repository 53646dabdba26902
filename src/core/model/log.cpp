#include "model/log.h"

namespace velto {

Q_LOGGING_CATEGORY(lcSwallowed, "velto.swallowed")

}  // namespace velto
