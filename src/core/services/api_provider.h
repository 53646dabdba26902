#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QString>

#include "services/fennor_api.h"

namespace velto {

// The one object the workflow asks for cluster operations. Every operation forwards to the
// implementation it holds (the cloud-backed one unless another is handed in) and answers its
// result unchanged.
class ApiProvider {
public:
    // impl null: a CloudFennorApi with the configured cloud address, or with the embedded
    // session service when none is configured (see resolveCloudEndpoint); the provider keeps
    // that service running until it is destroyed.
    explicit ApiProvider(std::unique_ptr<FennorApi> impl = nullptr);
    ~ApiProvider();
    ApiProvider(const ApiProvider &) = delete;
    ApiProvider &operator=(const ApiProvider &) = delete;

    // The implementation that serves every operation (the page's `_api`).
    FennorApi &api() { return *m_impl; }

    QCoro::Task<SessionOutcome> submitClusterIps(std::vector<std::string> ips);
    QCoro::Task<NodeTestOutcome> testNodes();
    QCoro::Task<StepConfigResponse> getStepConfig(std::string sessionId, std::string stepId);
    QCoro::Task<AgentDeployOutcome> deployAgents();
    QCoro::Task<ContainerDeployment> deployContainers(std::string tarDirectory);
    QCoro::Task<AgentStartOutcome> startAgents();
    QCoro::Task<std::vector<AgentCard>> discoverWorkers();
    QCoro::AsyncGenerator<ValidationEvent> runValidationStream(std::int64_t round, std::string sessionId);
    QCoro::Task<std::vector<Json>> getSuggestions(std::string sessionId);
    QCoro::Task<std::int64_t> clearSuggestions(std::string sessionId);
    QCoro::Task<GenerateReportResponse> generateReport(std::string sessionId);
    void dispose();

    // Write-only SSH settings, stored straight into the implementation for its next operation.
    void setSshUser(std::string user);
    void setSshPassword(std::optional<std::string> password);
    void setSshPort(int port);
    void setSshKeyFilePath(std::optional<std::string> path);

    // The cloud service base address the implementation talks to.
    QString cloudBaseUrl() const;

    // Whether the provider runs the embedded session service.
    bool embedsSessionService() const { return m_embedded != nullptr; }

private:
    // Declared before m_impl: the implementation (and its cloud client) goes first.
    std::shared_ptr<void> m_embedded;
    std::unique_ptr<FennorApi> m_impl;
    bool m_disposed = false;
};

}  // namespace velto
