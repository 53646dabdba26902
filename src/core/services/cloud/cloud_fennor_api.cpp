#include "services/cloud/cloud_fennor_api.h"

#include <QUuid>

#include "services/cloud/node_connectivity.h"
#include "model/errors.h"
#include "model/settings.h"

namespace velto {

CloudFennorApi::CloudFennorApi(QString cloudBaseUrl)
    : m_sessionId(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()),
      m_a2aClient(std::make_unique<A2aClient>()),
      m_cloudClient(std::make_unique<CloudClient>(cloudBaseUrl.isEmpty() ? settings::cloudBaseUrl()
                                                                         : cloudBaseUrl)),
      m_sshClient(std::make_unique<SshClient>()) {}

CloudFennorApi::~CloudFennorApi() {
    if (!m_disposed) dispose();
}

std::string CloudFennorApi::effectiveSessionId(const std::string &callerSessionId) const {
    return m_sessionId ? *m_sessionId : callerSessionId;
}

void CloudFennorApi::requireClusterIps() const {
    if (m_clusterIps.empty()) throw BadStateError(kNoClusterIpsMessage);
}

QCoro::Task<Json> CloudFennorApi::submitClusterIps(std::vector<std::string> ips) {
    if (!m_sessionId) throw BadStateError("No session id. The cloud session cannot be created.");
    m_clusterIps = ips;
    throw NotAvailableError("Cloud session creation");
    co_return Json::object();
}

QCoro::Task<Json> CloudFennorApi::testNodes() {
    requireClusterIps();
    // Built before the co_await: GCC 12 destroys temporaries of an awaited call twice.
    SshSettings settings{sshUser, sshPort, sshPassword, sshKeyFilePath};
    auto test = testNodeConnectivity(*m_sshClient, m_clusterIps, std::move(settings));
    co_return co_await std::move(test);
}

QCoro::Task<StepConfigResponse> CloudFennorApi::getStepConfig(std::string sessionId, std::string) {
    (void)effectiveSessionId(sessionId);
    throw NotAvailableError("Step configuration query");
    co_return StepConfigResponse{};
}

QCoro::Task<Json> CloudFennorApi::deployAgents() {
    requireClusterIps();
    throw NotAvailableError("Agent deployment");
    co_return Json::object();
}

QCoro::Task<Json> CloudFennorApi::deployContainers(std::string) {
    requireClusterIps();
    throw NotAvailableError("Container deployment");
    co_return Json::object();
}

QCoro::Task<Json> CloudFennorApi::startAgents() {
    requireClusterIps();
    throw NotAvailableError("Agent start");
    co_return Json::object();
}

QCoro::Task<std::vector<AgentCard>> CloudFennorApi::discoverWorkers() {
    throw NotAvailableError("Worker discovery");
    co_return std::vector<AgentCard>{};
}

QCoro::AsyncGenerator<ValidationEvent> CloudFennorApi::runValidationStream(std::int64_t,
                                                                           std::string sessionId) {
    (void)effectiveSessionId(sessionId);
    throw NotAvailableError("Validation run");
    co_return;
}

QCoro::Task<std::vector<Json>> CloudFennorApi::getSuggestions(std::string) {
    throw NotAvailableError("Suggestion retrieval");
    co_return std::vector<Json>{};
}

QCoro::Task<std::int64_t> CloudFennorApi::clearSuggestions(std::string) {
    throw NotAvailableError("Suggestion clearing");
    co_return 0;
}

QCoro::Task<GenerateReportResponse> CloudFennorApi::generateReport(std::string sessionId) {
    (void)effectiveSessionId(sessionId);
    throw NotAvailableError("Report generation");
    co_return GenerateReportResponse{};
}

void CloudFennorApi::dispose() {
    if (m_disposed) return;
    m_disposed = true;
    // Order matters: stop the diagnostic poll before the clients it uses go away, then the
    // tunnels, then the two network clients.
    if (m_diagnosticExecutor) m_diagnosticExecutor->stopPolling();
    m_sshClient->teardownTunnels();
    m_a2aClient->close();
    m_cloudClient->close();
}

}  // namespace velto
