#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/json.h"
#include "support/loopback_http.h"

namespace velto::test {

// The body of a JSON-RPC reply whose result holds an optional text part and an optional data
// part, in this order.
std::string agentReply(const std::optional<Json> &data, const std::optional<std::string> &text = std::nullopt);

// One request an agent received: which agent, the skill and the data part's values.
struct AgentCall {
    int worker;
    std::string skill;
    Json values;
};

// W worker agents on loopback. `script(worker, values)` answers each "message/send"; without
// a script every test passes with status "PASSED". Calls are recorded in arrival order across
// all agents; `onCall` runs first, under the shared lock, for checks that need the order.
class ScriptedAgents {
public:
    using Script = std::function<HttpResponse(int worker, const Json &values)>;

    explicit ScriptedAgents(int workers, Script script = {});

    // Worker base URLs, ending in "/".
    std::vector<std::string> urls() const;
    std::vector<AgentCall> calls() const;
    // Calls of one skill ("host-check", "container-workload", "inventory-collection").
    std::vector<AgentCall> callsOf(const std::string &skill) const;
    LoopbackHttpServer &server(int worker) { return *m_servers[static_cast<std::size_t>(worker)]; }

    std::function<void(const AgentCall &)> onCall;     // before the script, under the lock
    std::function<void(const AgentCall &)> onAnswer;   // after the script, under the lock

private:
    mutable std::mutex m_mutex;
    std::vector<AgentCall> m_calls;
    Script m_script;
    std::vector<std::unique_ptr<LoopbackHttpServer>> m_servers;
};

}  // namespace velto::test
