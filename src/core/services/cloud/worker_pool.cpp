#include "services/cloud/worker_pool.h"

#include <algorithm>

#include <QCoroTimer>
#include <QElapsedTimer>

#include "engine/coordinator.h"
#include "model/errors.h"
#include "model/log.h"
#include "services/cloud/cluster_session.h"
#include "services/fan_out.h"

namespace velto {

using namespace std::chrono_literals;

namespace {
std::string directUrl(const std::string &address) {
    // An IPv6 literal goes in brackets inside a URL.
    const bool v6 = address.find(':') != std::string::npos && address.front() != '[';
    return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(SshClient::kAgentPort) + "/";
}
std::string tunnelUrl(int port) { return "http://localhost:" + std::to_string(port) + "/"; }


}  // namespace

QCoro::Task<WorkerPool::AgentRoute> WorkerPool::reachAgent(std::string address, std::chrono::milliseconds settle) {
    const SshSettings settings = m_session.sshSettings();
    AgentRoute route;
    // First a forward over a connection shared with other nodes, taken once the agent answers
    // through it within `settle`: a gateway that cannot reach this node must not hide it.
    std::optional<int> shared;
    try {
        auto forward = m_ssh.forwardAgentPort(address, settings);
        shared = co_await std::move(forward);
    } catch (...) {
        logSwallowed("shared forward", std::current_exception());
    }
    if (shared) {
        const std::string url = tunnelUrl(*shared);
        QElapsedTimer waited;
        waited.start();
        for (int attempt = 0; !route.healthy; ++attempt) {
            if (attempt > 0) {
                if (waited.elapsed() >= settle.count()) break;
                co_await QCoro::sleepFor(250ms);
            }
            route.healthy = co_await isWorkerHealthy(url);
        }
        if (route.healthy) {
            route.url = url;
            route.mode = "ssh";
            co_return route;
        }
    }
    // Else a tunnel of its own, or the node's direct address when that fails too.
    std::optional<int> port;
    try {
        auto tunnel = m_ssh.setupTunnel(address, settings);
        port = co_await std::move(tunnel);
    } catch (const std::exception &e) {
        route.tunnelError = errorText(e);
    }
    route.url = port ? tunnelUrl(*port) : directUrl(address);
    route.mode = port ? "ssh" : "direct-fallback";
    co_return route;
}

QCoro::Task<AgentStartOutcome> WorkerPool::startThroughSlurm() {
    const std::vector<std::string> nodes = m_session.clusterIps();
    const SshSettings settings = m_session.sshSettings();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < nodes.size(); ++i) ids.push_back(ValidationCoordinator::nodeId(i + 1));
    AgentStartOutcome outcome;
    m_workerUrls.clear();
    m_workerNodes.clear();
    std::string failure;
    try {
        auto start = m_slurm.start(*m_slurmOptions, settings, nodes, ids);
        co_await std::move(start);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (!failure.empty()) {
        for (const auto &address : nodes) {
            AgentStart n;
            n.hostname = address;
            n.a2aUrl = directUrl(address);
            n.tunnelMode = "not-started";
            n.error = failure;
            outcome.nodes.push_back(std::move(n));
        }
        co_return outcome;
    }
    const std::string job = m_slurm.jobId().value_or("");
    // The job runs: each node's agent answers its health check through a tunnel (or directly)
    // within a bounded time, as after a start over SSH.
    auto reachOne = [](WorkerPool *pool, std::string address, std::string job) -> QCoro::Task<AgentStart> {
        AgentStart out;
        out.hostname = address;
        out.slurmJob = job;
        QElapsedTimer waited;
        waited.start();
        auto reach = pool->reachAgent(address, kSlurmSettle);
        AgentRoute route = co_await std::move(reach);
        out.a2aUrl = std::move(route.url);
        out.tunnelMode = std::move(route.mode);
        out.tunnelError = std::move(route.tunnelError);
        out.started = route.healthy;
        for (int attempt = 0; !out.started && (attempt == 0 || waited.elapsed() < 30000); ++attempt) {
            if (attempt > 0) co_await QCoro::sleepFor(500ms);
            out.started = co_await pool->isWorkerHealthy(out.a2aUrl);
        }
        if (!out.started) {
            out.error = "the agent started in job " + job + " did not answer on port " +
                        std::to_string(SshClient::kAgentPort) + " within 30 s (log: /tmp/velto-agent.log on the node)";
            out.tunnelMode = "not-started";
        }
        co_return out;
    };
    // settings::fanout() nodes at once, as every other per-node step.
    auto reaching = fanOut<AgentStart>(nodes.size(), [&](std::size_t i) { return reachOne(this, nodes[i], job); });
    std::vector<AgentStart> reached = co_await std::move(reaching);
    // srun's own account of the nodes whose agent did not answer (a task that could not start
    // or connect back), read once from the job's output file.
    if (std::any_of(reached.begin(), reached.end(), [](const AgentStart &n) { return !n.started; })) {
        auto reading = m_slurm.jobOutput();
        const std::string output = co_await std::move(reading);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (reached[i].started) continue;
            const std::string about = slurm::outputAbout(output, m_slurm.nodeName(nodes[i]));
            if (!about.empty()) reached[i].error += "; srun: " + about;
        }
    }
    std::vector<std::string> urls;
    std::vector<std::size_t> workerNodes;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        AgentStart node = std::move(reached[i]);
        if (node.started) {
            urls.push_back(node.a2aUrl);
            workerNodes.push_back(i);
        }
        outcome.nodes.push_back(std::move(node));
    }
    m_workerUrls = std::move(urls);
    m_workerNodes = std::move(workerNodes);
    co_return outcome;
}

