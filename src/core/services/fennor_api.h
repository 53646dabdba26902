#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QCoroAsyncGenerator>
#include <QString>
#include <QCoroTask>

#include "clients/a2a/a2a_models.h"
#include "model/json.h"
#include "model/step_config.h"
#include "model/validation_event.h"

namespace velto {

// Answer of report generation: the flag and, when the service wrote one, the Markdown.
struct GenerateReportResponse {
    bool success = false;
    std::optional<std::string> markdown;
};

// Result maps. Operations that act on every node answer an object with "success" (true only
// when every node succeeded) and "nodes" (one map per node, in node-list order, each with
// "hostname", the operation's own flag, and "error" only when that node failed). Optional keys
// are left out, never null.
namespace result_map {
// The "success" flag of a result map; a missing or non-boolean value counts as false.
inline bool succeeded(const Json &map) {
    if (!map.is_object()) return false;
    auto it = map.find("success");
    return it != map.end() && it->is_boolean() && it->get<bool>();
}
}  // namespace result_map

inline constexpr const char *kNoClusterIpsMessage = "No cluster IPs. Call submitClusterIps first.";

// The cluster operations the workflow asks for. Every operation but dispose is asynchronous.
class FennorApi {
public:
    virtual ~FennorApi() = default;

    virtual QCoro::Task<Json> submitClusterIps(std::vector<std::string> ips) = 0;
    virtual QCoro::Task<Json> testNodes() = 0;
    virtual QCoro::Task<StepConfigResponse> getStepConfig(std::string sessionId, std::string stepId) = 0;
    virtual QCoro::Task<Json> deployAgents() = 0;
    virtual QCoro::Task<Json> deployContainers(std::string tarDirectory) = 0;
    virtual QCoro::Task<Json> startAgents() = 0;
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

    // The cloud service base address, or empty when the implementation has none.
    virtual QString cloudBaseUrl() const = 0;
};

}  // namespace velto
