/*
 * Maps each workflow action and action state to a fixed camel-case name. A value outside the
 * enumerators, such as an unchecked number from a view, falls out of the switch and answers "?".
 */
#include "controllers/flow_action.h"

namespace velto {

const char *toString(FlowAction action) {
    switch (action) {
    case FlowAction::UploadIpList: return "uploadIpList";
    case FlowAction::DeployAgents: return "deployAgents";
    case FlowAction::StartAgents: return "startAgents";
    case FlowAction::RunValidation: return "runValidation";
    case FlowAction::GenerateReport: return "generateReport";
    case FlowAction::ContactSupport: return "contactSupport";
    }
    return "?";
}

const char *toString(ActionState state) {
    switch (state) {
    case ActionState::Locked: return "locked";
    case ActionState::Available: return "available";
    case ActionState::InProgress: return "inProgress";
    case ActionState::Completed: return "completed";
    case ActionState::Failed: return "failed";
    }
    return "?";
}

}  // namespace velto
