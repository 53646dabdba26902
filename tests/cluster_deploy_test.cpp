// Deployment on test hosts with real sshd: the agent per architecture, the home fallback, the
// image archives per vendor with their preflight, the in-process path of a password-only host,
// and the refusals that must leave every node untouched.

#include <gtest/gtest.h>

#include <functional>

#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "services/cloud/cloud_fennor_api.h"
#include "services/cloud/image_relay.h"
#include "support/env_guard.h"
#include "support/loopback_http.h"
#include "support/run_task.h"
#include "support/test_cluster.h"

using namespace std::chrono_literals;
using velto::CloudFennorApi;
using velto::Json;
using velto::test::ClusterHost;
using velto::test::EnvGuard;
using velto::test::HttpRequest;
using velto::test::HttpResponse;
using velto::test::LoopbackHttpServer;
using velto::test::runTask;
using velto::test::TestCluster;

namespace {

bool writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

class ClusterDeploy : public ::testing::Test {
protected:
    void SetUp() override {
        cluster = TestCluster::get();
        if (!cluster) GTEST_SKIP() << TestCluster::skipReason();
        ASSERT_TRUE(tmp.isValid());
        // Agent executables whose content tells which one a node got.
        assets = tmp.path() + "/assets";
        ASSERT_TRUE(writeFile(assets + "/agent/velto-agent-amd64", "#!/bin/sh\n# amd64 build\nsleep 600\n"));
        ASSERT_TRUE(writeFile(assets + "/agent/velto-agent-arm64", "#!/bin/sh\n# arm64 build\nsleep 600\n"));
        ASSERT_TRUE(writeFile(assets + "/agent/velto-agent", "#!/bin/sh\n# generic build\nsleep 600\n"));
        // The operator's SSH configuration: a Host block for every key host (the password host
        // has none, so it is reached in-process with the password).
        home = tmp.path() + "/home";
        ASSERT_TRUE(cluster->writeOperatorConfig(home, cluster->hosts));
        homeGuard = std::make_unique<EnvGuard>("HOME", home.toUtf8());
        assetsGuard = std::make_unique<EnvGuard>("VELTO_ASSETS_DIR", assets.toUtf8());
        cloud = std::make_unique<LoopbackHttpServer>([](const HttpRequest &) {
            return HttpResponse{200, R"({"session_id":"s","status":"created"})"};
        });
    }

    std::unique_ptr<CloudFennorApi> api(const QList<ClusterHost> &hosts) {
        auto a = std::make_unique<CloudFennorApi>(QString::fromStdString(cloud->url()));
        std::vector<std::string> ips;
        for (const auto &h : hosts) ips.push_back(h.address.toStdString());
        auto submitted = runTask(a->submitClusterIps(ips));
        EXPECT_TRUE(submitted.ok()) << submitted.error.value_or("");
        return a;
    }

    void TearDown() override {
        for (const ClusterHost &h : touched) resetHost(h);
    }

    // Removes what a deployment leaves on a host (its agents ended, the executables in /opt and
    // in the home, the loaded images), keeping the hosts' simulation files: the hosts are
    // shared with the other cluster tests, which find them as they were brought up.
    void resetHost(const ClusterHost &h) {
        if (std::none_of(touched.begin(), touched.end(), [&](const ClusterHost &t) { return t.address == h.address; }))
            touched << h;
        const QString sudo = h.profile == "no-sudo" || h.passwordOnly() ? "" : "sudo -n ";
        cluster->run(h, sudo + "pkill -x velto-agent; " + sudo +
                            "rm -f /opt/velto-agent/velto-agent ~/.velto-agent/velto-agent; " + sudo +
                            "sh -c ': > /usr/local/var/docker/images' 2>/dev/null; true");
    }
    QString remote(const ClusterHost &h, const QString &command) {
        QString out;
        cluster->run(h, command, &out);
        return out.trimmed();
    }
    static QStringList hostnames(const Json &entry) {
        QStringList names;
        for (const Json &n : entry.value("nodes", Json::array()))
            names << QString::fromStdString(n.value("hostname", ""));
        return names;
    }

