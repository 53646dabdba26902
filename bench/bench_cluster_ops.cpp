// The cluster operations on real hosts: SSH test, agent deployment and agent start through the
// facade, each timed, with the process's peak memory and the peak number of open descriptors
// and child processes sampled while they run. Driven by bench/cluster_bench.sh, which brings up
// the hosts and measures the plain-tool floor beside it.
//
//   bench_cluster_ops NODE_LIST [deploy|nodes-start|slurm-start]
//   bench_cluster_ops NODE_LIST images ARCHIVE_DIR
//
// "deploy" (the default) runs test, deployment and start; "nodes-start" only test and start
// (the agents must be installed); "slurm-start" test, then the start through the Slurm
// scheduler of the first node (one job, srun) and the release of its job; "images" test, then
// the image archives of ARCHIVE_DIR to every node (node to node unless VELTO_IMAGE_RELAY=0),
// with how many nodes took their copy from this machine and the bytes that left it. HOME must hold an SSH configuration that reaches the nodes.
// Prints one JSON object.

#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <iostream>

#include "model/json.h"
#include "model/process_limits.h"
#include "clients/ssh/slurm_launcher.h"
#include "services/cloud/cloud_fennor_api.h"

using namespace velto;

namespace {

struct Peaks {
    int fds = 0;
    int children = 0;
};

int countEntries(const QString &dir) { return int(QDir(dir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size()); }

int countChildren() {
    const QString self = QString::number(QCoreApplication::applicationPid());
    int n = 0;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray s = stat.readAll();
        const int close = s.lastIndexOf(')');
        if (close < 0) continue;
        const QList<QByteArray> fields = s.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields[1] == self.toUtf8()) ++n;
    }
    return n;
}

template <typename T>
T runToEnd(QCoro::Task<T> task, Peaks *peaks, std::string *error) {
    std::optional<T> result;
    bool done = false;
    auto wrapper = [](QCoro::Task<T> t, std::optional<T> *r, bool *d, std::string *e) -> QCoro::Task<void> {
        try {
            r->emplace(co_await std::move(t));
        } catch (const std::exception &ex) {
            *e = ex.what();
        }
        *d = true;
    };
    QTimer sampler;
    sampler.setInterval(20);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        peaks->fds = std::max(peaks->fds, countEntries(QStringLiteral("/proc/self/fd")));
        peaks->children = std::max(peaks->children, countChildren());
    });
    sampler.start();
    auto running = wrapper(std::move(task), &result, &done, error);
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return result.value_or(T{});
}

long peakRssKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int failures(const Json &map, const char *flag) {
    int n = 0;
    for (const Json &node : map.value("nodes", Json::array()))
        if (!node.value(flag, false) && !(std::string(flag) == "reachable" && node.value("status", "") == "reachable")) ++n;
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    const std::uint64_t fileLimit = raiseOpenFileLimit();
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::cerr << "usage: bench_cluster_ops NODE_LIST [deploy|nodes-start]\n";
        return 2;
    }
    const std::string mode = argc > 2 ? argv[2] : "deploy";
    QFile list(QString::fromLocal8Bit(argv[1]));
    if (!list.open(QIODevice::ReadOnly)) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 2;
    }
    std::vector<std::string> nodes;
    for (const QByteArray &line : list.readAll().split('\n'))
        if (!line.trimmed().isEmpty()) nodes.push_back(line.trimmed().toStdString());

    // No cloud is needed for these operations; the node list is set without a session.
    CloudFennorApi api(QStringLiteral("http://127.0.0.1:9"));
    Json out = Json::object();
    out["nodes"] = nodes.size();
    out["open_file_limit"] = fileLimit;
    Peaks peaks;
    std::string error;
    {
        std::string ignored;
        runToEnd(api.submitClusterIps(nodes), &peaks, &ignored);  // the session call fails: no cloud
    }
    auto stage = [&](const char *name, auto task, const char *flag) {
        Peaks p;
        QElapsedTimer clock;
        clock.start();
        error.clear();
        const Json result = runToEnd(std::move(task), &p, &error).toJson();
        Json s = Json::object();
        s["seconds"] = clock.elapsed() / 1000.0;
        s["failed_nodes"] = error.empty() ? failures(result, flag) : int(nodes.size());
        if (!error.empty()) s["error"] = error;
        // The first failed node's record, so that a failing stage says why.
        if (error.empty())
            for (const Json &node : result.value("nodes", Json::array()))
                if (!node.value(flag, false) && !(std::string(flag) == "reachable" && node.value("status", "") == "reachable")) {
                    s["first_failure"] = node;
                    break;
                }
        s["peak_open_fds"] = p.fds;
        s["peak_child_processes"] = p.children;
        out[name] = s;
        peaks.fds = std::max(peaks.fds, p.fds);
    };
    stage("nodes_test", api.testNodes(), "reachable");
    if (mode == "images") {
        const std::string dir = argc > 3 ? argv[3] : "";
        Peaks p;
        QElapsedTimer clock;
        clock.start();
        error.clear();
        const Json result = runToEnd(api.deployContainers(dir), &p, &error).toJson();
        Json s = Json::object();
        s["seconds"] = clock.elapsed() / 1000.0;
        int failed = 0, fromHere = 0, relayed = 0, fellBack = 0;
        double bytes = 0;
        for (const Json &image : result.value("images", Json::array())) {
            const qint64 size = QFileInfo(QString::fromStdString(dir + "/" + image.value("tar", ""))).size();
            for (const Json &node : image.value("nodes", Json::array())) {
                if (!node.value("loaded", false)) {
                    if (!failed) s["first_failure"] = node;
                    ++failed;
                }
                if (node.value("source", "workstation") == "workstation") {
                    ++fromHere;
                    bytes += double(size);
                } else {
                    ++relayed;
                }
                if (node.contains("relay_fallback")) ++fellBack;
            }
        }
        const std::size_t archives = result.value("images", Json::array()).size();
        s["failed_loads"] = failed;
        s["copies_from_workstation"] = fromHere;
        s["copies_relayed"] = relayed;
        s["relay_fallbacks"] = fellBack;
        s["archives"] = archives;
        s["bytes_from_workstation_per_archive"] = archives ? bytes / double(archives) : 0.0;
        if (!error.empty()) s["error"] = error;
        s["peak_open_fds"] = p.fds;
        s["peak_child_processes"] = p.children;
        out["deploy_images"] = s;
        out["peak_rss_mib"] = peakRssKiB() / 1024.0;
        api.dispose();
        std::cout << out.dump(2) << std::endl;
        return 0;
    }
    if (mode == "deploy") stage("deploy_agents", api.deployAgents(), "deployed");
    if (mode == "slurm-start") {
        SlurmOptions slurm;
        // VELTO_BENCH_AGENT_PATH: the agent from a path every node shares (no deployment needed).
        slurm.agentPath = qEnvironmentVariable("VELTO_BENCH_AGENT_PATH").toStdString();
        api.setSlurm(slurm);
    }
    stage(mode == "slurm-start" ? "start_agents_srun" : "start_agents", api.startAgents(), "started");
    if (mode == "slurm-start") {
        QElapsedTimer clock;
        clock.start();
        Peaks p;
        std::string releaseError;
        const std::string released = runToEnd(api.releaseAgents(), &p, &releaseError);
        Json r = Json::object();
        r["seconds"] = clock.elapsed() / 1000.0;
        if (!released.empty() || !releaseError.empty()) r["error"] = released + releaseError;
        out["release_job"] = r;
    }
    out["peak_rss_mib"] = peakRssKiB() / 1024.0;
    out["peak_open_fds"] = peaks.fds;
    api.dispose();
    std::cout << out.dump(2) << std::endl;
    return 0;
}
