#include "services/cloud/cloud_fennor_api.h"

#include <algorithm>
#include <map>

#include <QFileInfo>
#include <QUuid>
#include <QtDebug>

#include "engine/coordinator.h"
#include "model/errors.h"
#include "model/json_decode.h"
#include "model/log.h"
#include "model/net_errors.h"
#include "model/settings.h"
#include "services/cloud/deployment_assets.h"
#include "services/cloud/node_connectivity.h"

namespace velto {

using namespace std::chrono_literals;

CloudFennorApi::CloudFennorApi(QString cloudBaseUrl)
    : m_sessionId(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()),
      m_a2aClient(std::make_unique<A2aClient>()),
      m_cloudClient(std::make_unique<CloudClient>(cloudBaseUrl.isEmpty() ? settings::cloudBaseUrl()
                                                                         : cloudBaseUrl)),
      m_sshClient(std::make_unique<SshClient>()) {}

CloudFennorApi::~CloudFennorApi() {
    if (!m_disposed) dispose();
}

std::string CloudFennorApi::effectiveSessionId(const std::string &callerSessionId) const {
    return m_sessionId ? *m_sessionId : callerSessionId;
}

void CloudFennorApi::requireClusterIps() const {
    if (m_clusterIps.empty()) throw BadStateError(kNoClusterIpsMessage);
}

QCoro::Task<SessionOutcome> CloudFennorApi::submitClusterIps(std::vector<std::string> ips) {
    if (!m_sessionId) throw BadStateError("No session id. The cloud session cannot be created.");
    // Workers belong to the nodes they were started on: a different list leaves none.
    if (ips != m_clusterIps) clearWorkers();
    m_clusterIps = ips;
    auto create = m_cloudClient->createSession(*m_sessionId, std::move(ips));
    SessionOutcome outcome;
    outcome.reply = co_await std::move(create);
    co_return outcome;
}

QCoro::Task<NodeTestOutcome> CloudFennorApi::testNodes() {
    requireClusterIps();
    // Built before the co_await: GCC 12 destroys temporaries of an awaited call twice.
    SshSettings settings = sshSettings();
    auto test = testNodeConnectivity(*m_sshClient, m_clusterIps, std::move(settings));
    co_return co_await std::move(test);
}

QCoro::Task<StepConfigResponse> CloudFennorApi::getStepConfig(std::string sessionId, std::string) {
    auto query = m_cloudClient->getStepConfig(effectiveSessionId(sessionId));
    const Json reply = co_await std::move(query);
    const auto tests = reply.find("tests");
    if (tests == reply.end() || !tests->is_array())
        throw TypeError("step configuration \"tests\" is not a list");
    StepConfigResponse response;
    for (const Json &t : *tests) {
        if (!t.is_string()) throw TypeError("step configuration \"tests\" holds a " + json_decode::typeName(t));
        response.tests.push_back(t.get<std::string>());
    }
    const auto step = reply.find("step");
    if (step == reply.end() || !step->is_string()) throw TypeError("step configuration \"step\" is not a text");
    co_return response;
}

SshSettings CloudFennorApi::sshSettings() const { return SshSettings{sshUser, sshPort, sshPassword, sshKeyFilePath}; }

QCoro::Task<AgentDeployOutcome> CloudFennorApi::deployAgents() {
    requireClusterIps();
    // Without the agent executables nothing is sent to any node.
    if (!deployment::assetsDirectory())
        throw BadStateError(
            "Agent executables not found: no assets/agent directory beside the application (set VELTO_ASSETS_DIR)");
    const std::vector<std::string> nodes = m_clusterIps;
    const SshSettings settings = sshSettings();

    std::vector<QCoro::Task<SshResult>> archTasks;
    archTasks.reserve(nodes.size());
    for (const auto &node : nodes) archTasks.push_back(m_sshClient->detectArch(node, settings));
    std::vector<std::string> arch;
    for (auto &task : archTasks) {
        const SshResult r = co_await std::move(task);
        arch.push_back(r.success && !r.stdOut.empty() ? r.stdOut : std::string("amd64"));
    }

    std::map<std::string, QByteArray> executables;
    for (const auto &a : arch)
        if (!executables.count(a)) executables.emplace(a, deployment::loadAgentBinary(a));

    AgentDeployOutcome outcome;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // (Every awaited call is made first and awaited by name: GCC 12 destroys the temporaries
        // of an awaited call expression twice.)
        auto install = m_sshClient->deployAgent(executables.at(arch[i]), nodes[i], settings, 120s);
        SshResult r = co_await std::move(install);
        bool retried = false;
        if (!r.success && r.error.value_or("").find("TimeoutException") != std::string::npos) {
            retried = true;
            auto again = m_sshClient->deployAgent(executables.at(arch[i]), nodes[i], settings, 240s);
            r = co_await std::move(again);
        }
        AgentInstall node;
        node.hostname = nodes[i];
        node.deployed = r.success;
        node.arch = arch[i];
        node.retried = retried;
        if (!r.success) node.error = r.error.value_or(std::string());
        outcome.nodes.push_back(std::move(node));
    }

