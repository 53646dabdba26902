/*
 * Reads optional, typed fields out of a ValidationEvent's data without throwing. Each reader
 * returns nothing when the event has the wrong type, its data is not an object, or a field it
 * needs is missing or has the wrong JSON type.
 */
#include "model/event_readers.h"

namespace velto {

namespace {
// Any JSON number is accepted; get<int64_t> converts a floating value such as 2.7 to 2.
std::optional<std::int64_t> integerAt(const Json &data, const char *key) {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(key);
    if (it == data.end() || !it->is_number()) return std::nullopt;
    return it->get<std::int64_t>();
}
}  // namespace

std::optional<CheckProgress> checkProgressOf(const ValidationEvent &event) {
    const auto completed = integerAt(event.data, "completed_checks");
    const auto total = integerAt(event.data, "total_checks");
    if (!completed || !total) return std::nullopt;
    return CheckProgress{*completed, *total};
}

std::optional<IsolationRound> isolationRoundOf(const ValidationEvent &event) {
    if (event.type != EventType::bisection) return std::nullopt;
    const auto round = integerAt(event.data, "round");
    const auto forecast = integerAt(event.data, "forecast_rounds");
    if (!round || !forecast) return std::nullopt;
    IsolationRound out;
    out.round = *round;
    out.forecastRounds = *forecast;
    const auto between = event.data.find("between");
    // True only when "between" is present, boolean and true; any other value gives false.
    out.between = between != event.data.end() && between->is_boolean() && between->get<bool>();
    out.forecastPairRounds = integerAt(event.data, "forecast_pair_rounds");
    return out;
}

std::optional<std::string> halvingIsolatedNodeOf(const ValidationEvent &event) {
    // The mere presence of "evidence" excludes the event, whatever its value; non-object data is
    // ruled out before contains is called.
    if (event.type != EventType::bisection || !event.data.is_object() || event.data.contains("evidence"))
        return std::nullopt;
    const auto node = event.data.find("isolated_node");
    if (node == event.data.end() || !node->is_string()) return std::nullopt;
    return node->get<std::string>();
}

}  // namespace velto
