#include "services/api_provider.h"

#include "services/cloud/cloud_fennor_api.h"
#include "services/mock/mock_fennor_api.h"

namespace velto {

ApiProvider::ApiProvider(std::unique_ptr<FennorApi> impl)
    : _cloudApi(impl ? std::move(impl) : std::make_unique<CloudFennorApi>()),
      _mockApi(std::make_unique<MockFennorApi>()) {}

ApiProvider::~ApiProvider() {
    if (!_disposed) dispose();
}

QCoro::Task<Json> ApiProvider::submitClusterIps(std::vector<std::string> ips) {
    return _cloudApi->submitClusterIps(std::move(ips));
}
QCoro::Task<Json> ApiProvider::testNodes() { return _cloudApi->testNodes(); }
QCoro::Task<StepConfigResponse> ApiProvider::getStepConfig(std::string sessionId, std::string stepId) {
    return _cloudApi->getStepConfig(std::move(sessionId), std::move(stepId));
}
QCoro::Task<Json> ApiProvider::deployAgents() { return _cloudApi->deployAgents(); }
QCoro::Task<Json> ApiProvider::deployContainers(std::string tarDirectory) {
    return _cloudApi->deployContainers(std::move(tarDirectory));
}
QCoro::Task<Json> ApiProvider::startAgents() { return _cloudApi->startAgents(); }
QCoro::Task<std::vector<AgentCard>> ApiProvider::discoverWorkers() { return _cloudApi->discoverWorkers(); }
QCoro::AsyncGenerator<ValidationEvent> ApiProvider::runValidationStream(std::int64_t round,
                                                                        std::string sessionId) {
    return _cloudApi->runValidationStream(round, std::move(sessionId));
}
QCoro::Task<std::vector<Json>> ApiProvider::getSuggestions(std::string sessionId) {
    return _cloudApi->getSuggestions(std::move(sessionId));
}
QCoro::Task<std::int64_t> ApiProvider::clearSuggestions(std::string sessionId) {
    return _cloudApi->clearSuggestions(std::move(sessionId));
}
QCoro::Task<GenerateReportResponse> ApiProvider::generateReport(std::string sessionId) {
    return _cloudApi->generateReport(std::move(sessionId));
}

void ApiProvider::dispose() {
    if (_disposed) return;
    _disposed = true;
    _cloudApi->dispose();
}

void ApiProvider::setSshUser(std::string user) { _cloudApi->setSshUser(std::move(user)); }
void ApiProvider::setSshPassword(std::optional<std::string> password) {
    _cloudApi->setSshPassword(std::move(password));
}
void ApiProvider::setSshPort(int port) { _cloudApi->setSshPort(port); }
void ApiProvider::setSshKeyFilePath(std::optional<std::string> path) {
    _cloudApi->setSshKeyFilePath(std::move(path));
}

QString ApiProvider::cloudBaseUrl() const { return _cloudApi->cloudBaseUrl(); }

}  // namespace velto
