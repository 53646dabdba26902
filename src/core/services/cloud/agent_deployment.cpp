#include "services/cloud/agent_deployment.h"

#include <algorithm>
#include <map>

#include <QFileInfo>
#include <QtDebug>

#include "model/errors.h"
#include "services/cloud/cluster_session.h"
#include "services/cloud/deployment_assets.h"
#include "services/cloud/launcher_keys.h"

namespace velto {

using namespace std::chrono_literals;

namespace {
void consoleLine(const std::string &line) { qInfo().noquote() << QString::fromStdString(line); }
}  // namespace

QCoro::Task<AgentDeployOutcome> AgentDeployment::deployAgents() {
    m_session.requireClusterIps();
    // Without the agent executables nothing is sent to any node.
    if (!deployment::assetsDirectory())
        throw BadStateError(
            "Agent executables not found: no assets/agent directory beside the application (set VELTO_ASSETS_DIR)");
    const std::vector<std::string> nodes = m_session.clusterIps();
    const SshSettings settings = m_session.sshSettings();

    std::vector<QCoro::Task<SshResult>> archTasks;
    archTasks.reserve(nodes.size());
    for (const auto &node : nodes) archTasks.push_back(m_ssh.detectArch(node, settings));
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
        auto install = m_ssh.deployAgent(executables.at(arch[i]), nodes[i], settings, 120s);
        SshResult r = co_await std::move(install);
        bool retried = false;
        if (!r.success && r.error.value_or("").find("TimeoutException") != std::string::npos) {
            retried = true;
            auto again = m_ssh.deployAgent(executables.at(arch[i]), nodes[i], settings, 240s);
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

    auto keys = installLauncherKeys(outcome);
    co_await std::move(keys);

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

QCoro::Task<void> AgentDeployment::installLauncherKeys(AgentDeployOutcome &outcome) {
    // One new pair for this deployment, on every node whose agent is in place.
    std::optional<LauncherKeyBundle> bundle;
    std::string failure;
    try {
        bundle = makeLauncherKeyBundle();
    } catch (const std::exception &e) {
        failure = e.what();
    }
    const SshSettings settings = m_session.sshSettings();
    // Where the agent looks for them; VELTO_LAUNCHER_KEY_DIR moves them for the test hosts,
    // which share the build machine's /etc.
    const QByteArray override = qgetenv("VELTO_LAUNCHER_KEY_DIR");
    const std::string directory = override.isEmpty() ? std::string("/etc/velto-agent/ssh") : override.toStdString();
    for (AgentInstall &node : outcome.nodes) {
        if (!node.deployed) continue;
        if (!bundle) {
            node.launcherKeys = false;
            node.launcherKeysError = failure;
            continue;
        }
        auto install = m_ssh.installLauncherKeys(node.hostname, settings, bundle->archive.toStdString(), directory);
        const SshResult r = co_await std::move(install);
        node.launcherKeys = r.success;
        if (!r.success) node.launcherKeysError = r.error.value_or(std::string("failed"));
    }
    consoleLine("[deployAgents] Launcher keys for multi-node tests installed on " +
                std::to_string(std::count_if(outcome.nodes.begin(), outcome.nodes.end(),
                                             [](const AgentInstall &n) { return n.launcherKeys.value_or(false); })) +
                " of " + std::to_string(outcome.nodes.size()) + " nodes");
}

QCoro::Task<ContainerDeployment> AgentDeployment::deployContainers(std::string tarDirectory) {
    m_session.requireClusterIps();
    const QString dir = QString::fromStdString(tarDirectory);
    if (!QFileInfo(dir).isDir()) {
        ContainerDeployment missing;
        missing.error = "Directory not found: " + tarDirectory;
        co_return missing;
    }
    const std::vector<std::string> nodes = m_session.clusterIps();
    const SshSettings settings = m_session.sshSettings();

    std::vector<QCoro::Task<SshResult>> vendorTasks;
    vendorTasks.reserve(nodes.size());
    for (const auto &node : nodes) vendorTasks.push_back(m_ssh.detectGpuVendor(node, settings));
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
            for (const auto &m : members) loads.push_back(m_ssh.deployContainerImage(m, settings, path));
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

}  // namespace velto
