#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "clients/a2a/a2a_models.h"
#include "clients/ssh/slurm_launcher.h"
#include "clients/ssh/ssh_target.h"
#include "model/cluster_outcome.h"

namespace velto {

class FennorApi;

// A node that did not get through a setup step, and why ("" when it gave no reason).
struct NodeFailure {
    std::string hostname;
    std::string reason;
    bool operator==(const NodeFailure &) const = default;
};

// How a setup step ended, in the words the wizard and the dashboard show: one line per node
// ("host: verified" / "host: running" / "host: FAILED"), the nodes that failed with their
// reasons, and the error text of a failed step ("" when it succeeded).
struct SetupStepSummary {
    bool succeeded = false;
    std::vector<std::string> lines;
    std::vector<NodeFailure> failedNodes;
    std::string error;
};

// The node list handed to the session service and every node's SSH test.
struct NodeListCheck {
    SessionOutcome session;
    // The session id the reply named, else the one the implementation holds.
    std::optional<std::string> sessionId;
    NodeTestOutcome test;
    bool success() const { return test.success(); }
};

// The agents started on every node and, when every one runs, the workers discovered. A failed
// discovery is part of the outcome; a failed start leaves it out.
struct AgentLaunch {
    AgentStartOutcome agents;
    std::vector<AgentCard> workers;
    std::optional<std::string> discoveryError;
    bool success() const { return agents.success() && !discoveryError; }
};

// The failed step's summary, named per outcome; the texts are the operator's.
SetupStepSummary summarize(const NodeListCheck &check);
SetupStepSummary summarize(const AgentDeployOutcome &deployed);
SetupStepSummary summarize(const AgentLaunch &launch);

// The summary of a step that threw before it had an outcome.
enum class SetupStep { nodeList, deploy, start };
SetupStepSummary summarizeError(SetupStep step, const std::string &what);

// The setup workflow, one call per step, in the order the operator takes them: check the node
// list over SSH, deploy the agents and images, start the agents and discover the workers. The
// window's page, its wizard and `fennor-cli run` all go through it and only render what it
// answers. Every step answers a typed outcome with one record per node; it throws only when
// the operation fails as a whole (no node list, a client that fails), as FennorApi does.
class SetupFlow {
public:
    explicit SetupFlow(FennorApi &api) : m_api(api) {}

    // The SSH settings every later step uses.
    void setSsh(const SshSettings &settings);
    // How the agents start (nullopt: over SSH on every node).
    void setSlurm(std::optional<SlurmOptions> options);

    // Hands the list to the session service, then tests every node. `onSession`, if given,
    // sees the service's reply before the test starts; when it answers false (its caller went
    // away) the step ends there, without a test.
    QCoro::Task<NodeListCheck> checkNodeList(std::vector<std::string> addresses,
                                             std::function<bool(const NodeListCheck &)> onSession = {});
    // Installs the agent and loads the workload images on every node; `onProgress`, if given,
    // sees each node installed and each image archive begun while the step runs.
    QCoro::Task<AgentDeployOutcome> deploy(DeployProgressSink onProgress = {});
    // Starts the agents and, when every one runs, discovers the workers. `onStarted`, if given,
    // sees the start before discovery begins (and a failed start, which ends the step); when
    // it answers false the step ends there, without discovery.
    QCoro::Task<AgentLaunch> start(std::function<bool(const AgentStartOutcome &)> onStarted = {});

private:
    FennorApi &m_api;
};

}  // namespace velto
