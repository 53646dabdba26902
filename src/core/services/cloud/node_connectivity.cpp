#include "services/cloud/node_connectivity.h"

namespace velto {

QCoro::Task<NodeTestOutcome> testNodeConnectivity(SshClient &client, std::vector<std::string> addresses,
                                       SshSettings settings) {
    // Every test is started before the first is awaited, so they all run at the same time.
    std::vector<QCoro::Task<SshResult>> running;
    running.reserve(addresses.size());
    for (const auto &address : addresses) running.push_back(client.testConnection(address, settings));

    NodeTestOutcome outcome;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const SshResult r = co_await std::move(running[i]);
        NodeReachability node;
        node.hostname = addresses[i];
        node.reachable = r.success;
        if (r.success) node.info = r.stdOut;
        else node.error = r.error.value_or(std::string());
        outcome.nodes.push_back(std::move(node));
    }
    co_return outcome;
}

}  // namespace velto
