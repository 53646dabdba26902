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
    // One pass over the map's keys (a key appears once in a map); the texts are copied once,
    // straight into the record.
    const std::string *testId = nullptr, *node = nullptr, *status = nullptr, *error = nullptr, *raw = nullptr;
    const Json *metrics = nullptr;
    if (data.is_object()) {
        for (const auto &[key, value] : data.get_ref<const Json::object_t &>()) {
            if (value.is_string()) {
                const std::string &text = value.get_ref<const std::string &>();
                if (key == result_key::testId) testId = &text;
                else if (key == result_key::node) node = &text;
                else if (key == result_key::status) status = &text;
                else if (key == result_key::error) error = &text;
                else if (key == result_key::rawOutput) raw = &text;
            } else if (value.is_object() && key == result_key::metrics) {
                metrics = &value;
            }
        }
    }
    TestResult r;
    if (testId) r.testId = *testId;
    else if (fallbackTestId) r.testId = *fallbackTestId;
    else r.testId = "unknown-test";
    r.node = node ? *node : std::string("unknown-node");
    if (status) r.statusText = *status;
    r.status = testStatusOf(r.statusText);
    if (error) r.error = *error;
    if (metrics) r.metrics = *metrics;
    if (raw) r.rawOutput = *raw;
    return r;
}

void TestResult::writeTo(Json &data) const {
    data[result_key::node] = node;
    data[result_key::testId] = testId;
    data[result_key::status] = statusText;
    data[result_key::metrics] = metrics;
    data[result_key::rawOutput] = rawOutput;
}

Json issueJson(const std::optional<std::string> &node, const std::optional<std::string> &testId,
               const std::string &error) {
    Json issue = Json::object();
    issue[result_key::node] = node ? Json(*node) : Json(nullptr);
    issue[result_key::testId] = testId ? Json(*testId) : Json(nullptr);
    issue[result_key::error] = error;
    return issue;
}

TestResult TestResult::of(const ValidationEvent &event) { return fromData(event.data, event.testId); }

Json TestResult::toJson() const {
    Json out = Json::object();
    out[result_key::testId] = testId;
    out[result_key::node] = node;
    out[result_key::status] = statusText;
    out[result_key::metrics] = metrics;
    out[result_key::rawOutput] = rawOutput;
    return out;
}

}  // namespace velto
