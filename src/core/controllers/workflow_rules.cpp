/*
 * Computes the workflow's action states as pure functions on arrays indexed by FlowAction: the
 * starting states, whether a tap may start an action, what a completed setup step unlocks and the
 * reset after a report.
 */
#include "controllers/workflow_rules.h"

namespace velto::workflow_rules {

namespace {
void put(ActionStates &states, FlowAction action, ActionState state) {
    states[static_cast<int>(action)] = state;
}
}  // namespace

ActionStates initialStates() {
    ActionStates states;
    // Every entry starts locked and only upload is then opened, so actions not named here begin
    // locked.
    states.fill(ActionState::Locked);
    put(states, FlowAction::UploadIpList, ActionState::Available);
    return states;
}

bool isActionEnabled(const ActionStates &states, FlowAction action, bool reportGenerated) {
    const ActionState s = stateOf(states, action);
    // Support is checked before any state rule, so it stays enabled even when locked or in
    // progress.
    if (action == FlowAction::ContactSupport) return true;
    if (s == ActionState::Available || s == ActionState::Failed) return true;
    if (action == FlowAction::GenerateReport && reportGenerated) return true;
    if (action == FlowAction::RunValidation && s == ActionState::Completed) return true;
    // A finished setup step may be redone, but not while the run is in progress; for example,
    // deploy Completed with runValidation InProgress gives false.
    if ((action == FlowAction::UploadIpList || action == FlowAction::DeployAgents ||
         action == FlowAction::StartAgents) &&
        s == ActionState::Completed && stateOf(states, FlowAction::RunValidation) != ActionState::InProgress)
        return true;
    return false;
}

ActionStates unlockNext(ActionStates states, FlowAction completed) {
    switch (completed) {
    case FlowAction::UploadIpList: put(states, FlowAction::DeployAgents, ActionState::Available); break;
    case FlowAction::DeployAgents: put(states, FlowAction::StartAgents, ActionState::Available); break;
    case FlowAction::StartAgents: put(states, FlowAction::RunValidation, ActionState::Available); break;
    // Other actions return the states unchanged.
    default: break;
    }
    return states;
}

ActionStates unlockPostReportStates(ActionStates states) {
    put(states, FlowAction::UploadIpList, ActionState::Available);
    put(states, FlowAction::DeployAgents, ActionState::Locked);
    put(states, FlowAction::StartAgents, ActionState::Locked);
    // Completed rather than Available, so the run stays enabled through the completed-run rule of
    // isActionEnabled.
    put(states, FlowAction::RunValidation, ActionState::Completed);
    put(states, FlowAction::ContactSupport, ActionState::Available);
    return states;
}

}  // namespace velto::workflow_rules