    TestCluster *cluster = nullptr;
    QTemporaryDir tmp;
    QString assets, home;
    QList<ClusterHost> touched;
    std::unique_ptr<EnvGuard> homeGuard, assetsGuard;
    std::unique_ptr<LoopbackHttpServer> cloud;
};

TEST_F(ClusterDeploy, AgentPerArchitectureHomeFallbackAndImagesPerVendor) {
    const auto nvidia = cluster->first("nvidia-h100"), arm = cluster->first("arm64"),
               noSudo = cluster->first("no-sudo"), amd = cluster->first("amd-mi300x"),
               noGpu = cluster->first("no-gpu");
    ASSERT_TRUE(nvidia && arm && noSudo && amd && noGpu);
    const QList<ClusterHost> hosts{*nvidia, *arm, *noSudo, *amd, *noGpu};
    for (const auto &h : hosts) resetHost(h);
    auto a = api(hosts);
    std::vector<velto::DeployProgress> progress;
    a->setDeployProgress([&](const velto::DeployProgress &p) { progress.push_back(p); });

    auto deployed = runTask(a->deployAgents(), 600s);
    ASSERT_TRUE(deployed.ok()) << *deployed.error;
    const Json r = deployed.value->toJson();
    const Json &nodes = r["nodes"];
    ASSERT_EQ(nodes.size(), 5u) << r.dump(2);
    // How far it came, as it went: every node installed, counted up to five, then each of the
    // ten archives begun in load order (the node without a vendor has none).
    ASSERT_EQ(progress.size(), 6u + 10u);
    for (std::size_t k = 0; k <= 5; ++k)
        EXPECT_EQ(progress[k], (velto::DeployProgress{velto::DeployProgress::Phase::agents, k, 5, {}}));
    for (std::size_t k = 0; k < 10; ++k) {
        EXPECT_EQ(progress[6 + k].phase, velto::DeployProgress::Phase::images);
        EXPECT_EQ(progress[6 + k].done, k);
        EXPECT_EQ(progress[6 + k].total, 10u);
    }
    const std::vector<std::string> arch{"amd64", "arm64", "amd64", "amd64", "amd64"};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i]["hostname"], hosts[int(i)].address.toStdString());
        EXPECT_EQ(nodes[i]["deployed"], true) << nodes[i].dump();
        EXPECT_EQ(nodes[i]["arch"], arch[i]);
        EXPECT_EQ(nodes[i]["retried"], false);
    }
    // The right build on each node: the arm64 one on the aarch64 host, and in the home
    // directory where sudo is refused.
    EXPECT_TRUE(remote(*arm, "cat /opt/velto-agent/velto-agent").contains("# arm64 build"));
    EXPECT_TRUE(remote(*nvidia, "cat /opt/velto-agent/velto-agent").contains("# amd64 build"));
    EXPECT_TRUE(remote(*noSudo, "cat ~/.velto-agent/velto-agent; test -x ~/.velto-agent/velto-agent && echo X")
                    .contains("# amd64 build\nsleep 600\nX"));
    EXPECT_EQ(remote(*noSudo, "test -e /opt/velto-agent/velto-agent && echo there || echo none"), "none");
    EXPECT_EQ(remote(*nvidia, "find /tmp -maxdepth 1 -type d -name 'velto-agent.*' | wc -l"), "0");  // staging removed

    // Images: five for the NVIDIA nodes, five for the AMD node, and the node without GPU
    // tools named in a vendor-detection entry, which fails the deployment.
    EXPECT_EQ(r["success"], false);
    ASSERT_TRUE(r.contains("containers")) << r.dump(2);
    const Json &images = r["containers"]["images"];
    ASSERT_EQ(images.size(), 11u) << images.dump(2);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(images[i]["vendor"], "nvidia");
        EXPECT_EQ(hostnames(images[i]), (QStringList{nvidia->address, arm->address, noSudo->address}));
        for (const Json &n : images[i]["nodes"]) EXPECT_EQ(n["loaded"], true) << n.dump();
    }
    EXPECT_EQ(images[0]["name"], "velto/fennor-inference:nvidia");
    EXPECT_EQ(images[0]["tar"], "fennor-inference-nvidia.tar");
    EXPECT_EQ(images[0]["nodes"][0]["output"], "Loaded image: velto/fennor-inference:nvidia");
    // Node to node: per NVIDIA archive one copy from this machine, the others from a peer
    // that holds it; the single AMD node takes its own. Nothing of the relay stays behind.
    for (int i = 0; i < 10; ++i) {
        int fromHere = 0;
        for (const Json &n : images[i]["nodes"]) {
            const std::string source = n.value("source", "");
            if (source == "workstation") ++fromHere;
            else EXPECT_TRUE(hostnames(images[i]).contains(QString::fromStdString(source)) && source != n["hostname"]) << n.dump();
            EXPECT_FALSE(n.contains("relay_fallback")) << n.dump();
        }
        EXPECT_EQ(fromHere, 1) << images[i].dump(2);
    }
    for (const auto &h : {*nvidia, *arm, *noSudo, *amd})
        EXPECT_EQ(remote(h, "ls -d /tmp/velto-relay.* 2>/dev/null | wc -l; grep -c velto-relay ~/.ssh/authorized_keys"), "0\n0")
            << h.name.toStdString();
    for (int i = 5; i < 10; ++i) {
        EXPECT_EQ(images[i]["vendor"], "amd");
        EXPECT_EQ(hostnames(images[i]), QStringList{amd->address});
    }
    for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(progress[6 + k].archive, images[int(k)]["tar"]);
    EXPECT_EQ(images[10]["name"], "vendor-detection");
    EXPECT_EQ(images[10]["vendor"], "unknown");
    EXPECT_EQ(images[10]["nodes"][0]["error"],
              "Unsupported or undetected GPU vendor (unknown). Expected one of: nvidia, amd");
    EXPECT_TRUE(remote(*amd, "docker images").contains("velto/fennor-network"));
    EXPECT_EQ(remote(*nvidia, "find /tmp -maxdepth 1 -type d -name 'velto-image.*' | wc -l"), "0");
}

