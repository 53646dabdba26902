// The whole workflow on test hosts with real sshd, the real agent (simulating its GPUs) and the
// embedded session service: fennor-cli run passing on healthy hosts and naming the faulty one,
// each worker kept with its own node after a partial start, every worker reached through one
// shared connection, an ended connection replaced before a run, and only the broken workers
// reached again.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "services/cloud/cloud_fennor_api.h"
#include "support/env_guard.h"
#include "support/loopback_http.h"
#include "support/run_task.h"
#include "support/test_cluster.h"

using namespace std::chrono_literals;
using velto::CloudFennorApi;
using velto::Json;
using velto::ValidationEvent;
using velto::test::ClusterHost;
using velto::test::EnvGuard;
using velto::test::HttpRequest;
using velto::test::HttpResponse;
using velto::test::LoopbackHttpServer;
using velto::test::runTask;
using velto::test::TestCluster;

namespace {

struct CliRun {
    int exitCode = -1;
    std::vector<Json> lines;
    std::string err;
    std::vector<Json> stage(const std::string &name) const {
        std::vector<Json> out;
        for (const Json &l : lines)
            if (l.value("stage", "") == name) out.push_back(l);
        return out;
    }
};

class ClusterWorkflow : public ::testing::Test {
protected:
    void SetUp() override {
        cluster = TestCluster::get();
        if (!cluster) GTEST_SKIP() << TestCluster::skipReason();
        ASSERT_TRUE(tmp.isValid());
        home = tmp.path() + "/home";
        ASSERT_TRUE(cluster->writeOperatorConfig(home, cluster->hosts));
    }

    QList<ClusterHost> hosts(const QStringList &profiles) {
        QList<ClusterHost> out;
        QMap<QString, int> used;
        for (const QString &p : profiles) {
            const auto all = cluster->withProfile(p);
            const int i = used[p]++;
            if (i < all.size()) out << all[i];
        }
        EXPECT_EQ(out.size(), profiles.size()) << profiles.join(',').toStdString();
        return out;
    }

    // fennor-cli run with the embedded session service (no VELTO_CLOUD_URL), its database in
    // this test's directory.
    CliRun runCli(const QStringList &args) {
        QProcess process;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_DATA_HOME", tmp.path() + "/data");
        env.remove("VELTO_CLOUD_URL");
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(tmp.path());
        process.start(qEnvironmentVariable("VELTO_BUILD_DIR") + "/src/cli/fennor-cli", QStringList{"run"} + args);
        EXPECT_TRUE(process.waitForStarted(30000));
        EXPECT_TRUE(process.waitForFinished(600000));
        CliRun r;
        r.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        for (const QByteArray &line : process.readAllStandardOutput().split('\n'))
            if (!line.isEmpty()) r.lines.push_back(Json::parse(line.toStdString(), nullptr, false));
        r.err = process.readAllStandardError().toStdString();
        return r;
    }

    // Leaves the shared hosts as they were brought up: agents ended, executables and loaded
    // images removed, simulation files kept.
    void TearDown() override {
        if (!cluster) return;
        for (const ClusterHost &h : cluster->hosts) {
            if (h.passwordOnly() || h.profile == "no-sudo") continue;
            cluster->run(h, "sudo -n pkill -x velto-agent; sudo -n rm -f /opt/velto-agent/velto-agent; "
                            "sudo -n sh -c ': > /usr/local/var/docker/images' 2>/dev/null; true");
        }
    }

