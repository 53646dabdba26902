#pragma once

// Verdicts handed back to the Slurm scheduler after a validation, and the report's record of
// what was changed there.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "clients/ssh/slurm_launcher.h"
#include "model/validation_event.h"

namespace velto {

struct SchedulerVerdicts {
    std::map<std::string, std::string> failed;  // address -> drain reason
    std::vector<std::string> passed;            // addresses with results, none failed
};

// From one round's events: a node with a FAILED or ERROR result is failed, with the reason of
// its first such result ("velto: TEST FAULT"); a node with results and none failed passed.
// Results name nodes by id (gpu-node-NN, the position in `addresses`) or by address; nodes
// without a result are in neither list.
SchedulerVerdicts schedulerVerdicts(const std::vector<ValidationEvent> &events,
                                    const std::vector<std::string> &addresses);

// The same from a run's test results in their order, each node id's address from
// `addressOfNode` ("" when the node is none of the list's).
SchedulerVerdicts schedulerVerdicts(const std::vector<TestResult> &results,
                                    const std::function<std::string(const std::string &)> &addressOfNode);

// The Markdown section "Scheduler" listing every change (drained, resumed, not applied).
std::string schedulerSection(const std::vector<SchedulerChange> &changes);

}  // namespace velto
