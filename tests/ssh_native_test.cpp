// The OpenSSH programs against the loopback sshd: argument lists, results and error texts,
// time-outs, the login-shell retry and the debug log.

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "clients/ssh/ssh_client.h"
#include "support/run_task.h"
#include "support/sshd_fixture.h"
#include "support/env_guard.h"

namespace velto {
// Reaches the private helpers of SshClient.
struct SshClientTestPeer {
    static QStringList baseArgs(const ssh_detail::ResolvedSshTarget &t, std::chrono::milliseconds timeout) {
        return SshClient::nativeSshBaseArgs(t, timeout);
    }
    static QCoro::Task<SshResult> ssh(SshClient &c, ssh_detail::ResolvedSshTarget t, QString command,
                                      std::chrono::milliseconds timeout) {
        return c.runNativeSsh(std::move(t), std::move(command), timeout);
    }
    static QCoro::Task<SshResult> scp(SshClient &c, ssh_detail::ResolvedSshTarget t, QString local, QString remote,
                                      std::chrono::milliseconds timeout) {
        return c.runNativeScp(std::move(t), std::move(local), std::move(remote), timeout);
    }
    static QString quote(const QString &s) { return SshClient::shellQuote(s); }
    static void log(const SshClient &c, const QString &path, const QString &text) { c.appendDebugLog(path, text); }
    static QCoro::Task<SshResult> inProcess(SshClient &c, ssh_detail::ResolvedSshTarget t, QString command,
                                            std::chrono::milliseconds timeout) {
        return c.runInProcess(std::move(t), std::move(command), timeout);
    }
};
}  // namespace velto

using namespace velto;
using namespace std::chrono_literals;
using velto::test::runTask;
using velto::test::SshdFixture;

namespace {

class NativeSsh : public ::testing::Test {
protected:
    void SetUp() override {
        fx = SshdFixture::get();
        if (!fx) GTEST_SKIP() << SshdFixture::skipReason();
        fx->writeClientConfig();
        logPath = logDir.path() + "/ssh-debug.log";
    }
    ssh_detail::ResolvedSshTarget target(QString host = "127.0.0.1") const {
        ssh_detail::ResolvedSshTarget t;
        t.host = host;
        t.port = fx->port;
        t.user = "root";
        t.keyFilePath = fx->clientKey;
        return t;
    }
    SshClient::Options options(QString shell = "/nonexistent/zsh") const {
        SshClient::Options o;
        o.loginShell = shell;
        o.sshDebugLogPath = logPath;
        o.startDebugLogPath = logDir.path() + "/start-debug.log";
        return o;
    }
    QString writeScript(const QString &name, const QString &body) const {
        const QString path = logDir.path() + "/" + name;
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(("#!/bin/sh\n" + body).toUtf8());
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }
    QString readLog() const {
        QFile f(logPath);
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }

    SshdFixture *fx = nullptr;
    QTemporaryDir logDir;
    QString logPath;
};

}  // namespace

TEST(NativeSshArgs, OptionsInOrder) {
    ssh_detail::ResolvedSshTarget t;
    t.host = "n1";
    QTemporaryDir home;
    velto::test::EnvGuard homeGuard("HOME", home.path().toUtf8());  // no configuration file here
    EXPECT_EQ(SshClientTestPeer::baseArgs(t, 500ms),
              (QStringList{"-o", "BatchMode=yes", "-o", "ConnectTimeout=1", "-o", "StrictHostKeyChecking=accept-new"}));
    t.port = 22;
    t.keyFilePath = "/k/id";
    t.user = "ops";
    EXPECT_EQ(SshClientTestPeer::baseArgs(t, 10min),
              (QStringList{"-o", "BatchMode=yes", "-o", "ConnectTimeout=300", "-o", "StrictHostKeyChecking=accept-new",
                           "-p", "22", "-i", "/k/id", "-l", "ops"}));
    t.password = "secret-pw";
    EXPECT_FALSE(SshClientTestPeer::baseArgs(t, 10s).join(' ').contains("secret-pw"));
    QDir().mkpath(home.path() + "/.ssh");
    QFile cfg(home.path() + "/.ssh/config");
    cfg.open(QIODevice::WriteOnly);
    cfg.close();
    EXPECT_EQ(SshClientTestPeer::baseArgs(t, 10s).mid(0, 2), (QStringList{"-F", home.path() + "/.ssh/config"}));
    EXPECT_EQ(SshClientTestPeer::quote("it's"), "'it'\\''s'");
}

