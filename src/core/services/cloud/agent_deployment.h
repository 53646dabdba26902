#pragma once

#include <string>

#include <QCoroTask>

#include "clients/ssh/ssh_client.h"
#include "model/cluster_outcome.h"

namespace velto {

class ClusterSession;

// Puts the agent and the workload images on every node of the session's list: the agent
// matching each node's architecture; then, when every agent is in place and an archive
// directory is found, the images matching each node's GPU vendor. Every step works on
// settings::fanout() nodes at once (a sliding window), each node's outcome its own. A node's
// agent and its multi-node launcher keys (a new pair per deployment, /etc/velto-agent/ssh)
// are installed in one turn over one shared SSH connection.
class AgentDeployment {
public:
    AgentDeployment(ClusterSession &session, SshClient &ssh) : m_session(session), m_ssh(ssh) {}

    // An agent executable on a path every node shares (a cluster file system): deployment then
    // installs no agent, it only checks that each node can execute the file there; the
    // launcher keys and the images go to every node as before. "" = install the agent.
    void setSharedAgentPath(std::string path) { m_sharedAgentPath = std::move(path); }

    // Where deployAgents reports each node installed and each image archive begun.
    void setProgress(DeployProgressSink sink) { m_progress = std::move(sink); }

    QCoro::Task<AgentDeployOutcome> deployAgents();
    QCoro::Task<ContainerDeployment> deployContainers(std::string tarDirectory);

private:
    ClusterSession &m_session;
    SshClient &m_ssh;
    std::string m_sharedAgentPath;
    DeployProgressSink m_progress;
};

}  // namespace velto
