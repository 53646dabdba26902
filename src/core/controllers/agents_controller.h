#pragma once

#include <QCoroTask>

#include "controllers/controller.h"
#include "model/cluster_outcome.h"

namespace velto {

class ApiProvider;

// The worker agents: deployment, start with worker discovery, and whether they run an older
// node list than the one uploaded last (then the workflow offers "Re-deploy Agents").
class AgentsController : public Controller {
    Q_OBJECT
    Q_PROPERTY(bool needsRedeploy READ needsRedeploy NOTIFY needsRedeployChanged)

public:
    explicit AgentsController(ApiProvider &provider, QObject *parent = nullptr);

    bool needsRedeploy() const { return m_needsRedeploy; }
    void setNeedsRedeploy(bool needs);

    // Deploys the agents and images to every node; true when every node succeeded. Facade
    // errors propagate.
    QCoro::Task<bool> deploy();
    // The same, answering the facade's outcome with one record per node.
    QCoro::Task<AgentDeployOutcome> deployNodes();
    // Starts the agents on every node and answers the outcome (no discovery).
    QCoro::Task<AgentStartOutcome> startNodes();
    // Discovers the workers of the started agents; the facade's error propagates.
    QCoro::Task<void> discoverWorkers();
    // Starts the agents and discovers the workers; true when every agent runs and discovery
    // answered. A failed discovery is logged here and answers false; other errors propagate.
    QCoro::Task<bool> start();

signals:
    void needsRedeployChanged();

private:
    ApiProvider &m_provider;
    bool m_needsRedeploy = false;
};

}  // namespace velto