QCoro::Task<std::string> WorkerPool::checkSlurm() {
    if (!m_slurmOptions) co_return std::string();
    std::string failure;
    try {
        auto checking = m_slurm.check(*m_slurmOptions, m_session.sshSettings(), m_session.clusterIps());
        co_await std::move(checking);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    co_return failure;
}

QCoro::Task<std::string> WorkerPool::releaseAgents() {
    if (!m_slurm.jobId()) co_return std::string();
    auto release = m_slurm.release();
    std::string error = co_await std::move(release);
    m_workerUrls.clear();
    m_workerNodes.clear();
    m_agentCards.clear();
    co_return error;
}

QCoro::Task<AgentStartOutcome> WorkerPool::start() {
    m_session.requireClusterIps();
    if (m_slurmOptions) {
        auto viaScheduler = startThroughSlurm();
        co_return co_await std::move(viaScheduler);
    }
    const std::vector<std::string> nodes = m_session.clusterIps();
    const SshSettings settings = m_session.sshSettings();
    SshClient *ssh = &m_ssh;

    // One task per node: start, then its tunnel; settings::fanout() nodes at once.
    auto startOne = [](WorkerPool *pool, SshClient *client, std::string address, SshSettings s,
                       std::string nodeId) -> QCoro::Task<AgentStart> {
        AgentStart out;
        auto start = client->startAgent(address, s, nodeId);
        const SshResult r = co_await std::move(start);
        if (!r.success) {
            out.a2aUrl = directUrl(address);
            out.tunnelMode = "not-started";
            out.error = r.error.value_or(std::string());
            co_return out;
        }
        out.started = true;
        auto reach = pool->reachAgent(address, kStartedSettle);
        AgentRoute route = co_await std::move(reach);
        out.a2aUrl = std::move(route.url);
        out.tunnelMode = std::move(route.mode);
        out.tunnelError = std::move(route.tunnelError);
        co_return out;
    };
    auto starting = fanOut<AgentStart>(nodes.size(), [&](std::size_t i) {
        return startOne(this, ssh, nodes[i], settings, ValidationCoordinator::nodeId(i + 1));
    });
    std::vector<AgentStart> started = co_await std::move(starting);

    AgentStartOutcome outcome;
    std::vector<std::string> urls;
    std::vector<std::size_t> workerNodes;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        AgentStart node = std::move(started[i]);
        node.hostname = nodes[i];
        if (node.started) {
            urls.push_back(node.a2aUrl);
            workerNodes.push_back(i);
        }
        outcome.nodes.push_back(std::move(node));
    }
    // Each worker stays paired with the node it runs on. When nothing started, the workers of
    // an earlier start are not kept: they may belong to another cluster or be gone.
    m_workerUrls = std::move(urls);
    m_workerNodes = std::move(workerNodes);
    co_return outcome;
}

QCoro::Task<std::vector<AgentCard>> WorkerPool::discover() {
    m_agentCards.clear();
    const std::vector<std::string> urls = m_workerUrls;
    // Each fetch answers its card or the failure's text.
    struct Fetched {
        std::optional<AgentCard> card;
        std::string failure;
    };
    auto fetchOne = [](A2aClient *a2a, std::string url) -> QCoro::Task<Fetched> {
        Fetched out;
        try {
            auto fetch = a2a->discover(url);
            out.card = co_await std::move(fetch);
        } catch (const std::exception &e) {
            out.failure = url + ": " + errorText(e);
        }
        co_return out;
    };
    A2aClient *a2a = &m_a2a;
    auto fetching = fanOut<Fetched>(urls.size(), [&](std::size_t i) { return fetchOne(a2a, urls[i]); });
    std::vector<Fetched> fetched = co_await std::move(fetching);
    std::vector<std::string> failures;
    for (Fetched &f : fetched) {
        if (f.card) m_agentCards.push_back(std::move(*f.card));
        else failures.push_back(std::move(f.failure));
    }
    if (!failures.empty()) {
        std::string lines;
        for (const auto &f : failures) lines += (lines.empty() ? "" : " | ") + f;
        throw BadStateError("A2A discovery failed for " + std::to_string(failures.size()) + "/" +
                            std::to_string(urls.size()) + " worker(s): " + lines);
    }
    co_return m_agentCards;
}

