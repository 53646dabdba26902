/*
 * Writes the per-node outcome records as the ordered JSON maps the CLI prints, and derives the
 * aggregate success flags from the nodes. ImageLoad records roll up into ImageOutcome, those into
 * ContainerDeployment, and that plus the AgentInstall records make up AgentDeployOutcome. Each
 * level's success is recomputed from the level below on every call rather than stored. Because
 * Json keeps insertion order, the order of the assignments in each toJson is the key order of the
 * output.
 */
#include "model/cluster_outcome.h"

#include <algorithm>

#include "model/json_decode.h"

namespace velto {

Json NodeReachability::toJson() const {
    Json map = Json::object();
    map["hostname"] = hostname;
    map["status"] = reachable ? "reachable" : "unreachable";
    // Exactly one of "info" and "error" is written, chosen by reachable.
    if (reachable) map["info"] = info;
    else map["error"] = error;
    return map;
}

Json AgentInstall::toJson() const {
    Json map = Json::object();
    map["hostname"] = hostname;
    map["deployed"] = deployed;
    map["arch"] = arch;
    map["retried"] = retried;
    if (!deployed) map["error"] = error;
    if (!sharedAgent.empty()) map["shared_agent"] = sharedAgent;
    // Three states: absent writes no key, true writes "launcher_keys": true, and false also writes
    // launcher_keys_error, which may be an empty string.
    if (launcherKeys) {
        map["launcher_keys"] = *launcherKeys;
        if (!*launcherKeys) map["launcher_keys_error"] = launcherKeysError;
    }
    return map;
}

Json ImageLoad::toJson() const {
    Json map = Json::object();
    map["hostname"] = hostname;
    // "vendor" is written only when set, and then before "loaded".
    if (vendor) map["vendor"] = *vendor;
    map["loaded"] = loaded;
    if (loaded) map["output"] = output;
    else map["error"] = error;
    if (!source.empty()) map["source"] = source;
    if (!relayFallback.empty()) map["relay_fallback"] = relayFallback;
    return map;
}

bool ImageOutcome::succeeded() const {
    // all_of over no nodes is true, so an image with an empty node list counts as succeeded.
    return std::all_of(nodes.begin(), nodes.end(), [](const ImageLoad &n) { return n.succeeded(); });
}

Json ImageOutcome::toJson() const {
    Json list = Json::array();
    for (const ImageLoad &n : nodes) list.push_back(n.toJson());
    Json map = Json::object();
    map["name"] = name;
    map["tar"] = tar;
    map["vendor"] = vendor;
    map["nodes"] = std::move(list);
    return map;
}

bool ContainerDeployment::success() const {
    // A set error fails the deployment at once; no images and no error counts as success.
    return !error && std::all_of(images.begin(), images.end(), [](const ImageOutcome &i) { return i.succeeded(); });
}

Json ContainerDeployment::toJson() const {
    Json list = Json::array();
    for (const ImageOutcome &i : images) list.push_back(i.toJson());
    Json map = Json::object();
    // Computed first so that "success" is the first key of the map.
    map["success"] = success();
    if (error) map["error"] = *error;
    map["images"] = std::move(list);
    return map;
}

Json AgentStart::toJson() const {
    Json map = Json::object();
    map["hostname"] = hostname;
    map["started"] = started;
    map["a2a_url"] = a2aUrl;
    map["tunnel_mode"] = tunnelMode;
    if (!tunnelError.empty()) map["tunnel_error"] = tunnelError;
    if (!started) map["error"] = error;
    if (!slurmJob.empty()) map["slurm_job"] = slurmJob;
    return map;
}

bool AgentDeployOutcome::success() const {
    // Absent containers count as success, and launcherKeys is not considered at all.
    return std::all_of(nodes.begin(), nodes.end(), [](const AgentInstall &n) { return n.succeeded(); }) &&
           (!containers || containers->success());
}

Json AgentDeployOutcome::toJson() const {
    Json list = Json::array();
    for (const AgentInstall &n : nodes) list.push_back(n.toJson());
    Json map = Json::object();
    map["success"] = success();
    map["nodes"] = std::move(list);
    if (containers) map["containers"] = containers->toJson();
    return map;
}

// Gives nothing when the reply is not an object or "session_id" is missing or not a string.
std::optional<std::string> SessionOutcome::sessionId() const { return json_decode::textAt(reply, "session_id"); }

std::string DeployProgress::text() const {
    if (phase == Phase::agents)
        return "Installing agents: " + std::to_string(done) + " of " + std::to_string(total) + " nodes done";
    // For example, done 2, total 3, archive "a.tar" gives "archive 3 of 3 (a.tar)". The min keeps
    // done 3 of 3 at "3 of 3" instead of "4 of 3", and total 0 gives "0 of 0".
    return "Loading images: archive " + std::to_string(std::min(done + 1, total)) + " of " + std::to_string(total) +
           (archive.empty() ? std::string() : " (" + archive + ")");
}

}  // namespace velto
