#pragma once

#include <string>
#include <vector>

#include "model/cluster_outcome.h"

namespace velto::test {

// Per-node records for scripting the contract's mock: a node that succeeded, or one that
// failed with the given error text.
inline NodeReachability reachable(std::string host) { return {std::move(host), true, "Linux", {}}; }
inline NodeReachability unreachable(std::string host, std::string error = {}) {
    return {std::move(host), false, {}, std::move(error)};
}
inline AgentInstall installed(std::string host) { return {std::move(host), true, "amd64", false, {}}; }
inline AgentInstall notInstalled(std::string host, std::string error = {}) {
    return {std::move(host), false, "amd64", false, std::move(error)};
}
inline AgentStart running(std::string host) {
    return {std::move(host), true, "http://127.0.0.1:9200/", "ssh", {}, {}};
}
inline AgentStart notStarted(std::string host, std::string error = {}) {
    std::string url = "http://" + host + ":9200/";
    return {std::move(host), false, std::move(url), "not-started", {}, std::move(error)};
}

}  // namespace velto::test