QCoro::Task<bool> WorkerPool::isWorkerHealthy(std::string url) {
    const std::string health = url + (!url.empty() && url.back() == '/' ? "health" : "/health");
    try {
        auto probe = m_a2a.httpGet(health, 5s);
        co_return co_await std::move(probe);
    } catch (const std::exception &) {
        co_return false;
    }
}

QCoro::Task<std::string> WorkerPool::freshWorkerUrl(std::size_t node) {
    const std::string address = m_session.clusterIps().at(node);
    auto reach = reachAgent(address, kStartedSettle);
    const AgentRoute route = co_await std::move(reach);
    if (!route.tunnelError.empty()) logSwallowed("tunnel before a run", std::make_exception_ptr(BadStateError(route.tunnelError)));
    co_return route.url;
}

QCoro::Task<void> WorkerPool::refreshForRun() {
    if (m_session.clusterIps().empty()) co_return;
    // Agents of the scheduler whose job was released (after a Stop): a new job starts them.
    if (m_slurmOptions && !m_slurm.jobId()) {
        auto restart = startThroughSlurm();
        const AgentStartOutcome started = co_await std::move(restart);
        if (m_workerUrls.empty()) {
            const AgentStart *failed = started.firstFailure();
            throw BadStateError("the agents could not be started through the scheduler: " +
                                (failed ? failed->error : std::string("no node")));
        }
        co_return;
    }
    if (m_workerUrls.empty()) {
        auto fresh = fanOut<std::string>(m_session.clusterIps().size(), [this](std::size_t i) { return freshWorkerUrl(i); });
        std::vector<std::string> urls = co_await std::move(fresh);
        std::vector<std::size_t> paired;
        for (std::size_t i = 0; i < urls.size(); ++i) paired.push_back(i);
        m_workerUrls = std::move(urls);
        m_workerNodes = std::move(paired);
        co_return;
    }
    const std::vector<std::string> urls = m_workerUrls;
    auto probing = fanOut<bool>(urls.size(), [&](std::size_t i) { return isWorkerHealthy(urls[i]); });
    const std::vector<bool> healthy = co_await std::move(probing);
    if (std::all_of(healthy.begin(), healthy.end(), [](bool h) { return h; })) co_return;
    // Only the broken ones are touched: each gets a fresh tunnel to its own node, not to
    // whichever node shares its index; the healthy ones keep theirs.
    std::vector<std::size_t> broken;
    for (std::size_t i = 0; i < urls.size(); ++i)
        if (!healthy[i] && nodeOf(i) < m_session.clusterIps().size()) broken.push_back(i);
    auto repairing =
        fanOut<std::string>(broken.size(), [&](std::size_t k) { return freshWorkerUrl(nodeOf(broken[k])); });
    std::vector<std::string> repaired = co_await std::move(repairing);
    std::vector<std::string> next;
    std::vector<std::size_t> paired;
    std::size_t k = 0;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        const std::size_t node = nodeOf(i);
        if (healthy[i]) {
            next.push_back(urls[i]);
            paired.push_back(node);
        } else if (node < m_session.clusterIps().size()) {
            next.push_back(std::move(repaired[k++]));
            paired.push_back(node);
        }
    }
    if (!next.empty()) {
        m_workerUrls = std::move(next);
        m_workerNodes = std::move(paired);
    }
}

std::size_t WorkerPool::nodeOf(std::size_t worker) const {
    return worker < m_workerNodes.size() ? m_workerNodes[worker] : worker;
}

std::map<std::string, std::string> WorkerPool::nodeWorkerUrls() const {
    std::map<std::string, std::string> map;
    for (std::size_t i = 0; i < m_workerUrls.size(); ++i) {
        const std::size_t node = nodeOf(i);
        if (node < m_session.clusterIps().size()) map[ValidationCoordinator::nodeId(node + 1)] = m_workerUrls[i];
    }
    return map;
}


void WorkerPool::clear() {
    m_workerUrls.clear();
    m_workerNodes.clear();
    m_agentCards.clear();
}

}  // namespace velto
