#include "controllers/workflow_rules.h"

namespace velto::workflow_rules {

namespace {
void put(ActionStates &states, FlowAction action, ActionState state) {
    states[static_cast<int>(action)] = state;
}
}  // namespace

ActionStates initialStates() {
    ActionStates states;
    states.fill(ActionState::locked);
    put(states, FlowAction::uploadIpList, ActionState::available);
    return states;
}

bool isActionEnabled(const ActionStates &states, FlowAction action, bool reportGenerated) {
    const ActionState s = stateOf(states, action);
    if (action == FlowAction::contactSupport) return true;
    if (s == ActionState::available || s == ActionState::failed) return true;
    if (action == FlowAction::generateReport && reportGenerated) return true;
    if (action == FlowAction::runValidation && s == ActionState::completed) return true;
    if ((action == FlowAction::uploadIpList || action == FlowAction::deployAgents ||
         action == FlowAction::startAgents) &&
        s == ActionState::completed && stateOf(states, FlowAction::runValidation) != ActionState::inProgress)
        return true;
    return false;
}

ActionStates unlockNext(ActionStates states, FlowAction completed) {
    switch (completed) {
    case FlowAction::uploadIpList: put(states, FlowAction::deployAgents, ActionState::available); break;
    case FlowAction::deployAgents: put(states, FlowAction::startAgents, ActionState::available); break;
    case FlowAction::startAgents: put(states, FlowAction::runValidation, ActionState::available); break;
    default: break;
    }
    return states;
}

ActionStates unlockPostReportStates(ActionStates states) {
    put(states, FlowAction::uploadIpList, ActionState::available);
    put(states, FlowAction::deployAgents, ActionState::locked);
    put(states, FlowAction::startAgents, ActionState::locked);
    put(states, FlowAction::runValidation, ActionState::completed);
    put(states, FlowAction::contactSupport, ActionState::available);
    return states;
}

}  // namespace velto::workflow_rules
