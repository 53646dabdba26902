#include "services/cloud/node_connectivity.h"

namespace velto {

QCoro::Task<Json> testNodeConnectivity(SshClient &client, std::vector<std::string> addresses,
                                       SshSettings settings) {
    // Every test is started before the first is awaited, so they all run at the same time.
    std::vector<QCoro::Task<SshResult>> running;
    running.reserve(addresses.size());
    for (const auto &address : addresses) running.push_back(client.testConnection(address, settings));

    bool allReachable = true;
    Json nodes = Json::array();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const SshResult r = co_await std::move(running[i]);
        Json node = Json::object();
        node["hostname"] = addresses[i];
        node["status"] = r.success ? "reachable" : "unreachable";
        if (r.success) {
            node["info"] = r.stdOut;
        } else {
            allReachable = false;
            node["error"] = r.error.value_or(std::string());
        }
        nodes.push_back(std::move(node));
    }
    Json result = Json::object();
    result["success"] = allReachable;
    result["nodes"] = std::move(nodes);
    co_return result;
}

}  // namespace velto
