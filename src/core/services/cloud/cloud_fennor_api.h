#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/a2a/a2a_client.h"
#include "clients/cloud/cloud_client.h"
#include "clients/ssh/ssh_client.h"
#include "engine/diagnostic_executor.h"
#include "services/fennor_api.h"

namespace velto {

class AgentDeployment;
class ClusterSession;
class SessionReports;
class ValidationWiring;
class WorkerPool;

// The cloud-backed implementation of the cluster operations: SSH to the nodes, the agent
// protocol to the workers, REST to the cloud service. It owns the three clients and composes
// one part per concern, each working with the clients it is handed:
//   ClusterSession    session id, node list, SSH settings; submit, node test, step config
//   AgentDeployment   agents and workload images on every node
//   WorkerPool        agent start, worker URLs and discovery, repair before a run
//   ValidationWiring  the run's coordinator and the diagnostic executor
//   SessionReports    suggestions and the report
class CloudFennorApi : public FennorApi {
public:
    // cloudBaseUrl empty: the configured setting (VELTO_CLOUD_URL or the default).
    explicit CloudFennorApi(QString cloudBaseUrl = {});
    ~CloudFennorApi() override;

    QCoro::Task<SessionOutcome> submitClusterIps(std::vector<std::string> ips) override;
    QCoro::Task<NodeTestOutcome> testNodes() override;
    QCoro::Task<StepConfigResponse> getStepConfig(std::string sessionId, std::string stepId) override;
    QCoro::Task<AgentDeployOutcome> deployAgents() override;
    void setDeployProgress(DeployProgressSink sink) override;
    QCoro::Task<ContainerDeployment> deployContainers(std::string tarDirectory) override;
    QCoro::Task<AgentStartOutcome> startAgents() override;
    QCoro::Task<std::vector<AgentCard>> discoverWorkers() override;
    QCoro::AsyncGenerator<ValidationEvent> runValidationStream(std::int64_t round,
                                                               std::string sessionId) override;
    QCoro::Task<std::vector<Json>> getSuggestions(std::string sessionId) override;
    QCoro::Task<std::int64_t> clearSuggestions(std::string sessionId) override;
    QCoro::Task<GenerateReportResponse> generateReport(std::string sessionId) override;
    void dispose() override;

    std::optional<std::string> sessionId() const override;
    void setSshUser(std::string user) override;
    void setSshPassword(std::optional<std::string> password) override;
    void setSshPort(int port) override;
    void setSshKeyFilePath(std::optional<std::string> path) override;
    QString cloudBaseUrl() const override { return m_cloudClient->baseUrl(); }

    // The SSH settings the operator gave (user "", port 0, no password, no identity file
    // until set).
    const SshSettings &sshSettings() const;
    const std::vector<std::string> &clusterIps() const;
    const std::vector<std::string> &workerUrls() const;
    const std::vector<std::size_t> &workerNodes() const;
    const std::vector<AgentCard> &agentCards() const;
    A2aClient &a2aClient() { return *m_a2aClient; }
    CloudClient &cloudClient() { return *m_cloudClient; }
    SshClient &sshClient() { return *m_sshClient; }
    DiagnosticExecutor *diagnosticExecutor();
    bool isDisposed() const { return m_disposed; }

    // Agents started through a Slurm scheduler (nullopt: over SSH, the default); see
    // WorkerPool::setSlurm. dispose() releases a job still held.
    void setSlurm(std::optional<SlurmOptions> options) override;
    const std::optional<SlurmOptions> &slurmOptions() const;
    SlurmLauncher &slurmLauncher();
    // Cancels the scheduler's job of the agents, when one is held; "" or why it failed.
    QCoro::Task<std::string> releaseAgents() override;
    bool holdsAgentJob() const override;
    // The scheduler is the Slurm launcher's: its login node, else the first node of the list.
    bool handsVerdictsToScheduler() const override;
    QCoro::Task<std::vector<SlurmNode>> schedulerNodes() override;
    QCoro::Task<std::vector<SchedulerChange>> applySchedulerVerdicts(std::map<std::string, std::string> failed,
                                                                     std::vector<std::string> passed) override;

private:
    // The clients first: the parts hold references to them.
    std::unique_ptr<A2aClient> m_a2aClient;
    std::unique_ptr<CloudClient> m_cloudClient;
    std::unique_ptr<SshClient> m_sshClient;
    std::unique_ptr<ClusterSession> m_session;
    std::unique_ptr<AgentDeployment> m_deployment;
    std::unique_ptr<WorkerPool> m_workers;
    std::unique_ptr<ValidationWiring> m_validation;
    std::unique_ptr<SessionReports> m_reports;
    std::string schedulerLoginNode() const;

    bool m_disposed = false;
};

}  // namespace velto
