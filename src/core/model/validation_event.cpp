#include "model/validation_event.h"

#include "model/json_decode.h"

namespace velto {

namespace {

struct TypeName {
    EventType type;
    const char *name;
};

constexpr TypeName kTypeNames[] = {
    {EventType::stepStart, "step_start"},
    {EventType::testResult, "test_result"},
    {EventType::stepResult, "step_result"},
    {EventType::bisection, "bisection"},
    {EventType::validationComplete, "validation_complete"},
};

}  // namespace

const char *wireName(EventType type) {
    for (const auto &entry : kTypeNames)
        if (entry.type == type) return entry.name;
    return "";
}

EventType eventTypeOf(std::string_view name) {
    for (const auto &entry : kTypeNames)
        if (name == entry.name) return entry.type;
    return EventType::other;
}

Json toJson(const ValidationEvent &event) {
    Json out = Json::object();
    out["type"] = wireName(event.type);
    if (event.step) out["step"] = *event.step;
    if (event.testId) out["test_id"] = *event.testId;
    if (event.status) out["status"] = *event.status;
    out["message"] = event.message;
    out["data"] = event.data;
    return out;
}

TestStatus testStatusOf(std::string_view text) {
    if (text == "PASSED") return TestStatus::passed;
    if (text == "FAILED") return TestStatus::failed;
    if (text == "ERROR") return TestStatus::error;
    if (text == "SKIPPED") return TestStatus::skipped;
    return TestStatus::unknown;
}

std::string TestResult::failureText() const {
    return error ? *error : testId + " failed on " + node;
}

TestResult TestResult::fromData(const Json &data, const std::optional<std::string> &fallbackTestId) {
    using json_decode::textAt;
    TestResult r;
    r.testId = textAt(data, "test_id").value_or(fallbackTestId.value_or("unknown-test"));
    r.node = textAt(data, "node").value_or("unknown-node");
    r.statusText = textAt(data, "status").value_or("");
    r.status = testStatusOf(r.statusText);
    r.error = textAt(data, "error");
    if (data.is_object()) {
        const auto metrics = data.find("metrics");
        if (metrics != data.end() && metrics->is_object()) r.metrics = *metrics;
    }
    r.rawOutput = textAt(data, "raw_output").value_or("");
    return r;
}

TestResult TestResult::of(const ValidationEvent &event) { return fromData(event.data, event.testId); }

Json TestResult::toJson() const {
    Json out = Json::object();
    out["test_id"] = testId;
    out["node"] = node;
    out["status"] = statusText;
    out["metrics"] = metrics;
    out["raw_output"] = rawOutput;
    return out;
}

}  // namespace velto
