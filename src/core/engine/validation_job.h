#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "model/validation_event.h"

namespace velto {

// One validation round against worker agents that are already running.
struct ValidationJob {
    std::vector<std::string> workerUrls;  // in node order
    std::vector<std::string> clusterIps;  // in node order
    std::optional<std::string> cloudUrl;  // else the configured setting
    std::optional<std::string> cloudToken;  // bearer token for cloudUrl; else VELTO_CLOUD_TOKEN
    std::string sessionId;
    std::int64_t round = 1;
    std::optional<std::string> isolation;  // "bisection" or "adaptive"; else the setting
    std::optional<std::size_t> isolationGroups;  // groups at once (adaptive); else the setting
};

struct ValidationJobOutcome {
    bool passed = false;               // the last completion event said "pass"
    std::optional<std::string> error;  // the run ended with this error
};

// Runs the round and hands every event to `onEvent` in order. Never throws: an error of the
// run ends it and is answered in the outcome.
QCoro::Task<ValidationJobOutcome> runValidationJob(ValidationJob job,
                                                   std::function<void(const ValidationEvent &)> onEvent);

}  // namespace velto
