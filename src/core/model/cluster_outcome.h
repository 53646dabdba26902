#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/json.h"

namespace velto {

// Typed outcomes of the cluster operations that act on every node. Each node's record says
// whether that node succeeded and why not; an operation succeeded only when every node (and
// every sub-operation it reports) did, so `success()` is derived and cannot disagree with the
// nodes. `toJson()` writes the result map that fennor-cli prints: the same keys in the same
// order, optional keys left out rather than null, "error" only on a node that failed.

// One node's SSH test.
struct NodeReachability {
    std::string hostname;
    bool reachable = false;
    std::string info;   // the remote hostname and uname lines; written only when reachable
    std::string error;  // written only when unreachable
    bool succeeded() const { return reachable; }
    // hostname, status ("reachable"/"unreachable"), info or error.
    Json toJson() const;
};

// One node's agent installation.
struct AgentInstall {
    std::string hostname;
    bool deployed = false;
    std::string arch;  // "amd64", "arm64" or what the node reported
    bool retried = false;
    std::string error;  // written only when not deployed
    // The multi-node launcher's keys (/etc/velto-agent/ssh): absent when not tried (the agent
    // was not deployed), else whether they are in place and, when not, why. Only multi-node
    // collectives need them, so they do not decide the deployment.
    std::optional<bool> launcherKeys;
    std::string launcherKeysError;
    // The shared path the node runs the agent from; nothing was installed then ("" = installed).
    std::string sharedAgent;
    bool succeeded() const { return deployed; }
    // hostname, deployed, arch, retried, error; launcher_keys (and launcher_keys_error) when
    // tried; shared_agent when the agent is on a shared path.
    Json toJson() const;
};

// One node's load of one workload image.
struct ImageLoad {
    std::string hostname;
    std::optional<std::string> vendor;  // only on real loads, not on preflight failures
    bool loaded = false;
    std::string output;  // written only when loaded
    std::string error;   // written only when not loaded
    // Where the node's copy of the archive came from: "workstation" or the address of the
    // node that relayed it ("" = not recorded); why relaying gave way to the direct copy.
    std::string source;
    std::string relayFallback;
    bool succeeded() const { return loaded; }
    // hostname, vendor, loaded, output or error; source and relay_fallback when set.
    Json toJson() const;
};

// One image (or one preflight failure, named "vendor-detection" / "tar-preflight") over the
// nodes of one GPU vendor.
struct ImageOutcome {
    std::string name;
    std::string tar;
    std::string vendor;
    std::vector<ImageLoad> nodes;
    bool succeeded() const;
    // name, tar, vendor, nodes.
    Json toJson() const;
};

// The image loads of a deployment: every image on every node of its vendor, or the failure of
// the whole phase (the archive directory is missing).
struct ContainerDeployment {
    std::vector<ImageOutcome> images;
    std::optional<std::string> error;
    bool success() const;
    // success, error, images.
    Json toJson() const;
};

// One node's agent start and how its worker is reached.
struct AgentStart {
    std::string hostname;
    bool started = false;
    std::string a2aUrl;
    std::string tunnelMode;   // "ssh", "direct-fallback" or "not-started"
    std::string tunnelError;  // written only when not empty
    std::string error;        // written only when not started
    std::string slurmJob;     // the scheduler's job the agent runs in; written only when not empty
    bool succeeded() const { return started; }
    // hostname, started, a2a_url, tunnel_mode, tunnel_error, error, slurm_job.
    Json toJson() const;
};

// An operation's per-node records, in node-list order.
template <class Node>
struct NodeOutcomes {
    std::vector<Node> nodes;

    bool success() const {
        for (const Node &n : nodes)
            if (!n.succeeded()) return false;
        return true;
    }
    // The first node that failed, if any.
    const Node *firstFailure() const {
        for (const Node &n : nodes)
            if (!n.succeeded()) return &n;
        return nullptr;
    }
    // success, nodes.
    Json toJson() const {
        Json list = Json::array();
        for (const Node &n : nodes) list.push_back(n.toJson());
        Json map = Json::object();
        map["success"] = success();
        map["nodes"] = std::move(list);
        return map;
    }
};

using NodeTestOutcome = NodeOutcomes<NodeReachability>;
using AgentStartOutcome = NodeOutcomes<AgentStart>;

// The agents on every node and, when every agent was installed and archives were found, the
// image loads.
struct AgentDeployOutcome {
    std::vector<AgentInstall> nodes;
    std::optional<ContainerDeployment> containers;
    bool success() const;
    // success, nodes, containers.
    Json toJson() const;
};

// How far a deployment has come while it runs: the agents installed so far, then the image
// archive being distributed and loaded. `text()` is the line the operator sees under the
// wizard's spinner.
struct DeployProgress {
    enum class Phase { agents, images };
    Phase phase = Phase::agents;
    std::size_t done = 0;   // agents: nodes finished; images: archives finished
    std::size_t total = 0;  // agents: nodes; images: archives
    std::string archive;    // images: the archive in progress
    std::string text() const;
    bool operator==(const DeployProgress &) const = default;
};
using DeployProgressSink = std::function<void(const DeployProgress &)>;

// The session service's answer to the node list: its reply unchanged, and the session id it
// names, if any.
struct SessionOutcome {
    Json reply = Json::object();
    std::optional<std::string> sessionId() const;
    Json toJson() const { return reply; }
};

}  // namespace velto
