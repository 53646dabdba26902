#include "support/scripted_agents.h"

namespace velto::test {

std::string agentReply(const std::optional<Json> &data, const std::optional<std::string> &text) {
    Json parts = Json::array();
    if (text) parts.push_back(Json{{"kind", "text"}, {"text", *text}});
    if (data) parts.push_back(Json{{"kind", "data"}, {"data", *data}});
    Json result = Json::object();
    result["role"] = "agent";
    result["parts"] = parts;
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = "1";
    reply["result"] = result;
    return reply.dump();
}

ScriptedAgents::ScriptedAgents(int workers, Script script) : m_script(std::move(script)) {
    for (int w = 0; w < workers; ++w) {
        m_servers.push_back(std::make_unique<LoopbackHttpServer>([this, w](const HttpRequest &req) {
            AgentCall call{w, "", Json::object()};
            try {
                const Json data = Json::parse(req.body)["params"]["message"]["parts"][0]["data"];
                call.skill = data.value("skill", "");
                call.values = data;
            } catch (...) {
            }
            {
                std::lock_guard lock(m_mutex);
                m_calls.push_back(call);
                if (onCall) onCall(call);
            }
            HttpResponse response;
            if (m_script) {
                response = m_script(w, call.values);
            } else {
                response.body = agentReply(Json{{"status", "PASSED"}}, "ok");
            }
            {
                std::lock_guard lock(m_mutex);
                if (onAnswer) onAnswer(call);
            }
            return response;
        }));
    }
}

std::vector<std::string> ScriptedAgents::urls() const {
    std::vector<std::string> out;
    for (const auto &server : m_servers) out.push_back(server->url() + "/");
    return out;
}

std::vector<AgentCall> ScriptedAgents::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<AgentCall> ScriptedAgents::callsOf(const std::string &skill) const {
    std::vector<AgentCall> out;
    for (auto &call : calls())
        if (call.skill == skill) out.push_back(call);
    return out;
}

}  // namespace velto::test
