#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QCoroGenerator>

#include "model/json.h"
#include "model/validation_event.h"

namespace velto::ui {

// A made-up validation run over `nodes` nodes shaped like the coordinator's: the inventory, then
// every step's test results node by node, the step ends, and the completion. Failures are
// planted as (node number from 1, test id, reason); with none the run passes. Used by the
// views' demonstration mode and by the dashboard benchmark.
struct PlantedFault {
    int node = 0;
    std::string testId;
    std::string reason;
};

std::vector<ValidationEvent> demoRunEvents(int nodes, const std::vector<PlantedFault> &faults);
// The same run made one event at a time, for a consumer that does not hold the whole list.
QCoro::Generator<ValidationEvent> demoRunEventStream(int nodes, std::vector<PlantedFault> faults);

// The faults the demonstration plants in its first round (later rounds pass), and a suggestion
// for each, as the session service would answer them.
std::vector<PlantedFault> demoFaults(int nodes);
std::vector<Json> demoSuggestions(const std::vector<PlantedFault> &faults);

}  // namespace velto::ui
