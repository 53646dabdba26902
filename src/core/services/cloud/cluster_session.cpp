/*
 * Holds the cloud session id, the node list and the SSH settings, and runs the calls that need
 * them. submit records the nodes and then asks the cloud service to create the session under the
 * id. testNodes checks SSH reachability of the recorded nodes with a copy of the settings.
 * stepConfig fetches a step's configuration and checks the shape of the reply before returning the
 * test names.
 */
#include "services/cloud/cluster_session.h"

#include <QUuid>

#include "model/errors.h"
#include "model/json_decode.h"
#include "model/net_errors.h"
#include "services/cloud/node_connectivity.h"
#include "services/fennor_api.h"

namespace velto {

// The session id is a fresh random UUID written without braces.
ClusterSession::ClusterSession(CloudClient &cloud, SshClient &ssh)
    : m_cloud(cloud),
      m_sshClient(ssh),
      m_sessionId(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()) {}

std::string ClusterSession::effectiveSessionId(const std::string &callerSessionId) const {
    // The caller's id is used only when the session has no id of its own.
    return m_sessionId ? *m_sessionId : callerSessionId;
}

void ClusterSession::requireClusterIps() const {
    if (m_clusterIps.empty()) throw BadStateError(kNoClusterIpsMessage);
}

QCoro::Task<SessionOutcome> ClusterSession::submit(std::vector<std::string> ips) {
    if (!m_sessionId) throw BadStateError("No session id. The cloud session cannot be created.");
    // The list is stored before the cloud call, so it is kept even when creating the session
    // fails. It is copied because ips is moved into the call.
    m_clusterIps = ips;
    auto create = m_cloud.createSession(*m_sessionId, std::move(ips));
    SessionOutcome outcome;
    outcome.reply = co_await std::move(create);
    co_return outcome;
}

QCoro::Task<NodeTestOutcome> ClusterSession::testNodes() {
    requireClusterIps();
    // Built before the co_await: GCC 12 destroys temporaries of an awaited call twice.
    SshSettings settings = m_ssh;
    auto test = testNodeConnectivity(m_sshClient, m_clusterIps, std::move(settings));
    co_return co_await std::move(test);
}

QCoro::Task<StepConfigResponse> ClusterSession::stepConfig(std::string sessionId) {
    auto query = m_cloud.getStepConfig(effectiveSessionId(sessionId));
    const Json reply = co_await std::move(query);
    const auto tests = reply.find("tests");
    // A missing key and a value that is not a list fail alike.
    if (tests == reply.end() || !tests->is_array())
        throw TypeError("step configuration \"tests\" is not a list");
    StepConfigResponse response;
    for (const Json &t : *tests) {
        // The first element that is not a string aborts the call, and the error names that
        // element's JSON type. An empty list is accepted.
        if (!t.is_string()) throw TypeError("step configuration \"tests\" holds a " + json_decode::typeName(t));
        response.tests.push_back(t.get<std::string>());
    }
    const auto step = reply.find("step");
    if (step == reply.end() || !step->is_string()) throw TypeError("step configuration \"step\" is not a text");
    co_return response;
}

}  // namespace velto
