#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/validation_event.h"

namespace velto {

// How far the run is, from an event's "completed_checks" and "total_checks"; nothing unless
// both are numbers.
struct CheckProgress {
    std::int64_t completed = 0;
    std::int64_t total = 0;
};
std::optional<CheckProgress> checkProgressOf(const ValidationEvent &event);

// An adaptive isolation's round against its forecast, from a bisection event's "round" and
// "forecast_rounds"; nothing for other events or unless both are numbers. "between" (true once
// the search looks for a fault between IPs) and "forecast_pair_rounds" (that course's forecast)
// when present.
struct IsolationRound {
    std::int64_t round = 0;
    std::int64_t forecastRounds = 0;
    bool between = false;
    std::optional<std::int64_t> forecastPairRounds;
};
std::optional<IsolationRound> isolationRoundOf(const ValidationEvent &event);

// The node the halving search isolated, from a bisection event's "isolated_node"; nothing for
// other events, and for the adaptive search's findings (which carry their "evidence").
std::optional<std::string> halvingIsolatedNodeOf(const ValidationEvent &event);

}  // namespace velto
