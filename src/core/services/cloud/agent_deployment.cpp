/*
 * Installs the validation agent and launcher keys on the cluster nodes, then loads the container
 * images. deployAgents runs one coroutine per node through fanOut, each over one shared SSH
 * connection that is closed after its work whether it succeeded or threw. Only when every agent is
 * in place does it call deployContainers. deployContainers probes each node's GPU vendor, groups
 * nodes by vendor and refuses groups whose vendor or archives are missing. It then loads each
 * archive on the group's nodes, relayed between nodes when an ImageRelay could be prepared. Both
 * methods read addresses and SSH settings from m_session and report progress through a copy of
 * m_progress.
 */
#include "services/cloud/agent_deployment.h"

#include <algorithm>
#include <map>

#include <QFileInfo>
#include <QtDebug>

#include "model/errors.h"
#include "services/cloud/cluster_session.h"
#include "services/cloud/deployment_assets.h"
#include "services/cloud/image_relay.h"
#include "services/cloud/launcher_keys.h"
#include "services/fan_out.h"

namespace velto {

using namespace std::chrono_literals;

namespace {
void consoleLine(const std::string &line) { qInfo().noquote() << QString::fromStdString(line); }

// `uname -m` as the agent executables are named.
std::string unameArch(const std::string &unameOutput) {
    // Trimmed because uname output ends in a newline; other names pass through as given, e.g.
    // "riscv64".
    const QString a = QString::fromStdString(unameOutput).trimmed();
    if (a == QLatin1String("x86_64")) return "amd64";
    if (a == QLatin1String("aarch64") || a == QLatin1String("arm64")) return "arm64";
    return a.toStdString();
}
}  // namespace

QCoro::Task<AgentDeployOutcome> AgentDeployment::deployAgents() {
    m_session.requireClusterIps();
    const std::string shared = m_sharedAgentPath;
    // Without the agent executables nothing is sent to any node.
    if (shared.empty() && !deployment::assetsDirectory())
        throw BadStateError(
            "Agent executables not found: no assets/agent directory beside the application (set VELTO_ASSETS_DIR)");
    const std::vector<std::string> nodes = m_session.clusterIps();
    const SshSettings settings = m_session.sshSettings();

    // A plain pointer to m_ssh is what the per-node lambdas capture.
    SshClient *ssh = &m_ssh;
    // The executable of each architecture, read when the first node of it needs it.
    std::map<std::string, QByteArray> executables;
    // Each architecture's executable is loaded once and then served from the map; the QByteArray
    // returned shares its data.
    auto executableFor = [&executables](const std::string &a) -> QByteArray {
        auto it = executables.find(a);
        if (it == executables.end()) it = executables.emplace(a, deployment::loadAgentBinary(a)).first;
        return it->second;
    };

    // One new key pair for the multi-node launcher in this deployment, for every node whose
    // agent is in place.
    std::optional<LauncherKeyBundle> bundle;
    std::string keyFailure;
    // A key failure does not stop the deployment: agents still install, and each node records
    // keyFailure as its launcherKeysError.
    try {
        bundle = makeLauncherKeyBundle();
    } catch (const std::exception &e) {
        keyFailure = e.what();
    }
    std::optional<std::string> keyArchive;
    if (bundle) keyArchive = bundle->archive.toStdString();
    // Where the agent looks for them; VELTO_LAUNCHER_KEY_DIR moves them for the test hosts,
    // which share the build machine's /etc.
    const QByteArray override = qgetenv("VELTO_LAUNCHER_KEY_DIR");
    const std::string keyDirectory = override.isEmpty() ? std::string("/etc/velto-agent/ssh") : override.toStdString();

    // One node's turn in the window, all over one connection: the architecture, then the agent
    // and the launcher keys in one upload and one remote run (one retry at twice the time-out
    // after a time-out); the keys are installed only once the agent is in place. With a shared agent path nothing is installed: the node must be able
    // to execute the agent there now. An unreadable executable stops the deployment.
    auto installOne = [&executableFor](SshClient *client, std::string address, SshSettings s,
                                       std::optional<std::string> keys, std::string keyDir,
                                       std::string keyError, std::string sharedPath) -> QCoro::Task<AgentInstall> {
        // The connection opened here is closed after the try block, before any captured exception
        // is rethrown.
        client->beginSharedConnection(address);
        AgentInstall node;
        node.hostname = address;
        std::optional<SshResult> installed;  // the keys' answer when they went with the agent
        std::exception_ptr thrown;
        try {
            // (Every awaited call is made first and awaited by name: GCC 12 destroys the
            // temporaries of an awaited call expression twice.)
            if (!sharedPath.empty()) {
                node.sharedAgent = sharedPath;
                // The test exits 1 with a marker when the path is not executable, which tells a
                // missing agent apart from an unreachable node; otherwise it prints uname -m.
                auto probe = client->runCommand(
                    address, s, "[ -x '" + sharedPath + "' ] || { echo \"VELTO_NO_SHARED_AGENT\"; exit 1; }; uname -m",
                    30s);
                const SshResult r = co_await std::move(probe);
                node.deployed = r.success;
                if (r.success) {
                    node.arch = unameArch(r.stdOut);
                } else if (r.stdOut.find("VELTO_NO_SHARED_AGENT") != std::string::npos) {
                    node.error = "no executable agent at the shared path " + sharedPath + " on this node";
                } else {
                    node.error = r.error.value_or(std::string("the node did not answer"));
                }
            } else {
                auto probe = client->detectArch(address, s);
                const SshResult archResult = co_await std::move(probe);
                // A failed or empty architecture probe falls back to amd64.
                const std::string archName =
                    archResult.success && !archResult.stdOut.empty() ? archResult.stdOut : std::string("amd64");
                const QByteArray executable = executableFor(archName);
                // The agent and the keys in one run; a time-out is tried once more at twice it.
                auto install = client->installAgentAndKeys(executable, address, s, 120s, keys, keyDir);
                SshClient::AgentAndKeys r = co_await std::move(install);
                bool retried = false;
                // Only a time-out is retried, recognised by "TimeoutException" in the error text;
                // the second try allows 240 s instead of 120 s.
                if (!r.agent.success && r.agent.error.value_or("").find("TimeoutException") != std::string::npos) {
                    retried = true;
                    auto again = client->installAgentAndKeys(executable, address, s, 240s, keys, keyDir);
                    r = co_await std::move(again);
                }
                node.deployed = r.agent.success;
                node.arch = archName;
                node.retried = retried;
                if (!r.agent.success) node.error = r.agent.error.value_or(std::string());
                // The keys' result from the combined run is kept so the keys are not sent again
                // below.
                if (r.keys) installed = std::move(r.keys);
            }
            // There are three cases. With no key bundle, keys are marked not installed with the
            // bundle's error. Keys not yet installed, as always with a shared path, are sent now.
            // A node without its agent leaves launcherKeys unset.
            if (node.deployed && !keys) {
                node.launcherKeys = false;
                node.launcherKeysError = keyError;
            } else if (node.deployed) {
                if (!installed) {
                    auto put = client->installLauncherKeys(address, s, *keys, keyDir);
                    installed = co_await std::move(put);
                }
                node.launcherKeys = installed->success;
                if (!installed->success) node.launcherKeysError = installed->error.value_or(std::string("failed"));
            }
        } catch (...) {
            // Caught rather than left to propagate, so the shared connection is still closed.
            thrown = std::current_exception();
        }
        auto close = client->endSharedConnection(address, s);
        co_await std::move(close);
        if (thrown) std::rethrow_exception(thrown);
        co_return node;
    };
    // The sink is copied: a caller may replace it before the deployment ends.
    const DeployProgressSink progress = m_progress;
    // Counts finished installs, so progress reports how many are done rather than which node
    // finished.
    std::size_t installed = 0;
    // A first report of 0 of N before any node is contacted.
    if (progress) progress({DeployProgress::Phase::agents, 0, nodes.size(), {}});
    auto installs = fanOut<AgentInstall>(nodes.size(), [&](std::size_t i) -> QCoro::Task<AgentInstall> {
        auto install = installOne(ssh, nodes[i], settings, keyArchive, keyDirectory, keyFailure, shared);
        AgentInstall node = co_await std::move(install);
        ++installed;
        if (progress) progress({DeployProgress::Phase::agents, installed, nodes.size(), {}});
        co_return node;
    });
    AgentDeployOutcome outcome;
    outcome.nodes = co_await std::move(installs);
    // Nodes whose launcherKeys is unset, as after a failed agent install, count as without keys.
    consoleLine("[deployAgents] Launcher keys for multi-node tests installed on " +
                std::to_string(std::count_if(outcome.nodes.begin(), outcome.nodes.end(),
                                             [](const AgentInstall &n) { return n.launcherKeys.value_or(false); })) +
                " of " + std::to_string(outcome.nodes.size()) + " nodes");

    // The images follow only when every agent is in place.
    if (outcome.success()) {
        // When images are skipped, outcome.containers keeps its default value.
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

QCoro::Task<ContainerDeployment> AgentDeployment::deployContainers(std::string tarDirectory) {
    m_session.requireClusterIps();
    const QString dir = QString::fromStdString(tarDirectory);
    // A missing directory is reported in the result, not thrown, before any node is contacted.
    if (!QFileInfo(dir).isDir()) {
        ContainerDeployment missing;
        missing.error = "Directory not found: " + tarDirectory;
        co_return missing;
    }
    const std::vector<std::string> nodes = m_session.clusterIps();
    const SshSettings settings = m_session.sshSettings();

    SshClient *ssh = &m_ssh;
    auto vendorProbes =
        fanOut<SshResult>(nodes.size(), [&](std::size_t i) { return ssh->detectGpuVendor(nodes[i], settings); });
    const std::vector<SshResult> vendorResults = co_await std::move(vendorProbes);
    // Groups by vendor, in the order of each group's first node; node-list order inside.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const SshResult &r = vendorResults[i];
        // Nodes whose probe failed or printed nothing are grouped under "unknown". With nodes A
        // (v1), B (v2) and C (v1), the groups are v1: {A, C} then v2: {B}.
        const std::string vendor = r.success && !r.stdOut.empty() ? r.stdOut : std::string("unknown");
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto &g) { return g.first == vendor; });
        if (it == groups.end()) groups.push_back({vendor, {nodes[i]}});
        else it->second.push_back(nodes[i]);
    }

