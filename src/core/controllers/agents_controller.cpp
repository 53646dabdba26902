/*
 * Holds the dashboard's re-deploy state for the views: a redeploy flag, and the last failure's
 * error text with one line per failed node, each change announced through the matching NOTIFY
 * signal.
 */
#include "controllers/agents_controller.h"

namespace velto {

void AgentsController::setNeedsRedeploy(bool needs) {
    // Emits only on a real change, so repeated sets do not retrigger bindings.
    if (m_needsRedeploy == needs) return;
    m_needsRedeploy = needs;
    emit needsRedeployChanged();
}

void AgentsController::setRedeployFailure(const SetupStepSummary &failed) {
    m_redeployError = QString::fromStdString(failed.error);
    m_redeployFailedNodes.clear();
    // A node with no reason reads "host: FAILED".
    for (const NodeFailure &node : failed.failedNodes)
        m_redeployFailedNodes.push_back(QString::fromStdString(node.hostname) +
                                        (node.reason.empty() ? QStringLiteral(": FAILED")
                                                             : QStringLiteral(": ") + QString::fromStdString(node.reason)));
    emit redeployFailureChanged();
}

void AgentsController::clearRedeployFailure() {
    // Nothing is emitted when there is no failure to clear.
    if (m_redeployError.isEmpty() && m_redeployFailedNodes.isEmpty()) return;
    m_redeployError.clear();
    m_redeployFailedNodes.clear();
    emit redeployFailureChanged();
}

}  // namespace velto