TEST_F(ClusterDeploy, PreflightRefusesAVendorWithAMissingArchiveAndServesTheOthers) {
    const auto nvidia = cluster->first("nvidia-h100"), amd = cluster->first("amd-mi300x");
    ASSERT_TRUE(nvidia && amd);
    for (const auto &h : {*nvidia, *amd}) resetHost(h);
    // A copy of the archives without one NVIDIA archive.
    const QString dist = QString::fromUtf8(qgetenv("VELTO_BUILD_DIR")) + "/containers/dist";
    const QString dir = tmp.path() + "/dist";
    QDir().mkpath(dir);
    for (const QString &name : QDir(dist).entryList({"*.tar"}, QDir::Files))
        if (name != "fennor-training-nvidia.tar") ASSERT_TRUE(QFile::copy(dist + "/" + name, dir + "/" + name));
    auto a = api({*nvidia, *amd});

    auto loaded = runTask(a->deployContainers(dir.toStdString()), 600s);
    ASSERT_TRUE(loaded.ok()) << *loaded.error;
    const Json result = loaded.value->toJson();
    const Json &images = result["images"];
    EXPECT_EQ(result["success"], false);
    ASSERT_EQ(images.size(), 6u) << images.dump(2);
    EXPECT_EQ(images[0]["name"], "tar-preflight");
    EXPECT_EQ(images[0]["tar"], "");
    EXPECT_EQ(images[0]["nodes"][0]["error"], "Missing required nvidia container tar(s): fennor-training-nvidia.tar");
    EXPECT_EQ(remote(*nvidia, "docker images -q | wc -l"), "0");  // nothing of the vendor loaded
    for (int i = 1; i < 6; ++i) EXPECT_EQ(images[i]["nodes"][0]["loaded"], true) << images[i].dump();

    auto missing = runTask(a->deployContainers((tmp.path() + "/nowhere").toStdString()));
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing.value->toJson().dump(),
              Json({{"success", false},
                    {"error", "Directory not found: " + (tmp.path() + "/nowhere").toStdString()},
                    {"images", Json::array()}})
                  .dump());
}

