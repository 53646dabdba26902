#include "controllers/agents_controller.h"

#include <QDebug>

#include "services/api_provider.h"

namespace velto {

AgentsController::AgentsController(ApiProvider &provider, QObject *parent)
    : Controller(parent), m_provider(provider) {}

void AgentsController::setNeedsRedeploy(bool needs) {
    if (m_needsRedeploy == needs) return;
    m_needsRedeploy = needs;
    emit needsRedeployChanged();
}

QCoro::Task<bool> AgentsController::deploy() {
    const AgentDeployOutcome outcome = co_await m_provider.deployAgents();
    co_return outcome.success();
}

QCoro::Task<AgentDeployOutcome> AgentsController::deployNodes() { return m_provider.deployAgents(); }

QCoro::Task<AgentStartOutcome> AgentsController::startNodes() { return m_provider.startAgents(); }

QCoro::Task<void> AgentsController::discoverWorkers() { co_await m_provider.discoverWorkers(); }

QCoro::Task<bool> AgentsController::start() {
    QPointer<AgentsController> self(this);
    const AgentStartOutcome outcome = co_await m_provider.startAgents();
    if (!alive(self) || !outcome.success()) co_return false;
    try {
        co_await m_provider.discoverWorkers();
    } catch (const std::exception &e) {
        qWarning().noquote() << "Worker discovery failed:" << e.what();
        co_return false;
    }
    co_return true;
}

}  // namespace velto