    const auto vendors = deployment::archiveVendors();
    ContainerDeployment deployment;
    std::vector<ImageOutcome> &images = deployment.images;
    // Builds one failed ImageOutcome for a whole refused group, with every member carrying the
    // same error.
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
    // The vendors whose archives are all there, checked before anything is copied.
    struct Plan {
        std::string vendor;
        std::vector<std::string> members;
        std::vector<deployment::ImageArchive> archives;
        std::optional<ImageOutcome> refused;  // a preflight failure, reported in the group's place
    };
    std::vector<Plan> plans;
    for (const auto &[vendor, members] : groups) {
        if (std::find(vendors.begin(), vendors.end(), vendor) == vendors.end()) {
            std::string expected;
            for (const auto &v : vendors) expected += (expected.empty() ? "" : ", ") + v;
            plans.push_back({vendor, members, {},
                             failedEntry("vendor-detection", vendor, members,
                                         "Unsupported or undetected GPU vendor (" + vendor +
                                             "). Expected one of: " + expected)});
            continue;
        }
        std::vector<deployment::ImageArchive> archives;
        std::string missing;
        // Every archive of the vendor is checked, so the message lists all missing files, not just
        // the first.
        for (const auto &a : deployment::imageArchives()) {
            if (vendor != a.vendor) continue;
            archives.push_back(a);
            if (!QFileInfo::exists(dir + QStringLiteral("/") + QString::fromLatin1(a.file)))
                missing += (missing.empty() ? "" : ", ") + std::string(a.file);
        }
        if (!missing.empty()) {
            plans.push_back({vendor, members, {},
                             failedEntry("tar-preflight", vendor, members,
                                         "Missing required " + vendor + " container tar(s): " + missing)});
            continue;
        }
        plans.push_back({vendor, members, std::move(archives), std::nullopt});
    }