TEST_F(ClusterDeploy, PasswordOnlyHostThroughTheInProcessPathAndACorruptArchive) {
    const auto host = cluster->first("password-only");
    ASSERT_TRUE(host);
    resetHost(*host);
    auto a = api({*host});
    a->setSshUser(cluster->passwordUser.toStdString());
    a->setSshPassword(cluster->password.toStdString());

    auto deployed = runTask(a->deployAgents(), 600s);
    ASSERT_TRUE(deployed.ok()) << *deployed.error;
    const Json result = deployed.value->toJson();
    EXPECT_EQ(result["nodes"][0]["deployed"], true) << result.dump(2);
    EXPECT_EQ(result["success"], true) << result.dump(2);
    EXPECT_TRUE(remote(*host, "cat /opt/velto-agent/velto-agent").contains("# amd64 build"));
    EXPECT_EQ(result["containers"]["images"].size(), 5u);

    // A corrupt archive: the load fails on the node and the failure, with its reason, is
    // what the result says; the staging directory is gone all the same.
    const QString bad = tmp.path() + "/bad";
    for (const auto &archive : {"inference", "training", "gpu-stress", "collectives", "network"})
        ASSERT_TRUE(writeFile(bad + "/fennor-" + archive + "-nvidia.tar", "not an archive"));
    auto corrupt = runTask(a->deployContainers(bad.toStdString()), 300s);
    ASSERT_TRUE(corrupt.ok()) << *corrupt.error;
    const Json loads = corrupt.value->toJson();
    EXPECT_EQ(loads["success"], false);
    const Json &node = loads["images"][0]["nodes"][0];
    EXPECT_EQ(node["loaded"], false);
    EXPECT_NE(node.value("error", "").find("Error processing tar file"), std::string::npos) << node.dump();
    EXPECT_NE(node.value("error", "").find("(exit status 1)"), std::string::npos) << node.dump();
    EXPECT_EQ(remote(*host, "find /tmp -maxdepth 1 -type d -name 'velto-image.*' | wc -l"), "0");
}

TEST_F(ClusterDeploy, MissingAgentExecutablesRefuseBeforeAnyNodeIsTouched) {
    const auto nvidia = cluster->first("nvidia-h100");
    ASSERT_TRUE(nvidia);
    resetHost(*nvidia);
    cluster->run(*nvidia, "sudo -n mkdir -p /opt/velto-agent && echo previous | sudo -n tee /opt/velto-agent/velto-agent");
    auto a = api({*nvidia});
    EnvGuard noAssets("VELTO_ASSETS_DIR", (tmp.path() + "/no-assets").toUtf8());
    auto deployed = runTask(a->deployAgents(), 60s);
    ASSERT_FALSE(deployed.ok());
    EXPECT_NE(deployed.error->find("Agent executables not found"), std::string::npos) << *deployed.error;
    EXPECT_EQ(remote(*nvidia, "cat /opt/velto-agent/velto-agent"), "previous");
}

