#include "services/setup_flow.h"

#include <map>

#include "services/fennor_api.h"

namespace velto {

namespace {

std::string hostOf(const std::string &hostname) { return hostname.empty() ? "?" : hostname; }

// The first image that failed to load on each node of a deployment's container phase, as
// "image: error"; a failure of the whole phase (the archive directory is gone) under "".
std::map<std::string, std::string> imageFailures(const std::optional<ContainerDeployment> &containers) {
    std::map<std::string, std::string> failures;
    if (!containers) return failures;
    if (containers->error && !containers->error->empty()) failures[std::string()] = *containers->error;
    for (const ImageOutcome &image : containers->images)
        for (const ImageLoad &node : image.nodes)
            if (!node.loaded) failures.try_emplace(hostOf(node.hostname), image.name + ": " + node.error);
    return failures;
}

// Lines and failed nodes of every node of a deploy or start; `images` are the deployment's
// image failures. The first failure that came with a reason ends up in `firstReason`.
template <class Node>
SetupStepSummary summarizeNodes(const std::vector<Node> &nodes, const std::string &okWord,
                                const std::map<std::string, std::string> &images, std::string *firstReason) {
    SetupStepSummary out;
    for (const Node &node : nodes) {
        const std::string host = hostOf(node.hostname);
        const auto image = images.find(host);
        // A node whose agent is in place but whose workload images did not load is not
        // verified: its line says FAILED and the image's reason is its reason.
        const bool ok = node.succeeded() && image == images.end();
        out.lines.push_back(host + ": " + (ok ? okWord : std::string("FAILED")));
        if (ok) continue;
        const std::string reason = node.succeeded() ? image->second : node.error;
        out.failedNodes.push_back({host, reason});
        if (!reason.empty() && firstReason->empty()) *firstReason = host + ": " + reason;
    }
    const auto whole = images.find(std::string());
    if (firstReason->empty() && whole != images.end()) *firstReason = whole->second;
    return out;
}

std::string withReason(const std::string &head, const std::string &reason) {
    return reason.empty() ? head + "." : head + ": " + reason;
}

std::string startError(const std::string &what) {
    return (what.find("A2A discovery failed") != std::string::npos ? "Worker discovery failed: "
                                                                    : "Start agents failed: ") +
           what;
}

}  // namespace

SetupStepSummary summarize(const NodeListCheck &check) {
    SetupStepSummary out;
    out.succeeded = check.success();
    for (const NodeReachability &node : check.test.nodes)
        if (!node.succeeded()) out.failedNodes.push_back({hostOf(node.hostname), node.error});
    // The test failed exactly when a node did not answer: the first such node is named.
    if (const NodeReachability *node = check.test.firstFailure())
        out.error = "SSH connectivity test failed: " + hostOf(node->hostname) + ": " +
                    (node->error.empty() ? std::string("unreachable") : node->error);
    return out;
}

SetupStepSummary summarize(const AgentDeployOutcome &deployed) {
    std::string first;
    SetupStepSummary out = summarizeNodes(deployed.nodes, "verified", imageFailures(deployed.containers), &first);
    out.succeeded = deployed.success();
    if (!out.succeeded) out.error = withReason("Agent deployment verification failed", first);
    return out;
}

SetupStepSummary summarize(const AgentLaunch &launch) {
    std::string first;
    SetupStepSummary out = summarizeNodes(launch.agents.nodes, "running", {}, &first);
    out.succeeded = launch.success();
    if (!launch.agents.success()) out.error = withReason("Worker readiness check failed", first);
    else if (launch.discoveryError) out.error = startError(*launch.discoveryError);
    return out;
}

SetupStepSummary summarizeError(SetupStep step, const std::string &what) {
    SetupStepSummary out;
    switch (step) {
    case SetupStep::nodeList: out.error = "Upload error: " + what; break;
    case SetupStep::deploy: out.error = "Deploy agents failed: " + what; break;
    case SetupStep::start: out.error = startError(what); break;
    }
    return out;
}

void SetupFlow::setSsh(const SshSettings &settings) {
    m_api.setSshUser(settings.user);
    m_api.setSshPassword(settings.password);
    m_api.setSshPort(settings.port);
    m_api.setSshKeyFilePath(settings.keyFilePath);
}

void SetupFlow::setSlurm(std::optional<SlurmOptions> options) { m_api.setSlurm(std::move(options)); }

QCoro::Task<NodeListCheck> SetupFlow::checkNodeList(std::vector<std::string> addresses,
                                                    std::function<bool(const NodeListCheck &)> onSession) {
    NodeListCheck check;
    // (Calls are made first and awaited by name: GCC 12 destroys the temporaries of an awaited
    // call expression twice.)
    auto submit = m_api.submitClusterIps(std::move(addresses));
    check.session = co_await std::move(submit);
    check.sessionId = check.session.sessionId();
    if (!check.sessionId) check.sessionId = m_api.sessionId();
    if (onSession && !onSession(check)) co_return check;
    auto test = m_api.testNodes();
    check.test = co_await std::move(test);
    co_return check;
}

QCoro::Task<AgentDeployOutcome> SetupFlow::deploy(DeployProgressSink onProgress) {
    m_api.setDeployProgress(std::move(onProgress));
    std::exception_ptr thrown;
    AgentDeployOutcome outcome;
    try {
        auto deploy = m_api.deployAgents();
        outcome = co_await std::move(deploy);
    } catch (...) {
        thrown = std::current_exception();
    }
    m_api.setDeployProgress({});
    if (thrown) std::rethrow_exception(thrown);
    co_return outcome;
}

QCoro::Task<AgentLaunch> SetupFlow::start(std::function<bool(const AgentStartOutcome &)> onStarted) {
    AgentLaunch launch;
    auto start = m_api.startAgents();
    launch.agents = co_await std::move(start);
    const bool goOn = !onStarted || onStarted(launch.agents);
    if (!goOn || !launch.agents.success()) co_return launch;
    try {
        auto discover = m_api.discoverWorkers();
        launch.workers = co_await std::move(discover);
    } catch (const std::exception &e) {
        launch.discoveryError = e.what();
    }
    co_return launch;
}

}  // namespace velto