    // Archives go node to node once two or more nodes take them (VELTO_IMAGE_RELAY=0: every
    // node gets its copy from this machine).
    std::vector<std::string> receivers;
    // receivers joins the members of accepted plans in plan order; refused plans add nothing,
    // which keeps offset below in step.
    for (const Plan &p : plans)
        if (!p.refused) receivers.insert(receivers.end(), p.members.begin(), p.members.end());
    std::unique_ptr<ImageRelay> relay;
    // A relay is tried only for two or more receivers. If prepare throws, relay is reset and every
    // node copies directly.
    if (receivers.size() >= 2 && qgetenv("VELTO_IMAGE_RELAY").trimmed() != "0") {
        relay = std::make_unique<ImageRelay>(m_ssh, settings, receivers);
        try {
            auto preparing = relay->prepare();
            co_await std::move(preparing);
        } catch (const std::exception &e) {
            consoleLine(std::string("[deployContainers] Images go from this machine to every node: ") + e.what());
            relay.reset();
        }
    }

    const DeployProgressSink progress = m_progress;
    std::size_t archiveCount = 0, archivesDone = 0;
    // archiveCount totals the accepted archives, so progress can report done of total along with
    // the archive's file name.
    for (const Plan &p : plans) archiveCount += p.archives.size();