TEST_F(NativeSsh, ResultsErrorTextsAndDebugLog) {
    SshClient client(options());
    auto ok = runTask(SshClientTestPeer::ssh(client, target(), "echo '  out  '; echo err >&2", 30s));
    ASSERT_TRUE(ok.ok()) << *ok.error;
    EXPECT_TRUE(ok.value->success) << ok.value->error.value_or("");
    EXPECT_EQ(ok.value->stdOut, "out");
    // The first contact also leaves the program's note about the remembered host key.
    EXPECT_TRUE(QString::fromStdString(ok.value->stdErr).endsWith("err")) << ok.value->stdErr;
    EXPECT_FALSE(ok.value->error);

    const QString bracket = QStringLiteral(" [home=%1, cfg=%1/.ssh/config, exe=/usr/bin/ssh]").arg(fx->clientHome);
    auto errOnly = runTask(SshClientTestPeer::ssh(client, target(), "echo broken >&2; exit 1", 30s));
    ASSERT_TRUE(errOnly.ok());
    EXPECT_FALSE(errOnly.value->success);
    EXPECT_EQ(errOnly.value->error.value_or(""), "broken" + bracket.toStdString());
    EXPECT_EQ(errOnly.value->stdErr, "broken");

    auto silent = runTask(SshClientTestPeer::ssh(client, target(), "exit 3", 30s));
    EXPECT_EQ(silent.value->error.value_or(""), "ssh exit 3" + bracket.toStdString());

    auto outOnly = runTask(SshClientTestPeer::ssh(client, target(), "echo only-out; exit 4", 30s));
    EXPECT_EQ(outOnly.value->error.value_or(""), "only-out" + bracket.toStdString());
    EXPECT_EQ(outOnly.value->stdOut, "only-out");

    auto refused = target();
    refused.keyFilePath = fx->otherKey;
    auto denied = runTask(SshClientTestPeer::ssh(client, refused, "true", 30s));
    EXPECT_FALSE(denied.value->success);
    EXPECT_NE(denied.value->error.value_or("").find("Permission denied"), std::string::npos)
        << denied.value->error.value_or("");

    const QString log = readLog();
    EXPECT_TRUE(log.contains(" runNativeSsh\n  exe: /usr/bin/ssh\n  args: [-F, " + fx->clientHome))
        << log.toStdString();
    EXPECT_TRUE(log.contains("  timeout: 30s\n  HOME: " + fx->clientHome + "\n"));
    EXPECT_TRUE(log.contains("  exitCode: 3\n  stdout: \n  stderr: \n\n"));
    EXPECT_TRUE(log.contains("127.0.0.1, exit 3]"));
}

TEST_F(NativeSsh, ChildOutlivingItsTimeoutIsKilled) {
    SshClient client(options());
    const QString marker = "velto-timeout-marker-" + QString::number(QCoreApplication::applicationPid());
    auto r = runTask(SshClientTestPeer::ssh(client, target(), "sleep 40 # " + marker, 2s), 30s);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value->success);
    EXPECT_EQ(r.value->error.value_or(""),
              "native ssh failed (/usr/bin/ssh): TimeoutException after 0:00:02.000000: Future not completed [home=" +
                  fx->clientHome.toStdString() + ", cfg=" + fx->clientHome.toStdString() + "/.ssh/config]");
    EXPECT_TRUE(readLog().contains("  EXCEPTION: TimeoutException after 0:00:02.000000: Future not completed\n\n"));
    // The local ssh child is gone.
    EXPECT_NE(velto::test::runShell("pgrep -f '^/usr/bin/ssh .*" + marker + "'"), 0);
    velto::test::runShell("pkill -f '" + marker + "'");
}

