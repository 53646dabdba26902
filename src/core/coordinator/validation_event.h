#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace velto {

// One event of a validation run. Plain value; `data` keeps the order its keys were added.
struct ValidationEvent {
    std::string type;                   // step_start, test_result, step_result, bisection, validation_complete
    std::optional<std::string> step;    // "R1".."R5" or "inventory"; absent on validation_complete
    std::optional<std::string> testId;  // test_result only
    std::optional<std::string> status;  // "pass" / "fail"
    std::string message;
    Json data = Json::object();
};

}  // namespace velto
