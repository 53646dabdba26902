// The sliding window over the nodes: what runs at once, counted on the server side of the
// loopback sshd; each node's outcome its own when one fails in the middle; a thrown failure
// stops new work without leaving any in progress; the --fanout option's values.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "model/settings.h"
#include "services/cloud/node_connectivity.h"
#include "services/fan_out.h"
#include "support/run_task.h"
#include "support/sshd_fixture.h"

namespace {

using namespace std::chrono_literals;
using velto::test::runTask;
using velto::test::SshdFixture;

QString readText(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

// Resets the process-wide window when a test ends.
struct FanoutGuard {
    ~FanoutGuard() { velto::settings::setFanout(0); }
};

QCoro::Task<int> afterMs(int ms, int value) {
    QTimer t;
    t.setSingleShot(true);
    t.start(ms);
    co_await t;
    co_return value;
}

TEST(FanOut, AThrownFailureStopsNewWorkAndEndsTheRunningFirst) {
    // Window 3 over 10 jobs; job 4 throws. Jobs already started end before the exception
    // arrives; none after the failure starts.
    int started = 0, finished = 0;
    auto job = [&](std::size_t i) -> QCoro::Task<int> {
        ++started;
        if (i == 4) throw std::runtime_error("config unreadable");
        auto wait = afterMs(i == 3 ? 150 : 20, int(i));
        const int v = co_await std::move(wait);
        ++finished;
        co_return v;
    };
    auto run = runTask(velto::fanOut<int>(10, 3, job), 10s);
    EXPECT_EQ(run.error, "config unreadable");
    EXPECT_EQ(finished, started - 1);  // every started job but the one that threw ran to its end
    EXPECT_LT(started, 10);

    // Results arrive in index order whatever the order of completion; a window of 0 runs one.
    auto reversed = [](std::size_t i) { return afterMs(int(60 - 10 * i), int(i)); };
    for (std::size_t window : {0u, 2u, 16u}) {
        auto r = runTask(velto::fanOut<int>(6, window, reversed), 10s);
        ASSERT_TRUE(r.ok()) << *r.error;
        EXPECT_EQ(*r.value, (std::vector<int>{0, 1, 2, 3, 4, 5})) << "window " << window;
    }
    auto none = runTask(velto::fanOut<int>(0, 4, reversed), 1s);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value->empty());
}

class FanOutSsh : public ::testing::Test {
protected:
    void SetUp() override {
        fx = SshdFixture::get();
        if (!fx) GTEST_SKIP() << SshdFixture::skipReason();
        fx->writeClientConfig();
    }
    void TearDown() override {
        if (!fx) return;
        QFile::remove(fx->gpuDir + "/hostname");
        for (const char *f : {"now", "max", "total", "lock"}) QFile::remove(fx->ctlDir + "/sessions." + f);
    }
    // A stand-in `hostname` ahead of the real one on the sessions' PATH: it counts the
    // sessions that run it at the same moment, keeps the highest count and the total.
    void countingHostname() const {
        const QString c = fx->ctlDir + "/sessions";
        const QString script = QStringLiteral(
                                   "#!/bin/sh\n"
                                   "C='%1'\n"
                                   "( flock 9; n=$(( $(cat \"$C.now\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$C.now\"\n"
                                   "  m=$(cat \"$C.max\" 2>/dev/null || echo 0); [ $n -gt $m ] && echo $n > \"$C.max\"\n"
                                   "  echo x >> \"$C.total\" ) 9>\"$C.lock\"\n"
                                   "sleep 0.5\n"
                                   "( flock 9; echo $(( $(cat \"$C.now\") - 1 )) > \"$C.now\" ) 9>\"$C.lock\"\n"
                                   "echo counted-host\n")
                                   .arg(c);
        QFile f(fx->gpuDir + "/hostname");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(script.toUtf8());
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                         QFileDevice::ReadOther | QFileDevice::ExeOther);
        for (const char *name : {"now", "max", "total"}) QFile::remove(c + "." + name);
    }
    velto::SshSettings keyLogin() const {
        return velto::SshSettings{"root", fx->port, std::nullopt, fx->clientKey.toStdString()};
    }
    SshdFixture *fx = nullptr;
};

TEST_F(FanOutSsh, WindowBoundsConcurrentSessionsAndEachNodeKeepsItsOutcome) {
    FanoutGuard guard;
    // Nine nodes; the fifth refuses the connection (nothing listens on 127.0.0.2).
    std::vector<std::string> nodes(9, "127.0.0.1");
    nodes[4] = "127.0.0.2";
    struct Case {
        int window;
        int atLeast;  // the window is used, not only bounded
    };
    for (const Case c : {Case{1, 1}, Case{3, 2}}) {
        countingHostname();
        velto::settings::setFanout(c.window);
        velto::SshClient client;
        auto r = runTask(velto::testNodeConnectivity(client, nodes, keyLogin()), 120s);
        ASSERT_TRUE(r.ok()) << *r.error;
        const int most = readText(fx->ctlDir + "/sessions.max").toInt();
        EXPECT_LE(most, c.window) << "window " << c.window;
        EXPECT_GE(most, c.atLeast) << "window " << c.window;
        EXPECT_EQ(readText(fx->ctlDir + "/sessions.total").count('x'), 8);
        EXPECT_EQ(readText(fx->ctlDir + "/sessions.now"), "0");
        ASSERT_EQ(r.value->nodes.size(), nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const auto &n = r.value->nodes[i];
            EXPECT_EQ(n.hostname, nodes[i]);
            if (i == 4) {
                EXPECT_FALSE(n.reachable);
                EXPECT_NE(n.error.find("Connection refused"), std::string::npos) << n.error;
            } else {
                EXPECT_TRUE(n.reachable) << i << ": " << n.error;
                EXPECT_NE(n.info.find("counted-host"), std::string::npos) << i;
            }
        }
    }
}

