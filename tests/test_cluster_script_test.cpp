// scripts/test-cluster.sh itself: up, status, down, and what is left after an interrupted or
// killed `up`. Brings up hosts of its own, so it does not run beside the shared cluster.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include "support/sshd_fixture.h"
#include "support/test_cluster.h"

namespace velto::test {
namespace {

const QString kState = QStringLiteral("/var/lib/velto-test-cluster");

QString shell(const QString &command) {
    QString out;
    runShell(command, &out);
    return out;
}

// Everything a cluster leaves on this machine, one line per item; empty when nothing is left.
QString leftovers() {
    QString left;
    left += shell(QStringLiteral("ip netns list | grep -E '^vtc-h[0-9]+' | sed 's/^/netns /'"));
    left += shell(QStringLiteral("ip -o link show | awk -F': ' '{print $2}' | grep -E '^vtc' | sed 's/^/link /'"));
    left += shell(QStringLiteral("getent passwd veltokey veltopass | sed 's/^/account /'"));
    left += shell(QStringLiteral("pgrep -af '[h]ost-init.sh|[s]shd -D -f /var/lib/velto-test-cluster' | sed 's/^/process /'"));
    if (QFileInfo::exists(kState)) left += "directory " + kState + "\n";
    return left;
}

bool waitFor(const std::function<bool()> &condition, int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

class TestClusterScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the test hosts need root (namespaces, veth links, accounts)";
        // The namespaces a host needs (a chroot, for one, cannot make its root private): the
        // script answers 77 where they cannot be made, and so does every test of it.
        QString probe;
        if (runShell(QStringLiteral("unshare --net --pid --fork --mount --uts --mount-proc true 2>&1"), &probe) != 0)
            GTEST_SKIP() << "the test hosts cannot run here: new network/PID/mount namespaces are refused: "
                         << probe.trimmed().toStdString();
        if (!qEnvironmentVariableIsEmpty("VELTO_TEST_CLUSTER_DIR"))
            GTEST_SKIP() << "VELTO_TEST_CLUSTER_DIR is set; this test checks the default state directory";
        // Clusters of this test only: another run's cluster is neither waited for nor taken down.
        qputenv("VELTO_TEST_CLUSTER_OWNER",
                QStringLiteral("test_cluster_script_test (pid %1)").arg(QCoreApplication::applicationPid()).toUtf8());
        QString out;
        runClusterScript({QStringLiteral("down")}, &out);
        if (!leftovers().isEmpty())
            GTEST_SKIP() << "another run's test cluster is up; this test brings up and takes down hosts of its own: "
                         << leftovers().toStdString();
    }
    void TearDown() override { runClusterScript({QStringLiteral("down")}); }
};

TEST_F(TestClusterScriptTest, UpWritesTheOperatorFilesAndDownRemovesEverything) {
    QString out;
    ASSERT_EQ(runClusterScript({"up", "3", "--simulation", "--profiles", "nvidia-h100,password-only"}, &out), 0)
        << out.toStdString();
    TestCluster c;
    ASSERT_TRUE(c.load(kState));
    ASSERT_EQ(c.hosts.size(), 3);
    // Profiles are handed out in turn; addresses follow the host number.
    const QStringList profiles{c.hosts[0].profile, c.hosts[1].profile, c.hosts[2].profile};
    EXPECT_EQ(profiles, QStringList({"nvidia-h100", "password-only", "nvidia-h100"}));
    EXPECT_EQ(c.addresses(), QStringList({"10.213.1.2", "10.213.1.3", "10.213.1.4"}));
    EXPECT_EQ(c.hosts[1].user, c.passwordUser);
    EXPECT_FALSE(c.password.isEmpty());
    // Secrets readable by root only.
    for (const QString &secret : {kState + "/password", c.keyFile, c.askpass}) {
        ASSERT_TRUE(QFileInfo::exists(secret)) << secret.toStdString();
        EXPECT_EQ(QFileInfo(secret).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0)
            << secret.toStdString();
    }

    ASSERT_EQ(runClusterScript({"status"}, &out), 0) << out.toStdString();
    EXPECT_EQ(out.count(QLatin1String(" up\n")), 3) << out.toStdString();
    for (const ClusterHost &h : c.hosts) {
        SCOPED_TRACE(h.name.toStdString());
        QString who;
        EXPECT_EQ(c.run(h, QStringLiteral("id -un"), &who), 0);
        EXPECT_EQ(who.trimmed(), h.user);
    }
    // A second up does not touch the running cluster.
    EXPECT_EQ(runClusterScript({"up", "2"}, &out), 1);
    EXPECT_TRUE(out.contains(QLatin1String("already up"))) << out.toStdString();
    EXPECT_EQ(runClusterScript({"status"}), 0);

    // An agent-like process started detached in a session stays until down.
    ASSERT_EQ(c.run(c.hosts[0], QStringLiteral("setsid sleep 300 >/dev/null 2>&1 < /dev/null & echo started"), &out), 0);
    ASSERT_EQ(runClusterScript({"down"}, &out), 0) << out.toStdString();
    EXPECT_EQ(leftovers().toStdString(), "");
    EXPECT_EQ(shell(QStringLiteral("pgrep -x -f 'sleep 300' | wc -l")).trimmed(), QStringLiteral("0"));
    EXPECT_EQ(runClusterScript({"status"}), 3);
    // A second down has nothing to do and succeeds.
    EXPECT_EQ(runClusterScript({"down"}), 0);
}

TEST_F(TestClusterScriptTest, ShapedPairLimitsOnlyTheTrafficBetweenThem) {
    // Hosts 2 and 3 are a shaped pair: each limits what it sends to the other, inside its own
    // namespace; nothing is set on the machine's side of their links.
    QString out;
    ASSERT_EQ(runClusterScript({"up", "3", "--profiles", "cpu-h100,cpu-shaped-pair,cpu-shaped-pair"}, &out), 0)
        << out.toStdString();
    const QString rootSide = shell(QStringLiteral("tc qdisc show dev vtc2; tc qdisc show dev vtc-br0"));
    EXPECT_FALSE(rootSide.contains(QLatin1String("htb")) || rootSide.contains(QLatin1String("tbf"))) << rootSide.toStdString();
    // Bytes through the limited class (1:10) and the free one (1:20) of host 2, after sending
    // 260 kB of UDP datagrams to host 3 and then to host 1 (counted once the queue has drained:
    // half a second at the profile's 4 Mbit/s).
    auto sentThrough = [](const QString &cls) {
        const QString stats = shell(QStringLiteral("nsenter --net=/run/netns/vtc-h2 tc -s class show dev eth0 classid %1").arg(cls));
        const auto at = stats.indexOf(QLatin1String("Sent "));
        return at < 0 ? -1 : stats.mid(at + 5).section(' ', 0, 0).toLongLong();
    };
    auto send = [](const QString &to) {
        const QString out = shell(QStringLiteral("nsenter --net=/run/netns/vtc-h2 bash -c 'for i in $(seq 200); do "
                                                 "head -c 1300 /dev/zero >/dev/udp/%1/9 || exit 1; done'; echo $?; sleep 2.5").arg(to)).trimmed();
        return out;
    };
    const long long limited0 = sentThrough("1:10"), free0 = sentThrough("1:20");
    ASSERT_GE(limited0, 0) << shell(QStringLiteral("nsenter --net=/run/netns/vtc-h2 tc -s class show dev eth0")).toStdString();
    EXPECT_EQ(send("10.213.1.4"), "0");
    const long long limited1 = sentThrough("1:10"), free1 = sentThrough("1:20");
    EXPECT_GE(limited1 - limited0, 200 * 1300) << "what host 2 sends to host 3 is limited";
    EXPECT_LT(free1 - free0, 50000);
    EXPECT_EQ(send("10.213.1.2"), "0");
    EXPECT_LT(sentThrough("1:10") - limited1, 50000);
    EXPECT_GE(sentThrough("1:20") - free1, 200 * 1300) << "what host 2 sends to host 1 is not";
    // Host 1 (cpu-h100) is not shaped at all.
    EXPECT_FALSE(shell(QStringLiteral("nsenter --net=/run/netns/vtc-h1 tc qdisc show dev eth0")).contains(QLatin1String("htb")));
    ASSERT_EQ(runClusterScript({"down"}, &out), 0) << out.toStdString();
    EXPECT_EQ(leftovers().toStdString(), "");
}

TEST_F(TestClusterScriptTest, DownAfterAKilledUpRemovesWhatItLeft) {
    // Killed while hosts are already running: nothing takes them down but `down`.
    QProcess up;
    up.start(QStringLiteral("/bin/bash"), {TestCluster::script(), "up", "24", "--profiles", "nvidia-h100,no-gpu"});
    ASSERT_TRUE(up.waitForStarted());
    ASSERT_TRUE(waitFor([] { return QFileInfo::exists(kState + "/hosts/vtc-h1/pid"); }, 60000));
    ::kill(pid_t(up.processId()), SIGKILL);
    up.waitForFinished();
    EXPECT_NE(leftovers().toStdString(), "");

    QString out;
    ASSERT_EQ(runClusterScript({"down"}, &out), 0) << out.toStdString();
    EXPECT_EQ(leftovers().toStdString(), "");
}

TEST_F(TestClusterScriptTest, InterruptedUpTakesItselfDown) {
    QProcess up;
    // Interrupted while it prepares the hosts (the first is ready, 29 are still to come).
    up.start(QStringLiteral("/bin/bash"), {TestCluster::script(), "up", "30"});
    ASSERT_TRUE(up.waitForStarted());
    ASSERT_TRUE(waitFor([] { return QFileInfo::exists(kState + "/hosts/vtc-h1/sshd_config"); }, 60000));
    ::kill(pid_t(up.processId()), SIGTERM);
    ASSERT_TRUE(up.waitForFinished(60000));
    EXPECT_NE(up.exitCode(), 0);
    EXPECT_EQ(leftovers().toStdString(), "");
}

// Runs the script as another run would (another owner); answers exit code, output into *out.
int runAsOtherOwner(const QStringList &args, QString *out, const QString &waitSeconds = QStringLiteral("2")) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELTO_TEST_CLUSTER_OWNER"), QStringLiteral("another build tree"));
    env.insert(QStringLiteral("VELTO_TEST_CLUSTER_WAIT"), waitSeconds);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("/bin/bash"), QStringList{TestCluster::script()} + args);
    p.waitForFinished(120000);
    *out = QString::fromUtf8(p.readAll());
    return p.exitCode();
}

