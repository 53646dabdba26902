/*
 * Holds the action states and the session id, changing them only through setters that compare
 * first, so the views are told only of real changes.
 */
#include "controllers/workflow_controller.h"

namespace velto {

WorkflowController::WorkflowController(QObject *parent) : QObject(parent) {}

void WorkflowController::setState(FlowAction action, ActionState state) {
    // Edits a copy so that setStates can compare it with the current states and emit only when
    // this one state changed.
    workflow_rules::ActionStates next = m_states;
    next[static_cast<int>(action)] = state;
    setStates(next);
}

void WorkflowController::setStates(const workflow_rules::ActionStates &states) {
    if (states == m_states) return;
    m_states = states;
    emit actionStatesChanged();
}

void WorkflowController::setSessionId(std::string id) {
    if (id == m_sessionId) return;
    m_sessionId = std::move(id);
    emit sessionIdChanged();
}

QVariantList WorkflowController::actionStatesVariant() const {
    QVariantList list;
    for (ActionState s : m_states) list.push_back(static_cast<int>(s));
    return list;
}

}  // namespace velto