    TestCluster *cluster = nullptr;
    QTemporaryDir tmp;
    QString home;
};

TEST_F(ClusterWorkflow, HealthyHostsPassWithTheirReport) {
    const auto nodes = hosts({"nvidia-h100", "nvidia-h100", "amd-mi300x"});
    const QString list = cluster->writeNodeList(nodes, "workflow-healthy.txt");
    const QString md = tmp.path() + "/report.md", pdf = tmp.path() + "/report.pdf", junit = tmp.path() + "/junit.xml";
    const CliRun r = runCli({"--nodes", list, "--out-md", md, "--out-pdf", pdf, "--junit", junit});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.stage("node_test").size(), 3u) << r.err;
    EXPECT_EQ(r.stage("deploy").size(), 3u);
    EXPECT_EQ(r.stage("deploy_image").size(), 15u);  // five images on each node
    EXPECT_EQ(r.stage("start").size(), 3u);
    for (const Json &s : r.stage("start")) EXPECT_EQ(s["tunnel_mode"], "ssh") << s.dump();
    EXPECT_TRUE(r.stage("stopped").empty());
    const auto validation = r.stage("validation");
    ASSERT_FALSE(validation.empty());
    EXPECT_EQ(validation.back()["event"]["type"], "validation_complete");
    EXPECT_EQ(validation.back()["event"]["status"], "pass");
    int results = 0;
    for (const Json &v : validation)
        if (v["event"]["type"] == "test_result") {
            ++results;
            EXPECT_NE(v["event"]["data"]["status"], "FAILED") << v.dump();
        }
    EXPECT_EQ(results, 3 * 45);
    ASSERT_EQ(r.stage("report").size(), 1u);
    EXPECT_EQ(r.stage("report")[0]["written"], true) << r.stage("report")[0].dump();
    EXPECT_EQ(r.stage("report")[0]["source"], "service");
    QFile report(md);
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    EXPECT_TRUE(report.readAll().contains("gpu-node-03"));
    EXPECT_TRUE(QFileInfo(pdf).size() > 1000);
    QFile xml(junit);
    ASSERT_TRUE(xml.open(QIODevice::ReadOnly));
    const QByteArray junitText = xml.readAll();
    EXPECT_TRUE(junitText.contains("tests=\"135\" failures=\"0\"")) << junitText.left(300).toStdString();
}

TEST_F(ClusterWorkflow, TheFaultyHostFailsByNameInEveryRound) {
    const auto nodes = hosts({"nvidia-h100", "nvidia-xid79"});
    const QString list = cluster->writeNodeList(nodes, "workflow-faulty.txt");
    const QString junit = tmp.path() + "/junit.xml";
    const CliRun r = runCli({"--nodes", list, "--rounds", "2", "--junit", junit});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(r.stage("stopped").empty()) << r.err;  // every stage before the validation passed
    std::set<std::string> failedNodes;
    std::set<std::int64_t> rounds;
    bool xidNamed = false;
    for (const Json &v : r.stage("validation")) {
        rounds.insert(v.value("round", std::int64_t(0)));
        const Json &e = v["event"];
        if (e.value("type", "") != "test_result" || e["data"].value("status", "") != "FAILED") continue;
        failedNodes.insert(e["data"].value("node", ""));
        if (e["data"].value("error", "").find("Xid 79") != std::string::npos ||
            e["data"].value("error", "").find("Xid") != std::string::npos)
            xidNamed = true;
    }
    EXPECT_EQ(failedNodes, std::set<std::string>{"gpu-node-02"});
    EXPECT_TRUE(xidNamed) << "no failure names the Xid";
    EXPECT_EQ(rounds, (std::set<std::int64_t>{1, 2}));  // the failed round ran again
    ASSERT_FALSE(r.stage("validation").empty()) << r.err;
    const auto complete = r.stage("validation").back()["event"];
    EXPECT_EQ(complete["type"], "validation_complete");
    EXPECT_EQ(complete["status"], "fail");
    QFile xml(junit);
    ASSERT_TRUE(xml.open(QIODevice::ReadOnly));
    const QByteArray text = xml.readAll();
    EXPECT_TRUE(text.contains("classname=\"gpu-node-02\"")) << text.left(400).toStdString();
    EXPECT_TRUE(text.contains("<failure type=\"FAILED\""));
}

// A cloud stand-in that records the inventory and answers every request with an empty object.
class RecordingCloud {
public:
    RecordingCloud()
        : server([](const HttpRequest &) { return HttpResponse{200, "{}"}; }) {}
    std::optional<Json> inventory() const {
        for (const auto &r : server.requests())
            if (r.path.find("inventory") != std::string::npos) return Json::parse(r.body, nullptr, false);
        return std::nullopt;
    }
    LoopbackHttpServer server;
};

