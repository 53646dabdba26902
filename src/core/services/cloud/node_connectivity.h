#pragma once

#include <string>
#include <vector>

#include <QCoroTask>

#include "clients/ssh/ssh_client.h"
#include "model/cluster_outcome.h"

namespace velto {

// Tests every address with SshClient::testConnection, settings::fanout() of them at once,
// and answers one record per address, in list order: reachable with the remote lines, or
// unreachable with the error. A failure of the operator's SSH configuration file is thrown, not reported per node.
QCoro::Task<NodeTestOutcome> testNodeConnectivity(SshClient &client, std::vector<std::string> addresses,
                                       SshSettings settings);

}  // namespace velto
