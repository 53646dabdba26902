#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <QCoroTask>

#include "clients/a2a/a2a_client.h"
#include "clients/ssh/slurm_launcher.h"
#include "clients/ssh/ssh_client.h"
#include "model/cluster_outcome.h"

namespace velto {

class ClusterSession;

// The worker agents of the session's nodes: starting them (each with a tunnel, or reached
// directly when the tunnel fails), the worker URLs with the node each runs on, the agent cards
// of the last discovery, and the repair of unhealthy workers before a run.
class WorkerPool {
public:
    WorkerPool(ClusterSession &session, SshClient &ssh, A2aClient &a2a)
        : m_session(session), m_ssh(ssh), m_a2a(a2a), m_slurm(ssh) {}

    // How agents start: over SSH on every node (nullopt, the default) or through the Slurm
    // scheduler of a login node, one job holding every node.
    void setSlurm(std::optional<SlurmOptions> options) { m_slurmOptions = std::move(options); }
    const std::optional<SlurmOptions> &slurmOptions() const { return m_slurmOptions; }
    SlurmLauncher &slurmLauncher() { return m_slurm; }
    // The login node's checks for the session's nodes (before deployment); "" when they pass,
    // else the error an operator can act on. Nothing to check for agents started over SSH.
    QCoro::Task<std::string> checkSlurm();
    // Ends the agents that the scheduler started (cancels their job) and forgets the workers;
    // answers "" or why the job could not be released. Nothing to do for agents started over SSH.
    QCoro::Task<std::string> releaseAgents();

    // Starts every node's agent, settings::fanout() at once; the started ones become the
    // workers, in node-list order.
    QCoro::Task<AgentStartOutcome> start();
    // Fetches every worker's card; fails with the failures listed, keeping the cards found.
    QCoro::Task<std::vector<AgentCard>> discover();
    // Before a run: every worker answers its health check, else gets a fresh tunnel to its
    // own node (or the node's direct address); without workers, one per node.
    QCoro::Task<void> refreshForRun();

    const std::vector<std::string> &workerUrls() const { return m_workerUrls; }
    // The node (index into the session's list) of each worker URL, side by side with them.
    const std::vector<std::size_t> &workerNodes() const { return m_workerNodes; }
    std::size_t nodeOf(std::size_t worker) const;
    const std::vector<AgentCard> &agentCards() const { return m_agentCards; }
    // Node id -> worker URL, for every worker whose node is on the list.
    std::map<std::string, std::string> nodeWorkerUrls() const;
    // Forgets every worker (they belong to another node list).
    void clear();

private:
    // How the workstation reaches a node's agent: through a forward on a shared connection
    // once the agent answers through it, else through a tunnel of its own, else directly (the
    // tunnel's failure kept).
    struct AgentRoute {
        std::string url;
        std::string mode;  // "ssh" or "direct-fallback"
        std::string tunnelError;
        bool healthy = false;  // the agent answered its health check on this route
    };
    // The one tunnel-and-health turn of every start and repair; `settle` bounds the wait for
    // the agent's answer through a shared forward.
    QCoro::Task<AgentRoute> reachAgent(std::string address, std::chrono::milliseconds settle);
    // An agent started over SSH answers at once (its start waits for that); one that the
    // scheduler starts may take longer.
    static constexpr std::chrono::milliseconds kStartedSettle{3000};
    static constexpr std::chrono::milliseconds kSlurmSettle{10000};

    QCoro::Task<AgentStartOutcome> startThroughSlurm();
    QCoro::Task<bool> isWorkerHealthy(std::string url);
    QCoro::Task<std::string> freshWorkerUrl(std::size_t node);

    ClusterSession &m_session;
    SshClient &m_ssh;
    A2aClient &m_a2a;
    std::vector<std::string> m_workerUrls;
    std::vector<std::size_t> m_workerNodes;
    std::vector<AgentCard> m_agentCards;
    SlurmLauncher m_slurm;
    std::optional<SlurmOptions> m_slurmOptions;
};

}  // namespace velto
