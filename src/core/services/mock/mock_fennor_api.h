#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "services/fennor_api.h"

namespace velto {

// The mock's hold/release gate: while closed, every operation and every stream event waits.
class MockGate : public QObject {
    Q_OBJECT
public:
    bool closed = false;
    int waiting = 0;
signals:
    void opened();
};

// An implementation of the contract with scripted answers, for the page's tests and for
// running the views without a cluster. Each handler may throw to script a failure; a handler
// that is not set answers a canned success built from the submitted node list. Every call is
// recorded by name, in call order.
class MockFennorApi : public FennorApi {
public:
    MockFennorApi();

    std::function<SessionOutcome(const std::vector<std::string> &)> onSubmitClusterIps;
    std::function<NodeTestOutcome()> onTestNodes;
    std::function<StepConfigResponse(const std::string &sessionId, const std::string &stepId)> onGetStepConfig;
    std::function<AgentDeployOutcome()> onDeployAgents;
    std::function<ContainerDeployment(const std::string &)> onDeployContainers;
    std::function<AgentStartOutcome()> onStartAgents;
    std::function<std::vector<AgentCard>()> onDiscoverWorkers;
    // The events of a run, in order; `streamErrorAfterEvents` makes the stream fail after them.
    std::function<std::vector<ValidationEvent>(std::int64_t round, const std::string &sessionId)> onRunValidation;
    std::optional<std::string> streamErrorAfterEvents;
    std::function<std::vector<Json>(const std::string &)> onGetSuggestions;
    std::function<std::int64_t(const std::string &)> onClearSuggestions;
    std::function<GenerateReportResponse(const std::string &)> onGenerateReport;

    // Holds every operation (and every stream event) at the gate until release, so that a test
    // can act while an operation is in flight; heldCalls() counts those waiting.
    void hold() { m_gate->closed = true; }
    void release();
    int heldCalls() const { return m_gate->waiting; }

    // Observations.
    std::vector<std::string> calls;
    std::vector<std::string> submittedIps;
    std::string sshUser;
    std::optional<std::string> sshPassword;
    int sshPort = 0;
    std::optional<std::string> sshKeyFilePath;
    std::optional<std::string> sessionIdValue = std::string("mock-session");
    int disposeCount = 0;
    int eventsDelivered = 0;
    // The sink the caller handed over for the deployment's progress (a handler may call it).
    DeployProgressSink deployProgress;

    QCoro::Task<SessionOutcome> submitClusterIps(std::vector<std::string> ips) override;
    QCoro::Task<NodeTestOutcome> testNodes() override;
    QCoro::Task<StepConfigResponse> getStepConfig(std::string sessionId, std::string stepId) override;
    QCoro::Task<AgentDeployOutcome> deployAgents() override;
    QCoro::Task<ContainerDeployment> deployContainers(std::string tarDirectory) override;
    void setDeployProgress(DeployProgressSink sink) override { deployProgress = std::move(sink); }
    QCoro::Task<AgentStartOutcome> startAgents() override;
    QCoro::Task<std::vector<AgentCard>> discoverWorkers() override;
    QCoro::AsyncGenerator<ValidationEvent> runValidationStream(std::int64_t round,
                                                               std::string sessionId) override;
    QCoro::Task<std::vector<Json>> getSuggestions(std::string sessionId) override;
    QCoro::Task<std::int64_t> clearSuggestions(std::string sessionId) override;
    QCoro::Task<GenerateReportResponse> generateReport(std::string sessionId) override;
    void dispose() override { ++disposeCount; calls.push_back("dispose"); }

    std::optional<std::string> sessionId() const override { return sessionIdValue; }
    void setSshUser(std::string user) override { sshUser = std::move(user); }
    void setSshPassword(std::optional<std::string> password) override { sshPassword = std::move(password); }
    void setSshPort(int port) override { sshPort = port; }
    void setSshKeyFilePath(std::optional<std::string> path) override { sshKeyFilePath = std::move(path); }
    QString cloudBaseUrl() const override { return QStringLiteral("mock://cloud"); }

    // Canned answers: every submitted node succeeded (agents on amd64, each worker reached
    // through a tunnel on its own local port).
    NodeTestOutcome allReachable() const;
    AgentDeployOutcome allDeployed() const;
    AgentStartOutcome allStarted() const;
    static std::vector<ValidationEvent> passingRun();

private:
    QCoro::Task<void> pause();

    std::unique_ptr<MockGate> m_gate = std::make_unique<MockGate>();
};

}  // namespace velto