    // The images follow only when every agent is in place.
    if (outcome.success()) {
        const auto tarDir = deployment::findContainerTarDir();
        if (!tarDir) {
            consoleLine("[deployAgents] No container tar directory found \u2014 skipping container deploy.");
        } else {
            consoleLine("[deployAgents] Found container tars at: " + tarDir->toStdString());
            auto load = deployContainers(tarDir->toStdString());
            outcome.containers = co_await std::move(load);
        }
    }
    co_return outcome;
}

QCoro::Task<ContainerDeployment> CloudFennorApi::deployContainers(std::string tarDirectory) {
    requireClusterIps();
    const QString dir = QString::fromStdString(tarDirectory);
    if (!QFileInfo(dir).isDir()) {
        ContainerDeployment missing;
        missing.error = "Directory not found: " + tarDirectory;
        co_return missing;
    }
    const std::vector<std::string> nodes = m_clusterIps;
    const SshSettings settings = sshSettings();

    std::vector<QCoro::Task<SshResult>> vendorTasks;
    vendorTasks.reserve(nodes.size());
    for (const auto &node : nodes) vendorTasks.push_back(m_sshClient->detectGpuVendor(node, settings));
    // Groups by vendor, in the order of each group's first node; node-list order inside.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const SshResult r = co_await std::move(vendorTasks[i]);
        const std::string vendor = r.success && !r.stdOut.empty() ? r.stdOut : std::string("unknown");
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto &g) { return g.first == vendor; });
        if (it == groups.end()) groups.push_back({vendor, {nodes[i]}});
        else it->second.push_back(nodes[i]);
    }

    const auto vendors = deployment::archiveVendors();
    ContainerDeployment deployment;
    std::vector<ImageOutcome> &images = deployment.images;
    auto failedEntry = [](const char *name, const std::string &vendor, const std::vector<std::string> &members,
                          const std::string &error) {
        ImageOutcome entry;
        entry.name = name;
        entry.vendor = vendor;
        for (const auto &m : members) {
            ImageLoad node;
            node.hostname = m;
            node.error = error;
            entry.nodes.push_back(std::move(node));
        }
        return entry;
    };
    for (const auto &[vendor, members] : groups) {
        if (std::find(vendors.begin(), vendors.end(), vendor) == vendors.end()) {
            std::string expected;
            for (const auto &v : vendors) expected += (expected.empty() ? "" : ", ") + v;
            images.push_back(failedEntry("vendor-detection", vendor, members,
                                         "Unsupported or undetected GPU vendor (" + vendor +
                                             "). Expected one of: " + expected));
            continue;
        }
        std::vector<deployment::ImageArchive> archives;
        std::string missing;
        for (const auto &a : deployment::imageArchives()) {
            if (vendor != a.vendor) continue;
            archives.push_back(a);
            if (!QFileInfo::exists(dir + QStringLiteral("/") + QString::fromLatin1(a.file)))
                missing += (missing.empty() ? "" : ", ") + std::string(a.file);
        }
        if (!missing.empty()) {
            images.push_back(failedEntry("tar-preflight", vendor, members,
                                         "Missing required " + vendor + " container tar(s): " + missing));
            continue;
        }
        for (const auto &a : archives) {
            const std::string path = tarDirectory + "/" + a.file;
            std::vector<QCoro::Task<SshResult>> loads;
            loads.reserve(members.size());
            for (const auto &m : members) loads.push_back(m_sshClient->deployContainerImage(m, settings, path));
            ImageOutcome entry;
            entry.name = a.image;
            entry.tar = a.file;
            entry.vendor = vendor;
            for (std::size_t k = 0; k < members.size(); ++k) {
                const SshResult r = co_await std::move(loads[k]);
                ImageLoad node;
                node.hostname = members[k];
                node.vendor = vendor;
                node.loaded = r.success;
                if (r.success) node.output = r.stdOut;
                else node.error = r.error.value_or(std::string());
                entry.nodes.push_back(std::move(node));
            }
            images.push_back(std::move(entry));
        }
    }
    co_return deployment;
}