TEST_F(FanOutSsh, SharedConnectionCarriesEveryOperationOfANodeAndEndsWithIt) {
    // A stand-in `hostname` that records its session's SSH_CONNECTION (the client's address and
    // port of the TCP connection): sessions over one shared connection record the same line.
    const QString rec = fx->ctlDir + "/connections";
    QFile::remove(rec);
    auto standIn = [&](const QString &name, const QString &answer) {
        QFile f(fx->gpuDir + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QStringLiteral("#!/bin/sh\necho \"$SSH_CONNECTION\" >> '%1'\necho %2\n").arg(rec, answer).toUtf8());
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                         QFileDevice::ReadOther | QFileDevice::ExeOther);
    };
    standIn("hostname", "shared-host");
    QTemporaryDir local;
    ASSERT_TRUE(local.isValid());
    const QString archive = local.filePath("stand-in.tar");
    {
        QFile f(archive);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(64 * 1024, 'x'));
    }
    velto::SshClient client;
    auto testThrice = [&] {
        for (int k = 0; k < 3; ++k) {
            auto r = runTask(client.testConnection("127.0.0.1", keyLogin()), 60s);
            ASSERT_TRUE(r.ok() && r.value->success) << r.error.value_or(r.value ? r.value->error.value_or("") : "");
        }
    };
    auto connections = [&] {
        QStringList lines = readText(rec).split('\n', Qt::SkipEmptyParts);
        const qsizetype sessions = lines.size();
        lines.removeDuplicates();
        return std::make_pair(sessions, lines.size());
    };
    testThrice();
    EXPECT_EQ(connections(), std::make_pair(qsizetype(3), qsizetype(3))) << "without sharing, a connection each";

    QFile::remove(rec);
    client.beginSharedConnection("127.0.0.1");
    EXPECT_EQ(client.sharedConnectionCount(), 1u);
    testThrice();
    // Staging (ssh), the copy (scp) and the load (ssh) in between leave the connection in use.
    auto load = runTask(client.deployContainerImage("127.0.0.1", keyLogin(), archive.toStdString()), 60s);
    ASSERT_TRUE(load.ok() && load.value->success) << load.error.value_or(load.value ? load.value->error.value_or("") : "");
    auto after = runTask(client.testConnection("127.0.0.1", keyLogin()), 60s);
    ASSERT_TRUE(after.ok() && after.value->success);
    EXPECT_EQ(connections(), std::make_pair(qsizetype(4), qsizetype(1))) << "shared: one connection for all";
    // The master puts itself in the background under the title "ssh: <socket> [mux]" (its
    // command line with the ControlPath option is gone by then).
    const QString masterPattern = QStringLiteral("pgrep -f '^ssh: /tmp/velto-mu[x]-.*\\[mux\\]' | wc -l");
    QString masters;
    velto::test::runShell(masterPattern, &masters);
    EXPECT_EQ(masters.trimmed().toInt(), 1);
    ASSERT_TRUE(runTask(client.endSharedConnection("127.0.0.1", keyLogin()), 30s).ok());
    EXPECT_EQ(client.sharedConnectionCount(), 0u);
    EXPECT_TRUE(velto::test::spinUntil(
        [&] {
            QString n;
            velto::test::runShell(masterPattern, &n);
            return n.trimmed() == "0";
        },
        10s))
        << "the connection ends with the node's turn";
    // Ending what was never begun changes nothing; afterwards each operation logs in again.
    EXPECT_TRUE(runTask(client.endSharedConnection("127.0.0.1", keyLogin()), 30s).ok());
    QFile::remove(rec);
    testThrice();
    EXPECT_EQ(connections(), std::make_pair(qsizetype(3), qsizetype(3)));
}

TEST_F(FanOutSsh, CommandLineWindow) {
    const QString cli = qEnvironmentVariable("VELTO_BUILD_DIR") + "/src/cli/fennor-cli";
    if (!QFileInfo(cli).isExecutable()) GTEST_SKIP() << "fennor-cli is not built";
    countingHostname();
    QDir dir(fx->dir);
    const QString list = dir.filePath("fanout-nodes.txt");
    {
        QFile f(list);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("127.0.0.1\n127.0.0.1\n127.0.0.1\n127.0.0.1\n127.0.0.1\n127.0.0.1\n");
    }
    auto run = [&](const QString &window, QString *err = nullptr) {
        QProcess p;
        p.start(cli, {"nodes", "test", "--nodes", list, "--user", "root", "--port", QString::number(fx->port),
                      "--identity", fx->clientKey, "--fanout", window});
        p.waitForFinished(120000);
        if (err) *err = QString::fromUtf8(p.readAllStandardError());
        return p.exitCode();
    };
    EXPECT_EQ(run("2"), 0);
    EXPECT_LE(readText(fx->ctlDir + "/sessions.max").toInt(), 2);
    for (const char *bad : {"0", "1025", "x", "-3", "2.5"}) {
        QString err;
        EXPECT_EQ(run(bad, &err), 2) << bad;
        EXPECT_TRUE(err.contains("--fanout needs an integer from 1 to 1024")) << err.toStdString();
    }
    // The run command checks the value before anything else happens.
    QProcess p;
    p.start(cli, {"run", "--nodes", list, "--fanout", "0"});
    p.waitForFinished(60000);
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError()).contains("--fanout needs an integer"));
}

}  // namespace