TEST_F(ClusterDeploy, AnAgentThatNeverAnswersIsReportedWithItsLog) {
    const auto nvidia = cluster->first("nvidia-h100");
    ASSERT_TRUE(nvidia);
    resetHost(*nvidia);
    // An "agent" that writes a line to its log and never serves.
    ASSERT_TRUE(writeFile(assets + "/agent/velto-agent-amd64", "#!/bin/sh\necho 'bind: address in use' >&2\nsleep 600\n"));
    auto a = api({*nvidia});
    auto deployed = runTask(a->deployAgents(), 300s);
    ASSERT_TRUE(deployed.ok()) << *deployed.error;
    ASSERT_TRUE(deployed.value->nodes.at(0).deployed);

    auto started = runTask(a->startAgents(), 120s);
    ASSERT_TRUE(started.ok()) << *started.error;
    const Json result = started.value->toJson();
    const Json &node = result["nodes"][0];
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(node["started"], false);
    EXPECT_EQ(node["tunnel_mode"], "not-started");
    EXPECT_EQ(node["a2a_url"], "http://" + nvidia->address.toStdString() + ":9200/");
    const std::string error = node.value("error", "");
    EXPECT_EQ(error.rfind("startAgent " + nvidia->address.toStdString() + " failed: ", 0), 0u) << error;
    for (const char *marker : {"AGENT_NOT_RESPONDING", "LOG_TAIL", "bind: address in use"})
        EXPECT_NE(error.find(marker), std::string::npos) << marker << " in " << error;
    EXPECT_TRUE(a->workerUrls().empty());  // nothing started: no workers
}

}  // namespace