namespace {
std::string directUrl(const std::string &address) {
    // An IPv6 literal goes in brackets inside a URL.
    const bool v6 = address.find(':') != std::string::npos && address.front() != '[';
    return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(SshClient::kAgentPort) + "/";
}
std::string tunnelUrl(int port) { return "http://localhost:" + std::to_string(port) + "/"; }
}  // namespace

QCoro::Task<AgentStartOutcome> CloudFennorApi::startAgents() {
    requireClusterIps();
    const std::vector<std::string> nodes = m_clusterIps;
    const SshSettings settings = sshSettings();
    SshClient *ssh = m_sshClient.get();

    // One task per node: start, then its tunnel. All run at once.
    auto startOne = [](SshClient *client, std::string address, SshSettings s, std::string nodeId)
        -> QCoro::Task<AgentStart> {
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
        std::optional<int> port;
        try {
            auto tunnel = client->setupTunnel(address, s);
            port = co_await std::move(tunnel);
        } catch (const std::exception &e) {
            out.tunnelError = errorText(e);
        }
        if (port) {
            out.a2aUrl = tunnelUrl(*port);
            out.tunnelMode = "ssh";
        } else {
            out.a2aUrl = directUrl(address);
            out.tunnelMode = "direct-fallback";
        }
        co_return out;
    };
    std::vector<QCoro::Task<AgentStart>> running;
    running.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i)
        running.push_back(startOne(ssh, nodes[i], settings, ValidationCoordinator::nodeId(i + 1)));

    AgentStartOutcome outcome;
    std::vector<std::string> urls;
    std::vector<std::size_t> workerNodes;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        AgentStart node = co_await std::move(running[i]);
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

QCoro::Task<void> CloudFennorApi::discoverAll() {
    m_agentCards.clear();
    const std::vector<std::string> urls = m_workerUrls;
    std::vector<QCoro::Task<AgentCard>> fetches;
    fetches.reserve(urls.size());
    for (const auto &url : urls) fetches.push_back(m_a2aClient->discover(url));
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        try {
            m_agentCards.push_back(co_await std::move(fetches[i]));
        } catch (const std::exception &e) {
            failures.push_back(urls[i] + ": " + errorText(e));
        }
    }
    if (!failures.empty()) {
        std::string lines;
        for (const auto &f : failures) lines += (lines.empty() ? "" : " | ") + f;
        throw BadStateError("A2A discovery failed for " + std::to_string(failures.size()) + "/" +
                            std::to_string(urls.size()) + " worker(s): " + lines);
    }
}

QCoro::Task<std::vector<AgentCard>> CloudFennorApi::discoverWorkers() {
    co_await discoverAll();
    co_return m_agentCards;
}

QCoro::Task<bool> CloudFennorApi::isWorkerHealthy(std::string url) {
    const std::string health = url + (!url.empty() && url.back() == '/' ? "health" : "/health");
    try {
        auto probe = m_a2aClient->httpGet(health, 5s);
        co_return co_await std::move(probe);
    } catch (const std::exception &) {
        co_return false;
    }
}

QCoro::Task<std::string> CloudFennorApi::freshWorkerUrl(std::size_t node) {
    const std::string address = m_clusterIps.at(node);
    try {
        auto tunnel = m_sshClient->setupTunnel(address, sshSettings());
        const int port = co_await std::move(tunnel);
        co_return tunnelUrl(port);
    } catch (const std::exception &e) {
        logSwallowed("tunnel before a run", std::current_exception());
    }
    co_return directUrl(address);
}

QCoro::Task<void> CloudFennorApi::ensureValidationWorkerUrls() {
    if (m_clusterIps.empty()) co_return;
    if (m_workerUrls.empty()) {
        std::vector<std::string> urls;
        std::vector<std::size_t> paired;
        for (std::size_t i = 0; i < m_clusterIps.size(); ++i) {
            std::string url = co_await freshWorkerUrl(i);
            urls.push_back(std::move(url));
            paired.push_back(i);
        }
        m_workerUrls = std::move(urls);
        m_workerNodes = std::move(paired);
        co_return;
    }
    const std::vector<std::string> urls = m_workerUrls;
    std::vector<QCoro::Task<bool>> probes;
    probes.reserve(urls.size());
    for (const auto &url : urls) probes.push_back(isWorkerHealthy(url));
    std::vector<bool> healthy;
    for (auto &probe : probes) healthy.push_back(co_await std::move(probe));
    if (std::all_of(healthy.begin(), healthy.end(), [](bool h) { return h; })) co_return;
    std::vector<std::string> next;
    std::vector<std::size_t> paired;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        const std::size_t node = i < m_workerNodes.size() ? m_workerNodes[i] : i;
        if (healthy[i]) {
            next.push_back(urls[i]);
            paired.push_back(node);
        } else if (node < m_clusterIps.size()) {
            // A fresh tunnel to the worker's own node, not to whichever node shares its index.
            std::string url = co_await freshWorkerUrl(node);
            next.push_back(std::move(url));
            paired.push_back(node);
        }
    }
    if (!next.empty()) {
        m_workerUrls = std::move(next);
        m_workerNodes = std::move(paired);
    }
}