    std::exception_ptr thrown;
    try {
        std::size_t offset = 0;  // the plan's first member in `receivers`
        // Refused plans still yield their failed entry, in plan order.
        for (const Plan &plan : plans) {
            if (plan.refused) {
                images.push_back(*plan.refused);
                continue;
            }
            const std::vector<std::string> &members = plan.members;
            for (const auto &a : plan.archives) {
                const std::string path = tarDirectory + "/" + a.file;
                if (progress) progress({DeployProgress::Phase::images, archivesDone, archiveCount, a.file});
                std::vector<RelayCopy> copies(members.size());
                // A snapshot of the relay's byte counter, so the log below shows only this
                // archive's share.
                const std::uint64_t sentBefore = relay ? relay->bytesFromWorkstation() : 0;
                if (relay) {
                    std::vector<std::size_t> at(members.size());
                    // These are the positions of this plan's members in receivers. With receivers
                    // [A, C, B], the second plan has offset 2 and at = [2].
                    for (std::size_t k = 0; k < members.size(); ++k) at[k] = offset + k;
                    auto distributing = relay->distribute(path, at);
                    copies = co_await std::move(distributing);
                } else {
                    for (auto &c : copies) c.takeDirect = true;
                }
                auto loading = fanOut<SshResult>(members.size(), [&](std::size_t k) -> QCoro::Task<SshResult> {
                    const RelayCopy &c = copies[k];
                    // A direct copy is deployed from the local archive path. A verified relay copy
                    // is loaded from the node's file, checked against up to 64 characters after
                    // the last '/' of its path. Anything else fails with the relay's error.
                    if (c.takeDirect) return ssh->deployContainerImage(members[k], settings, path);
                    if (c.verified) {
                        const std::string sha = c.path.substr(c.path.rfind('/') + 1, 64);
                        return ssh->loadImageFile(members[k], settings, c.path, sha);
                    }
                    // Wrapping the error in a coroutine lets every branch return a Task.
                    return [](std::string error) -> QCoro::Task<SshResult> {
                        co_return SshResult::failure(std::move(error));
                    }(c.error);
                });
                // The next archive starts only after every member's load for this one has
                // returned.
                const std::vector<SshResult> loads = co_await std::move(loading);
                ImageOutcome entry;
                entry.name = a.image;
                entry.tar = a.file;
                entry.vendor = plan.vendor;
                std::size_t relayed = 0, direct = 0;
                for (std::size_t k = 0; k < members.size(); ++k) {
                    const SshResult &r = loads[k];
                    ImageLoad node;
                    node.hostname = members[k];
                    node.vendor = plan.vendor;
                    node.loaded = r.success;
                    if (r.success) node.output = r.stdOut;
                    else node.error = r.error.value_or(std::string());
                    // An empty source counts as the workstation, both in the record and in the
                    // direct tally.
                    node.source = copies[k].source.empty() ? std::string("workstation") : copies[k].source;
                    node.relayFallback = copies[k].fallback;
                    (node.source == "workstation" ? direct : relayed) += 1;
                    entry.nodes.push_back(std::move(node));
                }
                if (relay) {
                    const qint64 size = QFileInfo(QString::fromStdString(path)).size();
                    // Each direct copy adds the whole archive: a relay delta of 0 with two direct
                    // copies of a 100-byte archive logs 200 bytes.
                    std::uint64_t sent = relay->bytesFromWorkstation() - sentBefore;
                    for (const RelayCopy &c : copies)
                        if (c.takeDirect) sent += std::uint64_t(size);
                    consoleLine("[deployContainers] " + std::string(a.file) + ": " + std::to_string(relayed) +
                                " node(s) relayed, " + std::to_string(direct) + " from this machine, " +
                                std::to_string(sent) + " bytes sent from this machine (archive " +
                                std::to_string(size) + " bytes)");
                }
                images.push_back(std::move(entry));
                ++archivesDone;
            }
            // Advanced only for accepted plans, matching how receivers was built.
            offset += members.size();
        }
    } catch (...) {
        // Held so that relay->finish runs before the exception is rethrown.
        thrown = std::current_exception();
    }
    // The relay is finished whether the loop completed or threw.
    if (relay) {
        auto finishing = relay->finish();
        co_await std::move(finishing);
    }
    if (thrown) std::rethrow_exception(thrown);
    co_return deployment;
}

}  // namespace velto