TEST_F(ClusterDeploy, LauncherKeysANewPairPerDeploymentThatLogsIntoThePeersSshd) {
    const auto first = cluster->first("nvidia-h100"), second = cluster->first("amd-mi300x"), noSudo = cluster->first("no-sudo");
    ASSERT_TRUE(first && second && noSudo);
    const QList<ClusterHost> hosts{*first, *second, *noSudo};
    for (const auto &h : hosts) resetHost(h);
    // The test hosts share the build machine's /etc: the keys go below their private /opt.
    const QString dir = "/opt/velto-agent/ssh-test-" + QString::number(::getpid());
    EnvGuard keyDir("VELTO_LAUNCHER_KEY_DIR", dir.toUtf8());
    const QString localTmp = tmp.path() + "/local-tmp";
    ASSERT_TRUE(QDir().mkpath(localTmp));
    EnvGuard tmpDir("TMPDIR", localTmp.toUtf8());
    struct Cleanup {
        std::function<void()> f;
        ~Cleanup() { f(); }
    } cleanup{[&] {
        for (const auto &h : {*first, *second})
            cluster->run(h, "sudo -n sh -c 'test -e /tmp/launcher-sshd.pid && kill $(cat /tmp/launcher-sshd.pid); rm -rf " + dir +
                                " /tmp/launcher-sshd.pid'");
        for (const auto &h : {*first, *second, *noSudo}) cluster->run(h, "rm -rf /tmp/velto-keys.*");
    }};

    auto deploy = [&] {
        auto a = api(hosts);
        auto deployed = runTask(a->deployAgents(), 600s);
        EXPECT_TRUE(deployed.ok()) << deployed.error.value_or("");
        return deployed.ok() ? deployed.value->toJson() : Json::object();
    };
    const Json r = deploy();
    ASSERT_EQ(r["nodes"].size(), 3u) << r.dump(2);
    EXPECT_EQ(r["nodes"][0]["launcher_keys"], true) << r["nodes"][0].dump();
    EXPECT_EQ(r["nodes"][1]["launcher_keys"], true) << r["nodes"][1].dump();
    // Without sudo nothing is written, and the entry says why; the agent itself is in place.
    EXPECT_EQ(r["nodes"][2]["deployed"], true);
    EXPECT_EQ(r["nodes"][2]["launcher_keys"], false);
    EXPECT_NE(r["nodes"][2].value("launcher_keys_error", "").find("sudo without a password is needed to write " + dir.toStdString()),
              std::string::npos)
        << r["nodes"][2].dump();
    EXPECT_EQ(r.dump().find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(QDir(localTmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList()) << "the local copies are gone";
    EXPECT_EQ(remote(*first, "find /tmp -maxdepth 1 -name 'velto-keys.*' | wc -l"), "0");

    // Root's, the files 0600 (the directory 0755: the agent, not root, lists it), the same six
    // files on both nodes.
    EXPECT_EQ(remote(*first, "sudo -n sh -c 'cd " + dir + " && stat -c \"%a %U %n\" . authorized_keys host_key host_key.pub "
                                                      "id_ed25519 id_ed25519.pub known_hosts'"),
              "755 root .\n600 root authorized_keys\n600 root host_key\n600 root host_key.pub\n600 root id_ed25519\n"
              "600 root id_ed25519.pub\n600 root known_hosts");
    // The login user (the agent's) sees the names but reads no key.
    EXPECT_EQ(remote(*first, "ls " + dir + " | tr '\\n' ' '; cat " + dir + "/id_ed25519 >/dev/null 2>&1 || echo unreadable"),
              "authorized_keys host_key host_key.pub id_ed25519 id_ed25519.pub known_hosts unreadable");
    const QString pub = remote(*first, "sudo -n cat " + dir + "/id_ed25519.pub");
    EXPECT_TRUE(pub.startsWith("ssh-ed25519 ")) << pub.toStdString();
    EXPECT_EQ(remote(*second, "sudo -n cat " + dir + "/id_ed25519.pub"), pub);
    EXPECT_EQ(remote(*first, "sudo -n cat " + dir + "/authorized_keys"), "restrict " + pub);
    EXPECT_TRUE(remote(*first, "sudo -n cat " + dir + "/known_hosts").startsWith("* ssh-ed25519 "));

    // The launcher on one node logs into the other's sshd (as the containers run it, port 2222)
    // with these keys alone, the peer's host key checked strictly.
    ASSERT_EQ(cluster->run(*second, "sudo -n /usr/sbin/sshd -f /dev/null -p 2222 -o HostKey=" + dir + "/host_key -o AuthorizedKeysFile=" +
                                        dir + "/authorized_keys -o PasswordAuthentication=no -o PidFile=/tmp/launcher-sshd.pid"),
              0);
    QString out, err;
    cluster->run(*first,
                 "sudo -n ssh -p 2222 -i " + dir + "/id_ed25519 -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=yes "
                 "-o UserKnownHostsFile=" + dir + "/known_hosts root@" + second->address + " echo launched",
                 &out, {}, &err);
    EXPECT_EQ(out.trimmed(), "launched") << err.toStdString();

    // A second deployment makes a new pair.
    const Json again = deploy();
    EXPECT_EQ(again["nodes"][0]["launcher_keys"], true) << again.dump(2);
    const QString newPub = remote(*first, "sudo -n cat " + dir + "/id_ed25519.pub");
    EXPECT_TRUE(newPub.startsWith("ssh-ed25519 "));
    EXPECT_NE(newPub, pub);
}

// The relay's faults on real hosts: a pull that resumes a copy cut short, a copy that arrives
// damaged (refused, fetched again from another holder) and a node that reaches none of its
// peers (the direct copy from this machine). Every copy ends verified.
TEST_F(ClusterDeploy, RelayResumesRefusesDamagedCopiesAndFallsBackForACutOffNode) {
    const auto h100 = cluster->withProfile("nvidia-h100");
    const auto xid = cluster->first("nvidia-xid79"), arm = cluster->first("arm64");
    ASSERT_TRUE(h100.size() >= 2 && xid && arm);
    const ClusterHost a = h100[0], b = *xid, c = *arm, cut = h100[1];
    const QList<ClusterHost> hosts{a, b, c, cut};
    for (const auto &h : hosts) resetHost(h);
    const QString archive = QString::fromUtf8(qgetenv("VELTO_BUILD_DIR")) + "/containers/dist/fennor-inference-nvidia.tar";
    QFile f(archive);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << archive.toStdString();
    const QByteArray bytes = f.readAll();
    const QString sha = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    // The first half of the archive (a pull cut short) and as many bytes of something else.
    ASSERT_TRUE(writeFile(tmp.path() + "/half", bytes.left(bytes.size() / 2)));
    ASSERT_TRUE(writeFile(tmp.path() + "/damaged", QByteArray(bytes.size() / 2, 'x')));

    // The cut-off node loses its routes to the other three (in its own network namespace).
    QString routes;
    for (const auto &h : {a, b, c}) routes += "sudo -n ip route add unreachable " + h.address + "/32; ";
    struct Cleanup {
        std::function<void()> f;
        ~Cleanup() { f(); }
    } cleanup{[&] {
        for (const auto &h : {a, b, c}) cluster->run(cut, "sudo -n ip route del unreachable " + h.address + "/32");
    }};

    velto::SshClient ssh;
    std::vector<std::string> addresses;
    for (const auto &h : hosts) addresses.push_back(h.address.toStdString());
    velto::ImageRelay relay(ssh, velto::SshSettings{}, addresses);
    ASSERT_TRUE(runTask(relay.prepare(), 120s).ok());
    std::vector<std::vector<std::string>> holdersPerRound;
    relay.setRoundHook([&](int round, const std::vector<std::string> &holders, const std::string &file) {
        holdersPerRound.push_back(holders);
        const QString part = QString::fromStdString(file) + ".part";
        if (round == 0) EXPECT_EQ(cluster->run(cut, routes), 0);
        if (round == 1) {
            EXPECT_TRUE(cluster->copyTo(b, tmp.path() + "/half", part));
            EXPECT_TRUE(cluster->copyTo(c, tmp.path() + "/damaged", part));
        }
    });
    auto distributed = runTask(relay.distribute(archive.toStdString(), {0, 1, 2, 3}), 300s);
    ASSERT_TRUE(distributed.ok()) << *distributed.error;
    const std::vector<velto::RelayCopy> &copies = *distributed.value;
    ASSERT_EQ(copies.size(), 4u);
    for (std::size_t i = 0; i < copies.size(); ++i) {
        SCOPED_TRACE(hosts[int(i)].name.toStdString());
        EXPECT_TRUE(copies[i].verified) << copies[i].error;
        EXPECT_EQ(remote(hosts[int(i)], "sha256sum " + QString::fromStdString(copies[i].path) + " | cut -d' ' -f1"), sha);
    }
    // The seed from this machine; b resumed its half copy from a; c's damaged copy was refused
    // and fetched again from a holder other than the one that completed it first.
    EXPECT_EQ(copies[0].source, "workstation");
    EXPECT_EQ(copies[0].fallback, "");
    EXPECT_EQ(copies[1].source, a.address.toStdString());
    EXPECT_NE(copies[2].source, "workstation");
    EXPECT_NE(copies[2].source, a.address.toStdString());
    EXPECT_EQ(copies[2].fallback, "");
    EXPECT_EQ(copies[3].source, "workstation");
    EXPECT_NE(copies[3].fallback.find("failed ("), std::string::npos) << copies[3].fallback;
    // Two copies left this machine: the seed and the cut-off node's.
    EXPECT_EQ(relay.bytesFromWorkstation(), 2u * std::uint64_t(bytes.size()));
    ASSERT_GE(holdersPerRound.size(), 2u);
    EXPECT_EQ(holdersPerRound[1], std::vector<std::string>{a.address.toStdString()});

    // A copy that no longer matches is never loaded.
    EXPECT_EQ(cluster->run(a, "printf x | dd of=" + QString::fromStdString(copies[0].path) + " bs=1 seek=10 conv=notrunc 2>/dev/null"), 0);
    auto load = runTask(ssh.loadImageFile(addresses[0], velto::SshSettings{}, copies[0].path, sha.toStdString()), 60s);
    EXPECT_FALSE(load.value->success);
    EXPECT_NE(load.value->error.value_or("").find("the archive on the node no longer matches its SHA-256"), std::string::npos)
        << load.value->error.value_or("");
    EXPECT_EQ(remote(a, "docker images -q | wc -l"), "0");

    ASSERT_TRUE(runTask(relay.finish(), 60s).ok());
    for (const auto &h : hosts)
        EXPECT_EQ(remote(h, "ls -d /tmp/velto-relay.* 2>/dev/null | wc -l; grep -c velto-relay ~/.ssh/authorized_keys"), "0\n0")
            << h.name.toStdString();
}