TEST_F(NativeSsh, UnresolvableHostIsRetriedThroughTheLoginShell) {
    // Without the login shell (as where /bin/zsh is missing): the exception path.
    {
        SshClient client(options("/nonexistent/zsh"));
        auto r = runTask(SshClientTestPeer::ssh(client, target("no..such"), "true", 10s));
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r.value->success);
        const std::string e = r.value->error.value_or("");
        EXPECT_EQ(e.rfind("native ssh failed (/usr/bin/ssh): ", 0), 0u) << e;
        EXPECT_NE(e.find("[home=" + fx->clientHome.toStdString()), std::string::npos) << e;
    }
    // A login shell whose resolver knows the name (it stands in for search domains the
    // application's environment lacks): the retry succeeds, quotes survive.
    const QString record = logDir.path() + "/shell-args";
    const QString resolving = writeScript(
        "resolving-shell",
        "printf '%s\\n' \"$1\" \"$2\" > '" + record + "'\n"
        "cmd=$(printf '%s' \"$2\" | sed 's/no[.][.]such/127.0.0.1/g')\n"
        "exec /bin/sh -c \"$cmd\"\n");
    {
        SshClient client(options(resolving));
        auto r = runTask(SshClientTestPeer::ssh(client, target("no..such"), "printf '%s' \"it's quoted\"", 30s));
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r.value->success) << r.value->error.value_or("");
        EXPECT_EQ(r.value->stdOut, "it's quoted");
        QFile f(record);
        f.open(QIODevice::ReadOnly);
        const QString args = QString::fromUtf8(f.readAll());
        EXPECT_TRUE(args.startsWith("-lc\n'/usr/bin/ssh' '-F' ")) << args.toStdString();

        const QString tmpFile = logDir.path() + "/copied.bin";
        QFile local(tmpFile);
        local.open(QIODevice::WriteOnly);
        local.write("payload");
        local.close();
        const QString remote = fx->remoteHome + "/scp-retry.bin";
        auto c = runTask(SshClientTestPeer::scp(client, target("no..such"), tmpFile, remote, 30s));
        EXPECT_TRUE(c.value->success) << c.value->error.value_or("");
        QFile copied(remote);
        ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
        EXPECT_EQ(copied.readAll(), "payload");
    }
    // A second failure that printed nothing.
    {
        SshClient client(options(writeScript("failing-shell", "exit 7\n")));
        auto r = runTask(SshClientTestPeer::ssh(client, target("NO..SUCH"), "true", 10s));
        EXPECT_EQ(r.value->error.value_or(""), "ssh(shell) exit 7 [home=" + fx->clientHome.toStdString() + ", cfg=" +
                                                   fx->clientHome.toStdString() + "/.ssh/config, exe=/usr/bin/ssh]");
        auto c = runTask(SshClientTestPeer::scp(client, target("no..such"), "/etc/hostname", "/tmp/x", 10s));
        EXPECT_EQ(c.value->error.value_or("").rfind("scp(shell) exit 7 [home=", 0), 0u) << c.value->error.value_or("");
    }
}

