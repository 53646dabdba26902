#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "clients/cloud/cloud_client.h"
#include "clients/ssh/ssh_client.h"
#include "model/cluster_outcome.h"
#include "model/step_config.h"

namespace velto {

// The session and its node list: the session id the facade holds from its construction, the
// node addresses last submitted, and the operator's SSH settings that every operation on the
// nodes uses. Answers the operations that need nothing more: submitting the list, testing
// every node over SSH, and the first step's check list.
class ClusterSession {
public:
    ClusterSession(CloudClient &cloud, SshClient &ssh);

    const std::optional<std::string> &sessionId() const { return m_sessionId; }
    // The facade's own session id when it holds one, else the caller's.
    std::string effectiveSessionId(const std::string &callerSessionId) const;

    const std::vector<std::string> &clusterIps() const { return m_clusterIps; }
    // Throws the state error that names submitClusterIps when no node list was submitted.
    void requireClusterIps() const;

    // The operator's SSH settings as given, effective for the next operation.
    const SshSettings &sshSettings() const { return m_ssh; }
    SshSettings &sshSettings() { return m_ssh; }

    // Keeps a copy of the list (also when the cloud call then fails) and creates the cloud
    // session for it; answers the service's reply unchanged.
    QCoro::Task<SessionOutcome> submit(std::vector<std::string> ips);
    // Every node of the list at once, in list order.
    QCoro::Task<NodeTestOutcome> testNodes();
    // The check list of the first health step; the reply's "tests" must be a list of texts and
    // its "step" a text.
    QCoro::Task<StepConfigResponse> stepConfig(std::string sessionId);

private:
    CloudClient &m_cloud;
    SshClient &m_sshClient;
    std::optional<std::string> m_sessionId;
    std::vector<std::string> m_clusterIps;
    SshSettings m_ssh;
};

}  // namespace velto