std::map<std::string, std::string> CloudFennorApi::buildNodeWorkerUrlMap() const {
    std::map<std::string, std::string> map;
    for (std::size_t i = 0; i < m_workerUrls.size(); ++i) {
        const std::size_t node = i < m_workerNodes.size() ? m_workerNodes[i] : i;
        if (node < m_clusterIps.size()) map[ValidationCoordinator::nodeId(node + 1)] = m_workerUrls[i];
    }
    return map;
}

QCoro::AsyncGenerator<ValidationEvent> CloudFennorApi::runValidationStream(std::int64_t round,
                                                                           std::string sessionId) {
    const std::string runSession = effectiveSessionId(sessionId);
    consoleLine("[validation] round=" + std::to_string(round) + " workerUrls=" + std::to_string(m_workerUrls.size()) +
                " clusterIps=" + std::to_string(m_clusterIps.size()));
    co_await ensureValidationWorkerUrls();
    std::string listed;
    for (const auto &u : m_workerUrls) listed += (listed.empty() ? "" : ", ") + u;
    consoleLine("[validation] after refresh: workerUrls=" + std::to_string(m_workerUrls.size()) + " urls=[" + listed +
                "]");

    // The coordinator gets each worker with its own node: address, id and URL side by side.
    std::vector<std::string> ips;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < m_workerUrls.size(); ++i) {
        const std::size_t node = i < m_workerNodes.size() ? m_workerNodes[i] : i;
        ips.push_back(node < m_clusterIps.size() ? m_clusterIps[node] : std::string());
        ids.push_back(ValidationCoordinator::nodeId(node + 1));
    }
    auto coordinator = std::make_shared<ValidationCoordinator>(*m_a2aClient, *m_cloudClient, round, runSession,
                                                               std::move(ips), m_workerUrls);
    coordinator->setWorkerNodeIds(std::move(ids));

    if (m_diagnosticExecutor) m_diagnosticExecutor->stopPolling();
    m_diagnosticExecutor = std::make_unique<DiagnosticExecutor>(*m_a2aClient, *m_cloudClient, buildNodeWorkerUrlMap());
    m_diagnosticExecutor->startPolling(runSession);

    auto events = coordinator->execute();
    for (auto it = co_await events.begin(); it != events.end(); co_await ++it) co_yield *it;
}

QCoro::Task<std::vector<Json>> CloudFennorApi::getSuggestions(std::string sessionId) {
    auto call = m_cloudClient->getSuggestions(std::move(sessionId));
    co_return co_await std::move(call);
}

QCoro::Task<std::int64_t> CloudFennorApi::clearSuggestions(std::string sessionId) {
    auto call = m_cloudClient->clearSuggestions(std::move(sessionId));
    co_return co_await std::move(call);
}

QCoro::Task<GenerateReportResponse> CloudFennorApi::generateReport(std::string sessionId) {
    auto call = m_cloudClient->generateReport(effectiveSessionId(sessionId));
    const Json reply = co_await std::move(call);
    GenerateReportResponse response;
    response.success = json_decode::optionalBool(reply, "success", "report reply").value_or(true);
    (void)json_decode::optionalString(reply, "report_id", "report reply");
    response.markdown = json_decode::optionalString(reply, "markdown", "report reply");
    co_return response;
}

void CloudFennorApi::clearWorkers() {
    m_workerUrls.clear();
    m_workerNodes.clear();
    m_agentCards.clear();
}

void CloudFennorApi::consoleLine(const std::string &line) { qInfo().noquote() << QString::fromStdString(line); }

void CloudFennorApi::dispose() {
    if (m_disposed) return;
    m_disposed = true;
    // Order matters: stop the diagnostic poll before the clients it uses go away, then the
    // tunnels, then the two network clients.
    if (m_diagnosticExecutor) m_diagnosticExecutor->stopPolling();
    m_sshClient->teardownTunnels();
    m_a2aClient->close();
    m_cloudClient->close();
}

}  // namespace velto
