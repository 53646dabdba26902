#pragma once

#include <string>
#include <vector>

#include <QCoroTask>

#include "clients/ssh/ssh_client.h"
#include "model/json.h"

namespace velto {

// Tests every address at once with SshClient::testConnection and answers the result map:
// "success" (every node reachable) and "nodes", one map per address in list order with
// "hostname", "status" ("reachable"/"unreachable") and "info" or "error". A failure of the
// operator's SSH configuration file is thrown, not reported per node.
QCoro::Task<Json> testNodeConnectivity(SshClient &client, std::vector<std::string> addresses,
                                       SshSettings settings);

}  // namespace velto