TEST_F(TestClusterScriptTest, AnotherRunNeitherTakesDownNorReplacesARunningCluster) {
    QString out;
    ASSERT_EQ(runClusterScript({"up", "1"}, &out), 0) << out.toStdString();
    EXPECT_EQ(runAsOtherOwner({"down"}, &out), 0);
    EXPECT_TRUE(out.contains(QLatin1String("belongs to another run"))) << out.toStdString();
    EXPECT_EQ(runClusterScript({"status"}), 0);
    // Its up waits for the running cluster (here 2 s) and gives up without touching it.
    EXPECT_EQ(runAsOtherOwner({"up", "1", "--replace"}, &out), 1);
    EXPECT_TRUE(out.contains(QLatin1String("stayed up for more than 2 s"))) << out.toStdString();
    EXPECT_EQ(runClusterScript({"status"}), 0);
    ASSERT_EQ(runClusterScript({"down"}, &out), 0);
    EXPECT_EQ(leftovers().toStdString(), "");

    // A cluster whose hosts are gone (its run was killed) is replaced at once.
    ASSERT_EQ(runClusterScript({"up", "1"}, &out), 0) << out.toStdString();
    runShell(QStringLiteral("kill -9 $(cat %1/hosts/vtc-h1/pid)").arg(kState));
    ASSERT_TRUE(waitFor([] { return runClusterScript({QStringLiteral("status")}) != 0; }, 10000));
    EXPECT_EQ(runAsOtherOwner({"up", "1", "--replace"}, &out, QStringLiteral("600")), 0) << out.toStdString();
    EXPECT_EQ(runClusterScript({"status"}), 0);
    EXPECT_EQ(runAsOtherOwner({"down"}, &out), 0);
    EXPECT_EQ(leftovers().toStdString(), "");
}

TEST_F(TestClusterScriptTest, BadArgumentsChangeNothing) {
    struct Case {
        QStringList args;
        int status;
        const char *message;
    } cases[] = {
        {{"up"}, 2, "N must be"},
        {{"up", "0"}, 2, "N must be"},
        {{"up", "two"}, 2, "N must be"},
        {{"up", "1251"}, 2, "N must be"},
        {{"up", "2", "--profiles", "nvidia-h100,../../etc/passwd"}, 1, "unknown profile"},
        {{"up", "2", "--profiles", "no-such-profile"}, 1, "unknown profile"},
        {{"up", "2", "--frobnicate"}, 2, "usage"},
        {{"sideways"}, 2, "usage"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QString out;
        EXPECT_EQ(runClusterScript(c.args, &out), c.status);
        EXPECT_TRUE(out.contains(QLatin1String(c.message))) << out.toStdString();
        EXPECT_EQ(leftovers().toStdString(), "");
    }
}

}  // namespace
}  // namespace velto::test
