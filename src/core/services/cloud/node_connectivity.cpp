#include "services/cloud/node_connectivity.h"

#include "services/fan_out.h"

namespace velto {

QCoro::Task<NodeTestOutcome> testNodeConnectivity(SshClient &client, std::vector<std::string> addresses,
                                                  SshSettings settings) {
    auto tests = fanOut<SshResult>(addresses.size(), [&](std::size_t i) {
        return client.testConnection(addresses[i], settings);
    });
    const std::vector<SshResult> results = co_await std::move(tests);

    NodeTestOutcome outcome;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const SshResult &r = results[i];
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
