#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QCoroAsyncGenerator>
#include <QString>
#include <QCoroTask>

#include "clients/a2a/a2a_models.h"
#include "clients/ssh/slurm_launcher.h"
#include "model/cluster_outcome.h"
#include "model/json.h"
#include "model/step_config.h"
#include "model/validation_event.h"

namespace velto {

// Answer of report generation: the flag and, when the service wrote one, the Markdown.
struct GenerateReportResponse {
    bool success = false;
    std::optional<std::string> markdown;
};

inline constexpr const char *kNoClusterIpsMessage = "No cluster IPs. Call submitClusterIps first.";

// The cluster operations the workflow asks for. Every operation but dispose is asynchronous.
// Operations on every node answer a typed outcome with one record per node, in node-list order
// (model/cluster_outcome.h); a failed node is reported there, never thrown. They throw only
// when a precondition is missing (no node list) or a client fails as a whole.
class FennorApi {
public:
    virtual ~FennorApi() = default;

    virtual QCoro::Task<SessionOutcome> submitClusterIps(std::vector<std::string> ips) = 0;
    virtual QCoro::Task<NodeTestOutcome> testNodes() = 0;
    virtual QCoro::Task<StepConfigResponse> getStepConfig(std::string sessionId, std::string stepId) = 0;
    virtual QCoro::Task<AgentDeployOutcome> deployAgents() = 0;
    virtual QCoro::Task<ContainerDeployment> deployContainers(std::string tarDirectory) = 0;
    // Where deployAgents reports how far it has come (an empty sink: nowhere). Implementations
    // without nodes of their own ignore it.
    virtual void setDeployProgress(DeployProgressSink sink) { (void)sink; }
    virtual QCoro::Task<AgentStartOutcome> startAgents() = 0;
    virtual QCoro::Task<std::vector<AgentCard>> discoverWorkers() = 0;
    // A single-subscription stream: iterate it once; leaving the loop cancels the run.
    virtual QCoro::AsyncGenerator<ValidationEvent> runValidationStream(std::int64_t round,
                                                                       std::string sessionId) = 0;
    virtual QCoro::Task<std::vector<Json>> getSuggestions(std::string sessionId) = 0;
    virtual QCoro::Task<std::int64_t> clearSuggestions(std::string sessionId) = 0;
    virtual QCoro::Task<GenerateReportResponse> generateReport(std::string sessionId) = 0;
    virtual void dispose() = 0;

    // The session id the implementation holds, if any; the page shows it once known.
    virtual std::optional<std::string> sessionId() const = 0;

    // The operator's SSH settings, effective for the next operation.
    virtual void setSshUser(std::string user) = 0;
    virtual void setSshPassword(std::optional<std::string> password) = 0;
    virtual void setSshPort(int port) = 0;
    virtual void setSshKeyFilePath(std::optional<std::string> path) = 0;
    // How agents start: over SSH (nullopt) or through a Slurm scheduler. Implementations
    // without nodes of their own ignore it.
    virtual void setSlurm(std::optional<SlurmOptions> options) { (void)options; }
    // Whether the agents run in a job of the scheduler right now.
    virtual bool holdsAgentJob() const { return false; }
    // Ends the agents that the scheduler started (cancels their job): answers "" or why the
    // job could not be released. Nothing to do for agents started over SSH.
    virtual QCoro::Task<std::string> releaseAgents() { co_return std::string(); }
    // Whether verdicts can be handed back to a scheduler (the agents start through one).
    virtual bool handsVerdictsToScheduler() const { return false; }
    // The scheduler's nodes, as its login node lists them. Throws SlurmError without one.
    virtual QCoro::Task<std::vector<SlurmNode>> schedulerNodes() {
        throw SlurmError("the agents do not start through a scheduler");
        co_return {};
    }
    // Drains the failed nodes (address -> reason), resumes the passed ones an earlier
    // validation drained; one change per node touched. Throws SlurmError without a scheduler.
    virtual QCoro::Task<std::vector<SchedulerChange>> applySchedulerVerdicts(std::map<std::string, std::string> failed,
                                                                             std::vector<std::string> passed) {
        (void)failed;
        (void)passed;
        throw SlurmError("the agents do not start through a scheduler");
        co_return {};
    }

    // The cloud service base address, or empty when the implementation has none.
    virtual QString cloudBaseUrl() const = 0;
};

}  // namespace velto
