#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/json.h"

namespace velto::run_results {

// Readers of a normalised result ("test_id", "node", "data"). A value of the wrong type raises
// TypeError, which ends the run that is processing it.

// The result's "data" map, an empty map when absent.
const Json &dataOf(const Json &result);
// The data's "metrics" map, an empty map when absent.
const Json &metricsOf(const Json &data);
// The data's "status", nullopt when absent.
std::optional<std::string> statusOf(const Json &data);
// A result passes when its status is absent, "PASSED" or "SKIPPED".
bool passed(const Json &result);
// A string value of an object, nullopt when absent or null.
std::optional<std::string> stringOf(const Json &object, const char *key);
// The result's "test_id" and "node", nullopt when absent or null.
std::optional<std::string> testIdOf(const Json &result);
std::optional<std::string> nodeOf(const Json &result);

// The agent's error text of a result's data: "error_message", else "error"; nullopt when
// neither is present.
std::optional<std::string> errorTextOf(const Json &data);

// Whether an empty error text counts as none, so the metrics' "detail" takes its place.
enum class EmptyErrorText { kept, replaced };

// The error text of a failed result: errorTextOf, else the "detail" of its metrics (which
// may be absent as well).
std::optional<std::string> failureTextOf(const Json &data, EmptyErrorText empty = EmptyErrorText::kept);

// Running sums of the three run metrics. Adding a result costs the same whatever came before,
// so the averages of every event are computed in constant time.
class MetricSums {
public:
    void add(const Json &result);
    // "throughput", "tflops", "networkBandwidth", each sum / count or 0.0.
    Json averages() const;

private:
    double m_throughput = 0, m_tflops = 0, m_bandwidth = 0;
    std::int64_t m_throughputCount = 0, m_tflopsCount = 0, m_bandwidthCount = 0;
};

}  // namespace velto::run_results
