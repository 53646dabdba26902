/*
 * Reads fields out of a test result's JSON: the result's "data" object, its "metrics" map, string
 * fields, a pass check by status, and running sums of throughput, tflops and bandwidth samples
 * that are averaged per kind. A missing or null object reads as an empty object, so callers can
 * chain dataOf and metricsOf without checks. A field of the wrong type throws TypeError naming the
 * field.
 */
#include "engine/run_results.h"

#include "model/json_decode.h"
#include "model/net_errors.h"

namespace velto::run_results {

namespace {
// A function-local static outlives every call, so objectOrEmpty can still return a reference when
// the key is missing.
const Json &emptyObject() {
    static const Json empty = Json::object();
    return empty;
}
const Json &objectOrEmpty(const Json &owner, const char *key, const char *what) {
    if (!owner.is_object()) throw TypeError(std::string(what) + " must be an object");
    auto it = owner.find(key);
    // Missing and null are treated alike: both yield the shared empty object.
    if (it == owner.end() || it->is_null()) return emptyObject();
    if (!it->is_object())
        throw TypeError(std::string("\"") + key + "\" must be a map, not " + json_decode::typeName(*it));
    return *it;
}
// Adds the value under `key` when present and not null; it must be a number.
void sample(const Json &metrics, const char *key, double &sum, std::int64_t &count) {
    auto it = metrics.find(key);
    if (it == metrics.end() || it->is_null()) return;
    if (!it->is_number())
        throw TypeError(std::string("metric \"") + key + "\" must be a number, not " +
                        json_decode::typeName(*it));
    sum += it->get<double>();
    ++count;
}
}  // namespace

const Json &dataOf(const Json &result) { return objectOrEmpty(result, "data", "result"); }

const Json &metricsOf(const Json &data) { return objectOrEmpty(data, "metrics", "result data"); }

std::optional<std::string> stringOf(const Json &object, const char *key) {
    return json_decode::optionalString(object, key, "result data");
}

std::optional<std::string> testIdOf(const Json &result) { return stringOf(result, "test_id"); }

std::optional<std::string> nodeOf(const Json &result) { return stringOf(result, "node"); }

std::optional<std::string> statusOf(const Json &data) { return stringOf(data, "status"); }

std::optional<std::string> errorTextOf(const Json &data) {
    std::optional<std::string> error = stringOf(data, "error_message");
    if (!error) error = stringOf(data, "error");
    return error;
}

std::optional<std::string> failureTextOf(const Json &data, EmptyErrorText empty) {
    std::optional<std::string> error = errorTextOf(data);
    // With EmptyErrorText::replaced, an empty error text also counts as absent, so the metrics
    // "detail" is used instead. Otherwise an empty string is returned as it stands.
    if (!error || (empty == EmptyErrorText::replaced && error->empty())) error = stringOf(metricsOf(data), "detail");
    return error;
}

bool passed(const Json &result) {
    const auto status = statusOf(dataOf(result));
    // A result with no status counts as passed. Of the statuses that are given, only PASSED and
    // SKIPPED pass.
    return !status || *status == "PASSED" || *status == "SKIPPED";
}

void MetricSums::add(const Json &result) {
    const Json &metrics = metricsOf(dataOf(result));
    // Both bandwidth keys feed the same sum and count, so a result carrying both adds two samples.
    // The two throughput keys below work the same way.
    sample(metrics, "bus_bandwidth_gbps", m_bandwidth, m_bandwidthCount);
    sample(metrics, "bus_bandwidth_gbps_avg", m_bandwidth, m_bandwidthCount);
    sample(metrics, "tflops_avg", m_tflops, m_tflopsCount);
    sample(metrics, "throughput_tokens_per_sec", m_throughput, m_throughputCount);
    sample(metrics, "tokens_per_second", m_throughput, m_throughputCount);
}

Json MetricSums::averages() const {
    auto avg = [](double sum, std::int64_t count) {
        // A kind with no samples averages to 0.0 instead of dividing by zero. For example, a sum
        // of 30 over 3 samples gives 10.
        return count == 0 ? 0.0 : sum / static_cast<double>(count);
    };
    Json out = Json::object();
    out["throughput"] = avg(m_throughput, m_throughputCount);
    out["tflops"] = avg(m_tflops, m_tflopsCount);
    out["networkBandwidth"] = avg(m_bandwidth, m_bandwidthCount);
    return out;
}

}  // namespace velto::run_results
