#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/json.h"

namespace velto {

// The types of a validation run's events; `other` stands for a type this build does not know
// (read from an event file written by a newer one), which every reader passes over.
enum class EventType { stepStart, testResult, stepResult, bisection, validationComplete, other };

// The wire names: "step_start", "test_result", "step_result", "bisection", "validation_complete"
// ("other" has none and is written as "").
const char *wireName(EventType type);
EventType eventTypeOf(std::string_view wireName);

// The event types under their older constant names.
namespace event_type {
inline constexpr EventType stepStart = EventType::stepStart;
inline constexpr EventType testResult = EventType::testResult;
inline constexpr EventType stepResult = EventType::stepResult;
inline constexpr EventType bisection = EventType::bisection;
inline constexpr EventType validationComplete = EventType::validationComplete;
}  // namespace event_type

// One event of a validation run. Plain value; `data` keeps the order its keys were added.
struct ValidationEvent {
    EventType type = EventType::other;
    std::optional<std::string> step;    // "R1".."R5" or "inventory"; absent on validation_complete
    std::optional<std::string> testId;  // test_result only
    std::optional<std::string> status;  // "pass" / "fail" of the step, test or run
    std::string message;
    Json data = Json::object();

    // Whether the event carries "pass" (a passed step, test or run).
    bool passed() const { return status && *status == "pass"; }
};

// The event as one JSON object: "type", "step", "test_id", "status", "message", "data" in this
// order, absent optional fields left out; "data" keeps its own key order.
Json toJson(const ValidationEvent &event);

// The keys of a test's result as results, events, issues and stored records carry them.
namespace result_key {
inline constexpr const char testId[] = "test_id";
inline constexpr const char node[] = "node";
inline constexpr const char status[] = "status";
inline constexpr const char error[] = "error";
inline constexpr const char metrics[] = "metrics";
inline constexpr const char rawOutput[] = "raw_output";
// A normalised result: {"test_id", "node", "data"}; the agent's reply in "data" adds these.
inline constexpr const char data[] = "data";
inline constexpr const char stdOut[] = "stdout";
inline constexpr const char exitCode[] = "exit_code";
}  // namespace result_key

// One issue of a run: {"node", "test_id", "error"} in this order, an absent node or test as null.
Json issueJson(const std::optional<std::string> &node, const std::optional<std::string> &testId,
               const std::string &error);

// The status of one test on one node, as the agents report it: "PASSED", "FAILED", "ERROR",
// "SKIPPED"; `unknown` for an absent or unrecognised text (its text is kept beside it).
enum class TestStatus { passed, failed, error, skipped, unknown };
TestStatus testStatusOf(std::string_view text);

// One test's result on one node, read once from a test_result event's data.
struct TestResult {
    std::string testId;
    std::string node;
    TestStatus status = TestStatus::unknown;
    std::string statusText;            // as reported: "PASSED", "FAILED", "ERROR", "SKIPPED" or other
    std::optional<std::string> error;  // the agent's error text, when it gave one
    Json metrics = Json::object();
    std::string rawOutput;

    // FAILED or ERROR: the result raises an issue and fails its step.
    bool failed() const { return status == TestStatus::failed || status == TestStatus::error; }
    // What went wrong, for issues and reports: the error text, else "<test> failed on <node>".
    std::string failureText() const;

    // Read from a test_result event: "test_id" (else the event's test id, else "unknown-test"),
    // "node" (else "unknown-node"), "status", "error", "metrics" (an object, else empty) and
    // "raw_output". A key of the wrong type counts as absent: results are shown, never trusted.
    static TestResult of(const ValidationEvent &event);
    // The same from a map of those keys (a test_result's data or an issue entry of the run's
    // completion); `fallbackTestId` when it names no test.
    static TestResult fromData(const Json &data, const std::optional<std::string> &fallbackTestId = {});

    // The stored record: "test_id", "node", "status", "metrics", "raw_output" in this order.
    Json toJson() const;
    // Adds "node", "test_id", "status", "metrics", "raw_output" in this order to `data` (a
    // test_result event's map, which also carries the run's progress); the error is the
    // caller's to place.
    void writeTo(Json &data) const;
};

}  // namespace velto
