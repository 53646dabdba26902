#pragma once

#include <QObject>

namespace velto {
Q_NAMESPACE

// The six workflow actions, in declaration order (the order of every table keyed by them).
enum class FlowAction { uploadIpList, deployAgents, startAgents, runValidation, generateReport, contactSupport };
Q_ENUM_NS(FlowAction)

enum class ActionState { locked, available, inProgress, completed, failed };
Q_ENUM_NS(ActionState)

inline constexpr FlowAction kAllFlowActions[] = {
    FlowAction::uploadIpList,   FlowAction::deployAgents,   FlowAction::startAgents,
    FlowAction::runValidation,  FlowAction::generateReport, FlowAction::contactSupport,
};
inline constexpr int kFlowActionCount = 6;

const char *toString(FlowAction action);
const char *toString(ActionState state);

}  // namespace velto
