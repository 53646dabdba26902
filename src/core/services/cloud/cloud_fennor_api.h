#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/a2a/a2a_client.h"
#include "clients/cloud/cloud_client.h"
#include "services/fennor_api.h"
#include "clients/ssh/ssh_client.h"
#include "engine/diagnostic_executor.h"

namespace velto {

// The cloud-backed implementation of the cluster operations: SSH to the nodes, the agent
// protocol to the workers, REST to the cloud service.
class CloudFennorApi : public FennorApi {
public:
    // cloudBaseUrl empty: the configured setting (VELTO_CLOUD_URL or the default).
    explicit CloudFennorApi(QString cloudBaseUrl = {});
    ~CloudFennorApi() override;

    // SSH settings given by the operator; see the facade's setters.
    std::string sshUser;
    std::optional<std::string> sshPassword;
    int sshPort = 0;
    std::optional<std::string> sshKeyFilePath;

    QCoro::Task<SessionOutcome> submitClusterIps(std::vector<std::string> ips) override;
    QCoro::Task<NodeTestOutcome> testNodes() override;
    QCoro::Task<StepConfigResponse> getStepConfig(std::string sessionId, std::string stepId) override;
    QCoro::Task<AgentDeployOutcome> deployAgents() override;
    QCoro::Task<ContainerDeployment> deployContainers(std::string tarDirectory) override;
    QCoro::Task<AgentStartOutcome> startAgents() override;
    QCoro::Task<std::vector<AgentCard>> discoverWorkers() override;
    QCoro::AsyncGenerator<ValidationEvent> runValidationStream(std::int64_t round,
                                                               std::string sessionId) override;
    QCoro::Task<std::vector<Json>> getSuggestions(std::string sessionId) override;
    QCoro::Task<std::int64_t> clearSuggestions(std::string sessionId) override;
    QCoro::Task<GenerateReportResponse> generateReport(std::string sessionId) override;
    void dispose() override;

    std::optional<std::string> sessionId() const override { return m_sessionId; }
    void setSshUser(std::string user) override { sshUser = std::move(user); }
    void setSshPassword(std::optional<std::string> password) override { sshPassword = std::move(password); }
    void setSshPort(int port) override { sshPort = port; }
    void setSshKeyFilePath(std::optional<std::string> path) override { sshKeyFilePath = std::move(path); }
    QString cloudBaseUrl() const override { return m_cloudClient->baseUrl(); }

    const std::vector<std::string> &clusterIps() const { return m_clusterIps; }
    const std::vector<std::string> &workerUrls() const { return m_workerUrls; }
    const std::vector<std::size_t> &workerNodes() const { return m_workerNodes; }
    const std::vector<AgentCard> &agentCards() const { return m_agentCards; }
    A2aClient &a2aClient() { return *m_a2aClient; }
    CloudClient &cloudClient() { return *m_cloudClient; }
    SshClient &sshClient() { return *m_sshClient; }
    DiagnosticExecutor *diagnosticExecutor() { return m_diagnosticExecutor.get(); }
    bool isDisposed() const { return m_disposed; }

private:
    // The session id used when the facade holds one, else the caller's.
    std::string effectiveSessionId(const std::string &callerSessionId) const;
    void requireClusterIps() const;
    SshSettings sshSettings() const;
    // Fetches every worker's card; fails with the failures listed, keeping the cards found.
    QCoro::Task<void> discoverAll();
    QCoro::Task<bool> isWorkerHealthy(std::string url);
    // Before a run: every worker answers its health check, else gets a fresh tunnel to its
    // own node (or the node's direct address); without workers, one per node.
    QCoro::Task<void> ensureValidationWorkerUrls();
    QCoro::Task<std::string> freshWorkerUrl(std::size_t node);
    std::map<std::string, std::string> buildNodeWorkerUrlMap() const;
    void clearWorkers();
    static void consoleLine(const std::string &line);

    std::optional<std::string> m_sessionId;
    std::vector<std::string> m_clusterIps;
    std::vector<std::string> m_workerUrls;
    // The node (index into m_clusterIps) of each worker URL, side by side with m_workerUrls.
    std::vector<std::size_t> m_workerNodes;
    std::vector<AgentCard> m_agentCards;
    std::unique_ptr<DiagnosticExecutor> m_diagnosticExecutor;
    std::unique_ptr<A2aClient> m_a2aClient;
    std::unique_ptr<CloudClient> m_cloudClient;
    std::unique_ptr<SshClient> m_sshClient;
    bool m_disposed = false;
};

}  // namespace velto
