#include "services/api_provider.h"

#include "services/cloud/cloud_fennor_api.h"
#include "services/cloud_endpoint.h"

namespace velto {

namespace {
std::unique_ptr<FennorApi> cloudBacked(std::shared_ptr<void> &keepAlive) {
    CloudEndpoint endpoint = resolveCloudEndpoint();
    auto api = std::make_unique<CloudFennorApi>(endpoint.url);
    api->cloudClient().setBearerToken(endpoint.token);
    keepAlive = std::move(endpoint.keepAlive);
    return api;
}
}  // namespace

ApiProvider::ApiProvider(std::unique_ptr<FennorApi> impl)
    : m_impl(impl ? std::move(impl) : cloudBacked(m_embedded)) {}

ApiProvider::~ApiProvider() {
    if (!m_disposed) dispose();
}

QCoro::Task<SessionOutcome> ApiProvider::submitClusterIps(std::vector<std::string> ips) {
    return m_impl->submitClusterIps(std::move(ips));
}
QCoro::Task<NodeTestOutcome> ApiProvider::testNodes() { return m_impl->testNodes(); }
QCoro::Task<StepConfigResponse> ApiProvider::getStepConfig(std::string sessionId, std::string stepId) {
    return m_impl->getStepConfig(std::move(sessionId), std::move(stepId));
}
QCoro::Task<AgentDeployOutcome> ApiProvider::deployAgents() { return m_impl->deployAgents(); }
QCoro::Task<ContainerDeployment> ApiProvider::deployContainers(std::string tarDirectory) {
    return m_impl->deployContainers(std::move(tarDirectory));
}
QCoro::Task<AgentStartOutcome> ApiProvider::startAgents() { return m_impl->startAgents(); }
QCoro::Task<std::vector<AgentCard>> ApiProvider::discoverWorkers() { return m_impl->discoverWorkers(); }
QCoro::AsyncGenerator<ValidationEvent> ApiProvider::runValidationStream(std::int64_t round,
                                                                        std::string sessionId) {
    return m_impl->runValidationStream(round, std::move(sessionId));
}
QCoro::Task<std::vector<Json>> ApiProvider::getSuggestions(std::string sessionId) {
    return m_impl->getSuggestions(std::move(sessionId));
}
QCoro::Task<std::int64_t> ApiProvider::clearSuggestions(std::string sessionId) {
    return m_impl->clearSuggestions(std::move(sessionId));
}
QCoro::Task<GenerateReportResponse> ApiProvider::generateReport(std::string sessionId) {
    return m_impl->generateReport(std::move(sessionId));
}

void ApiProvider::dispose() {
    if (m_disposed) return;
    m_disposed = true;
    m_impl->dispose();
}

void ApiProvider::setSshUser(std::string user) { m_impl->setSshUser(std::move(user)); }
void ApiProvider::setSshPassword(std::optional<std::string> password) {
    m_impl->setSshPassword(std::move(password));
}
void ApiProvider::setSshPort(int port) { m_impl->setSshPort(port); }
void ApiProvider::setSshKeyFilePath(std::optional<std::string> path) {
    m_impl->setSshKeyFilePath(std::move(path));
}

QString ApiProvider::cloudBaseUrl() const { return m_impl->cloudBaseUrl(); }

}  // namespace velto
