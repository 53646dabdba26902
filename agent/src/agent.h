#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "checks.h"
#include "host.h"
#include "profile.h"
#include "simulation.h"

namespace velto::agent {

extern const char *const kAgentVersion;

// What the agent takes from its environment and its installation directory.
struct AgentConfig {
    std::string nodeId = "unknown";
    int port = 9200;
    std::string vendorHint;          // VELTO_VENDOR
    bool strict = false;             // VELTO_STRICT_HEALTH_CHECKS=1
    bool simulateWorkloads = false;  // workloads answered from the simulated node
    std::optional<SimulationConfig> simulation;
    std::optional<std::string> profileFile;  // operator's profile file, when present
    std::string hostRoot;            // VELTO_HOST_ROOT: read /proc, /sys, /etc below this
    int workloadTimeoutSeconds = 4 * 3600;
    std::map<std::string, std::string> env;
};

// Reads the configuration from the environment and the executable's directory. Throws
// std::runtime_error for a simulation or profile file that cannot be used.
AgentConfig configFromEnvironment(const std::string &exeDir);

// A JSON-RPC failure answered to the caller: the code and the message.
struct RpcError {
    int code;
    std::string message;
};

// The agent's behaviour without the HTTP layer: the card, the skills and the JSON-RPC
// envelope. Safe to call from several threads at once.
class Agent {
public:
    Agent(AgentConfig config, std::unique_ptr<Host> host);

    Json card(const std::string &url) const;
    // One JSON-RPC request body -> the response body (result or error object).
    std::string handleRpc(const std::string &body);
    // One skill call; throws RpcError for a request the agent refuses.
    Json runSkill(const Json &data);

    Json inventory();
    CheckResult hostCheck(const std::string &testId);
    CheckResult workload(const std::string &testId, const Json &data);

    const Profile *profile() const { return m_profile ? &*m_profile : nullptr; }
    const std::string &profileProblem() const { return m_profileProblem; }
    const AgentConfig &config() const { return m_config; }
    bool simulated() const { return m_config.simulation.has_value(); }

private:
    CheckContext context() const;
    void chooseProfile();
    Json resultMessage(const std::string &testId, const CheckResult &r, double seconds) const;

    AgentConfig m_config;
    std::unique_ptr<Host> m_host;
    std::optional<Profile> m_profile;
    std::string m_profileProblem;
    mutable CounterMemory m_counters;
    std::mutex m_baselineMutex;
    std::optional<long long> m_eccBaseline;
};

// Known workload test ids.
bool isWorkloadTest(const std::string &testId);

// Turns what a workload image printed into a verdict against the profile's floors. The image
// prints any console text and, as its last such line, "VELTO_RESULT " followed by a JSON
// object with a "metrics" object; what each test must report is listed in README.md.
CheckResult gateWorkload(const std::string &testId, const std::string &output, int exitCode, const Profile &profile);

// The console output a simulated workload image prints for this test on this profile.
std::string simulatedWorkloadOutput(const std::string &testId, const Profile &profile, const SimulationConfig &sim, int worldSize);

}  // namespace velto::agent