TEST_F(NativeSsh, ScpCopiesAndReportsFailures) {
    SshClient client(options());
    const QString local = logDir.path() + "/blob.bin";
    QFile f(local);
    f.open(QIODevice::WriteOnly);
    f.write(QByteArray(300000, 'z'));
    f.close();
    auto ok = runTask(SshClientTestPeer::scp(client, target(), local, fx->remoteHome + "/blob.bin", 30s));
    EXPECT_TRUE(ok.value->success) << ok.value->error.value_or("");
    EXPECT_EQ(QFileInfo(fx->remoteHome + "/blob.bin").size(), 300000);

    auto optionUser = target();
    optionUser.user = "-oProxyCommand=touch " + logDir.path() + "/witness";
    auto refusedUser = runTask(SshClientTestPeer::scp(client, optionUser, local, "/tmp/x", 30s));
    EXPECT_EQ(refusedUser.value->error.value_or("").rfind("Refused login name", 0), 0u);
    EXPECT_FALSE(QFileInfo::exists(logDir.path() + "/witness"));

    auto missing = runTask(SshClientTestPeer::scp(client, target(), logDir.path() + "/nope", "/tmp/nope", 30s));
    EXPECT_FALSE(missing.value->success);
    EXPECT_NE(missing.value->error.value_or("").find("exe=/usr/bin/scp]"), std::string::npos)
        << missing.value->error.value_or("");
}

TEST_F(NativeSsh, InProcessCommandsAreBoundedByTheTimeout) {
    if (fx->testUser.isEmpty()) GTEST_SKIP() << "no password test account";
    SshClient client(options());
    ssh_detail::ResolvedSshTarget t;
    t.host = "127.0.0.1";
    t.port = fx->port;
    t.user = fx->testUser;
    t.password = fx->testPassword;
    t.useNative = false;
    auto r = runTask(SshClientTestPeer::inProcess(client, t, "sleep 30; echo late", 3s), 30s);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value->success);
    EXPECT_NE(r.value->error.value_or("").find("timed out"), std::string::npos) << r.value->error.value_or("");
    // Output of both streams, in one text; the exit status is not examined.
    auto both = runTask(SshClientTestPeer::inProcess(client, t, "echo one; echo two >&2; exit 5", 10s));
    EXPECT_TRUE(both.value->success);
    EXPECT_EQ(both.value->stdOut, "one\ntwo");
}

TEST(SshDebugLog, OnlyWhenAskedForInTheUsersStateDirectoryPrivateAndRotated) {
    QTemporaryDir state;
    velto::test::EnvGuard xdg("XDG_STATE_HOME", state.path().toUtf8());
    const auto othersMay = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                           QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    {
        velto::test::EnvGuard off("VELTO_SSH_DEBUG");
        qunsetenv("VELTO_SSH_DEBUG");
        EXPECT_TRUE(SshClient::Options{}.sshDebugLogPath.isEmpty());
        EXPECT_TRUE(SshClient::Options{}.startDebugLogPath.isEmpty());
    }
    velto::test::EnvGuard on("VELTO_SSH_DEBUG", "1");
    const SshClient::Options options;
    EXPECT_EQ(options.sshDebugLogPath, state.path() + "/velto-fennor/ssh-debug.log");
    EXPECT_EQ(options.startDebugLogPath, state.path() + "/velto-fennor/start-debug.log");
    EXPECT_FALSE(QFileInfo(state.path() + "/velto-fennor").permissions() & othersMay);

    SshClient client(options);
    const QString entry = QString(15 * 1024, QLatin1Char('x')) + "\n";
    for (int i = 0; i < 80; ++i) SshClientTestPeer::log(client, options.sshDebugLogPath, entry);
    const QFileInfo current(options.sshDebugLogPath), previous(options.sshDebugLogPath + ".1");
    ASSERT_TRUE(current.exists());
    ASSERT_TRUE(previous.exists());  // rotated once past 1 MiB
    EXPECT_LE(current.size(), SshClient::kDebugLogMaxBytes);
    EXPECT_LE(previous.size(), SshClient::kDebugLogMaxBytes);
    EXPECT_FALSE(QFileInfo::exists(options.sshDebugLogPath + ".2"));
    EXPECT_FALSE(current.permissions() & othersMay);
    EXPECT_TRUE(current.permissions() & QFileDevice::ReadOwner);
    // One entry is cut rather than written whole.
    SshClientTestPeer::log(client, options.startDebugLogPath, QString(64 * 1024, QLatin1Char('y')));
    EXPECT_LT(QFileInfo(options.startDebugLogPath).size(), 20 * 1024);
}
