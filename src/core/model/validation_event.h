#pragma once

#include <optional>
#include <string>

#include "model/json.h"

namespace velto {

// The five event types of a validation run.
namespace event_type {
inline constexpr const char *stepStart = "step_start";
inline constexpr const char *testResult = "test_result";
inline constexpr const char *stepResult = "step_result";
inline constexpr const char *bisection = "bisection";
inline constexpr const char *validationComplete = "validation_complete";
}  // namespace event_type

// One event of a validation run. Plain value; `data` keeps the order its keys were added.
struct ValidationEvent {
    std::string type;                   // step_start, test_result, step_result, bisection, validation_complete
    std::optional<std::string> step;    // "R1".."R5" or "inventory"; absent on validation_complete
    std::optional<std::string> testId;  // test_result only
    std::optional<std::string> status;  // "pass" / "fail"
    std::string message;
    Json data = Json::object();
};

// The event as one JSON object: "type", "step", "test_id", "status", "message", "data" in this
// order, absent optional fields left out; "data" keeps its own key order.
Json toJson(const ValidationEvent &event);

}  // namespace velto