// Runs the validation stream until the first step starts (the inventory has then been sent).
// The ssh processes that are children of this program, each as "PID ARGS".
QStringList sshChildren() {
    QProcess ps;
    ps.start("pgrep", {"-a", "-P", QString::number(QCoreApplication::applicationPid()), "-x", "ssh"});
    ps.waitForFinished(10000);
    return QString::fromUtf8(ps.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

std::vector<ValidationEvent> runUntilFirstStep(CloudFennorApi &api) {
    std::vector<ValidationEvent> events;
    auto task = [](CloudFennorApi *a, std::vector<ValidationEvent> *out) -> QCoro::Task<bool> {
        auto stream = a->runValidationStream(1, "ignored");
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
            out->push_back(*it);
            if ((*it).type == velto::EventType::stepStart && (*it).step.value_or("") != "inventory") break;
        }
        co_return true;
    };
    auto outcome = runTask(task(&api, &events), 300s);
    EXPECT_TRUE(outcome.ok()) << outcome.error.value_or("");
    return events;
}

TEST_F(ClusterWorkflow, WorkersShareOneConnectionThatIsReplacedWhenItEnds) {
    const auto nodes = hosts({"nvidia-h100", "nvidia-h100", "amd-mi300x"});
    EnvGuard homeGuard("HOME", home.toUtf8());
    EnvGuard assets("VELTO_ASSETS_DIR", (qEnvironmentVariable("VELTO_BUILD_DIR") + "/assets").toUtf8());
    RecordingCloud cloud;
    CloudFennorApi api(QString::fromStdString(cloud.server.url()));
    std::vector<std::string> ips;
    for (const auto &h : nodes) ips.push_back(h.address.toStdString());
    ASSERT_TRUE(runTask(api.submitClusterIps(ips)).ok());
    auto deployed = runTask(api.deployAgents(), 600s);
    ASSERT_TRUE(deployed.ok()) << *deployed.error;
    ASSERT_TRUE(deployed.value->success()) << deployed.value->toJson().dump(2);

    // The second node's agent is gone: it does not start, the others do.
    cluster->run(nodes[1], "sudo -n rm -f /opt/velto-agent/velto-agent; sudo -n pkill -x velto-agent; true");
    auto started = runTask(api.startAgents(), 120s);
    ASSERT_TRUE(started.ok()) << *started.error;
    const Json result = started.value->toJson();
    const Json &maps = result["nodes"];
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(maps[1]["started"], false);
    EXPECT_NE(maps[1].value("error", "").find("AGENT_BINARY_MISSING"), std::string::npos) << maps[1].dump();
    ASSERT_EQ(api.workerUrls().size(), 2u);
    EXPECT_EQ(api.workerUrls()[0], maps[0]["a2a_url"].get<std::string>());
    EXPECT_EQ(api.workerUrls()[1], maps[2]["a2a_url"].get<std::string>());

    // The run pairs each worker with its own node: under gpu-node-03 stands the inventory of the
    // agent started on the third host (the AMD one, given that id at its start).
    auto events = runUntilFirstStep(api);
    ASSERT_FALSE(events.empty());
    const auto inventory = cloud.inventory();
    ASSERT_TRUE(inventory && inventory->is_object()) << "no inventory was sent";
    ASSERT_TRUE(inventory->contains("inventory")) << inventory->dump();
    const Json &byNode = (*inventory)["inventory"];
    EXPECT_FALSE(byNode.contains("gpu-node-02")) << byNode.dump();
    ASSERT_TRUE(byNode.contains("gpu-node-03")) << byNode.dump();
    EXPECT_EQ(byNode["gpu-node-03"].value("node_id", ""), "gpu-node-03");
    EXPECT_EQ(byNode["gpu-node-03"].value("gpu_vendor", ""), "amd");
    EXPECT_EQ(byNode["gpu-node-01"].value("node_id", ""), "gpu-node-01");
    EXPECT_EQ(byNode["gpu-node-01"].value("gpu_vendor", ""), "nvidia");

    // Both workers are reached through one shared connection: a single ssh child of this
    // program (the gateway's master), not one per node.
    const QStringList children = sshChildren();
    ASSERT_EQ(children.size(), 1) << children.join('\n').toStdString();
    const QString master = children.first();
    ASSERT_TRUE(master.contains("ControlMaster=yes")) << master.toStdString();

    // The gateway itself ends: every worker is reached again, through a new one. (A forward
    // cancelled alone does not break its worker: the client's kept-alive connection through
    // the master still answers.)
    const std::vector<std::string> before = api.workerUrls();
    QProcess::execute("kill", {master.section(' ', 0, 0)});
    ASSERT_TRUE(velto::test::spinUntil([&] { return sshChildren().isEmpty(); }));
    events = runUntilFirstStep(api);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(api.workerUrls().size(), 2u);
    EXPECT_NE(api.workerUrls()[0], before[0]);
    EXPECT_NE(api.workerUrls()[1], before[1]);
    EXPECT_EQ(api.workerUrls()[0].rfind("http://localhost:", 0), 0u);
    EXPECT_EQ(api.workerUrls()[1].rfind("http://localhost:", 0), 0u);
    EXPECT_EQ(sshChildren().size(), 1) << sshChildren().join('\n').toStdString();
    // The diagnostic executor maps each node id to its own worker.
    ASSERT_NE(api.diagnosticExecutor(), nullptr);
    const auto map = api.diagnosticExecutor()->nodeWorkerUrls();
    EXPECT_EQ(map.at("gpu-node-03"), api.workerUrls()[1]);
    EXPECT_EQ(map.count("gpu-node-02"), 0u);

    // A new node list leaves no workers of the old one behind.
    ASSERT_TRUE(runTask(api.submitClusterIps({ips[0]})).ok());
    EXPECT_TRUE(api.workerUrls().empty());
    api.dispose();
}

// The port of a worker URL "http://localhost:PORT/".
int urlPort(const std::string &url) {
    const auto colon = url.rfind(':');
    return colon == std::string::npos ? -1 : std::atoi(url.c_str() + colon + 1);
}

TEST_F(ClusterWorkflow, OnlyTheBrokenWorkersAreReachedAgainBeforeARun) {
    const auto nodes = hosts({"nvidia-h100", "nvidia-h100", "amd-mi300x"});
    EnvGuard homeGuard("HOME", home.toUtf8());
    EnvGuard assets("VELTO_ASSETS_DIR", (qEnvironmentVariable("VELTO_BUILD_DIR") + "/assets").toUtf8());
    RecordingCloud cloud;
    CloudFennorApi api(QString::fromStdString(cloud.server.url()));
    std::vector<std::string> ips;
    for (const auto &h : nodes) ips.push_back(h.address.toStdString());
    ASSERT_TRUE(runTask(api.submitClusterIps(ips)).ok());
    auto deployed = runTask(api.deployAgents(), 600s);
    ASSERT_TRUE(deployed.ok()) << *deployed.error;
    ASSERT_TRUE(deployed.value->success()) << deployed.value->toJson().dump(2);
    auto started = runTask(api.startAgents(), 120s);
    ASSERT_TRUE(started.ok()) << *started.error;
    ASSERT_EQ(started.value->toJson()["success"], true) << started.value->toJson().dump(2);
    const std::vector<std::string> before = api.workerUrls();
    ASSERT_EQ(before.size(), 3u);
    const QStringList children = sshChildren();
    ASSERT_EQ(children.size(), 1) << children.join('\n').toStdString();
    const QString master = children.first();
    const QStringList masterArgs = master.split(' ', Qt::SkipEmptyParts);
    QString controlPath;
    for (const QString &a : masterArgs)
        if (a.startsWith("ControlPath=")) controlPath = a.mid(int(std::strlen("ControlPath=")));
    ASSERT_FALSE(controlPath.isEmpty()) << master.toStdString();
    const QString gateway = masterArgs.last();

    // The second node's forward is cancelled at the master and its agent restarted (which ends
    // the client's kept-alive connection through that forward): its worker is broken.
    const int cancelled = urlPort(before[1]);
    ASSERT_EQ(QProcess::execute("ssh", {"-F", home + "/.ssh/config", "-S", controlPath, "-O", "cancel", "-L",
                                        QString("%1:%2:9200").arg(cancelled).arg(nodes[1].address), gateway}),
              0);
    ASSERT_EQ(cluster->run(nodes[1], "sudo -n pkill -x velto-agent; sleep 0.5; "
                                     "NODE_ID=gpu-node-02 A2A_PORT=9200 EXTERNAL_A2A_PORT=9200 SIM_MODE=false "
                                     "VELTO_VENDOR=nvidia setsid /opt/velto-agent/velto-agent >/tmp/velto-agent.log 2>&1 "
                                     "</dev/null & for i in $(seq 50); do curl -sf localhost:9200/health >/dev/null && "
                                     "exit 0; sleep 0.2; done; exit 1"),
              0);
    // The third node's agent ends for good: its worker is broken too, and stays so. (Both old
    // agents still read the client's kept-alive connection once after their stop signal; their
    // health answer there says "stopping", not "ok".)
    ASSERT_EQ(cluster->run(nodes[2], "sudo -n pkill -x velto-agent; sleep 0.5; ! curl -sf localhost:9200/health"), 0);

    runUntilFirstStep(api);
    const std::vector<std::string> after = api.workerUrls();
    ASSERT_EQ(after.size(), 3u);
    // The healthy worker keeps its forward; the cancelled one gets a new forward on the same
    // gateway (no new ssh process); the ended agent is reached again on another route.
    EXPECT_EQ(after[0], before[0]);
    EXPECT_NE(after[1], before[1]);
    EXPECT_EQ(after[1].rfind("http://localhost:", 0), 0u) << after[1];
    EXPECT_NE(after[2], before[2]);
    const QStringList now = sshChildren();
    EXPECT_TRUE(now.contains(master)) << now.join('\n').toStdString();
    EXPECT_LE(now.size(), 2) << now.join('\n').toStdString();  // at most the third node's own tunnel more
    api.dispose();
}

}  // namespace
