#include "model/validation_event.h"

namespace velto {

Json toJson(const ValidationEvent &event) {
    Json out = Json::object();
    out["type"] = event.type;
    if (event.step) out["step"] = *event.step;
    if (event.testId) out["test_id"] = *event.testId;
    if (event.status) out["status"] = *event.status;
    out["message"] = event.message;
    out["data"] = event.data;
    return out;
}

}  // namespace velto
