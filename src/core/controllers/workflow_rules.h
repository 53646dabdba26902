#pragma once

#include <array>

#include "controllers/flow_action.h"

namespace velto::workflow_rules {

// The state of every action, indexed by FlowAction.
using ActionStates = std::array<ActionState, kFlowActionCount>;

inline ActionState stateOf(const ActionStates &states, FlowAction action) {
    return states[static_cast<int>(action)];
}

// On start only uploadIpList is available; everything else is locked.
ActionStates initialStates();

// Whether a tap on the action may start it, first rule that applies:
//   contactSupport always; an available or failed action; generateReport once a report exists;
//   a completed runValidation (a finished run may run again); a completed setup step while
//   no run is in progress. Otherwise (locked, in progress) not.
bool isActionEnabled(const ActionStates &states, FlowAction action, bool reportGenerated);

// The states after a setup action completed: upload unlocks deploy, deploy unlocks start,
// start unlocks the run; other actions unlock nothing.
ActionStates unlockNext(ActionStates states, FlowAction completed);

// The states for the next cycle after a report: upload available, deploy and start locked,
// the run completed (so it may run again), support available; the report keeps its state.
ActionStates unlockPostReportStates(ActionStates states);

}  // namespace velto::workflow_rules
