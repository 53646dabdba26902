#pragma once

#include <QObject>
#include <QtQmlIntegration/qqmlintegration.h>

namespace velto {
Q_NAMESPACE
// The workflow's actions and their states, by name in the views: Actions.RunValidation.
QML_NAMED_ELEMENT(Actions)

// The six workflow actions, in declaration order (the order of every table keyed by them).
enum class FlowAction { UploadIpList, DeployAgents, StartAgents, RunValidation, GenerateReport, ContactSupport };
Q_ENUM_NS(FlowAction)

enum class ActionState { Locked, Available, InProgress, Completed, Failed };
Q_ENUM_NS(ActionState)

inline constexpr FlowAction kAllFlowActions[] = {
    FlowAction::UploadIpList,   FlowAction::DeployAgents,   FlowAction::StartAgents,
    FlowAction::RunValidation,  FlowAction::GenerateReport, FlowAction::ContactSupport,
};
inline constexpr int kFlowActionCount = 6;

// False for a number from a view that names no action.
constexpr bool isFlowAction(FlowAction action) {
    return static_cast<int>(action) >= 0 && static_cast<int>(action) < kFlowActionCount;
}

const char *toString(FlowAction action);
const char *toString(ActionState state);

}  // namespace velto
