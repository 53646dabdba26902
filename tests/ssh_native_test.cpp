// The OpenSSH programs against the loopback sshd, through the client's public operations:
// argument lists (as the debug log records them), results and error texts, time-outs, the
// login-shell retry and the debug log itself.

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>

#include "clients/ssh/ssh_client.h"
#include "support/run_task.h"
#include "support/sshd_fixture.h"
#include "support/env_guard.h"

using namespace velto;
using namespace std::chrono_literals;
using velto::test::runTask;
using velto::test::SshdFixture;

namespace {

// Fixture for tests that talk to the loopback sshd: each test skips when no server could be
// started, and its helpers turn a thrown operation into a failed result so that the remaining
// expectations still run and compare against "the operation threw".
class NativeSsh : public ::testing::Test {
protected:
    void SetUp() override {
        fx = SshdFixture::get();
        // A null fixture means no sshd could be started here; the skip reason comes from the
        // fixture.
        if (!fx) GTEST_SKIP() << SshdFixture::skipReason();
        // The client configuration has to be written before the first ssh run, since the error
        // brackets and the logged arguments name it.
        fx->writeClientConfig();
        logPath = logDir.path() + "/ssh-debug.log";
    }
    // Key login as root on the fixture's port with no password, which takes the external ssh
    // program.
    SshSettings keyLogin() const { return SshSettings{"root", fx->port, std::nullopt, fx->clientKey.toStdString()}; }
    // Two bounds apply: the given timeout goes to the client, and the 60 s bound stops the
    // coroutine itself if it never settles.
    SshResult run(const std::string &host, const SshSettings &login, const QString &command,
                  std::chrono::milliseconds timeout, SshClient &client) const {
        auto r = runTask(client.runCommand(host, login, command.toStdString(), timeout), 60s);
        EXPECT_TRUE(r.ok()) << r.error.value_or("");
        return r.ok() ? *r.value : SshResult::failure("the operation threw");
    }
    SshResult copy(const std::string &host, const SshSettings &login, const QString &local, const QString &remote,
                   SshClient &client) const {
        auto r = runTask(client.copyFile(host, login, local.toStdString(), remote.toStdString(), 30s), 60s);
        EXPECT_TRUE(r.ok()) << r.error.value_or("");
        return r.ok() ? *r.value : SshResult::failure("the operation threw");
    }
    // The default login shell does not exist, so a failed ssh cannot be retried through a shell
    // unless a test passes a working one.
    SshClient::Options options(QString shell = "/nonexistent/zsh") const {
        SshClient::Options o;
        o.loginShell = shell;
        o.sshDebugLogPath = logPath;
        o.startDebugLogPath = logDir.path() + "/start-debug.log";
        return o;
    }
    // Prepends a /bin/sh line and makes the file executable by its owner only, so it can serve as
    // a login shell.
    QString writeScript(const QString &name, const QString &body) const {
        const QString path = logDir.path() + "/" + name;
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(("#!/bin/sh\n" + body).toUtf8());
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }
    // Reads empty when nothing has been logged yet, because the file then fails to open.
    QString readLog() const {
        QFile f(logPath);
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }

    SshdFixture *fx = nullptr;
    QTemporaryDir logDir;
    QString logPath;
};

// The argument list of the last ssh run, as the debug log records it ("" when none).
QString lastArgs(const QString &log) {
    // The last "args" entry belongs to the most recent run; 9 is the length of "  args: [", so the
    // text taken is what lies between the bracket and the "]\n" after it.
    const qsizetype at = log.lastIndexOf(QStringLiteral("  args: ["));
    if (at < 0) return {};
    const qsizetype from = at + 9;
    return log.mid(from, log.indexOf(QStringLiteral("]\n"), from) - from);
}

// A loopback port nobody listens on: ssh is refused at once.
int closedLoopbackPort() {
    // An ephemeral port is bound only for as long as the probe lives; once it returns, nothing
    // listens on that port. A result of 0 means listening failed, which callers assert against.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    return probe.serverPort();
}

}  // namespace

// The argument lists need no server: an address that cannot be resolved fails before any
// traffic, and the debug log has recorded the list by then.
TEST(NativeSshArgs, OptionsInOrderAndNeverThePassword) {
    QTemporaryDir home, logs;
    // An empty HOME means no ssh configuration file exists, and the cache reset makes the client
    // look again instead of reusing an earlier answer.
    velto::test::EnvGuard homeGuard("HOME", home.path().toUtf8());  // no configuration file here
    ssh_detail::resetSshConfigCache();
    SshClient::Options options;
    options.loginShell = "/nonexistent/zsh";
    options.sshDebugLogPath = logs.path() + "/ssh-debug.log";
    SshClient client(options);
    // The log is removed first so it holds only this run's entry; "no..such" cannot be resolved,
    // so each run fails before any traffic.
    auto argsOf = [&](SshSettings login, std::chrono::milliseconds timeout) {
        QFile::remove(options.sshDebugLogPath);
        auto r = runTask(client.runCommand("no..such", login, "true", timeout), 60s);
        EXPECT_TRUE(r.ok() && !r.value->success);
        QFile f(options.sshDebugLogPath);
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    };
    // The connect timeout comes from the run's timeout, and these two cases show its bounds: 500
    // ms gives 1 and ten minutes gives 300.
    EXPECT_EQ(lastArgs(argsOf({}, 500ms)),
              "-o, BatchMode=yes, -o, ConnectTimeout=1, -o, StrictHostKeyChecking=accept-new, no..such, true");
    // Port, key file and login name follow the common options, with host and command last.
    EXPECT_EQ(lastArgs(argsOf({"ops", 22, std::nullopt, "/k/id"}, 10min)),
              "-o, BatchMode=yes, -o, ConnectTimeout=300, -o, StrictHostKeyChecking=accept-new, -p, 22, -i, /k/id, "
              "-l, ops, no..such, true");
    // With a configuration block for the node, a password login still runs the ssh program:
    // the configuration file comes first and the password appears nowhere.
    QDir().mkpath(home.path() + "/.ssh");
    QFile cfg(home.path() + "/.ssh/config");
    cfg.open(QIODevice::WriteOnly);
    cfg.write("Host no..such\n  User ops\n");
    cfg.close();
    // The cache holds the earlier "no file" answer, so it must be reset before the new
    // configuration counts.
    ssh_detail::resetSshConfigCache();
    const QString log = argsOf({"ops", 22, "secret-pw", "/k/id"}, 10s);
    EXPECT_TRUE(lastArgs(log).startsWith("-F, " + home.path() + "/.ssh/config, -o, BatchMode=yes")) << log.toStdString();
    EXPECT_FALSE(log.contains("secret-pw"));
    // Reset again so later tests do not see this temporary HOME's configuration.
    ssh_detail::resetSshConfigCache();
}

TEST_F(NativeSsh, ResultsErrorTextsAndDebugLog) {
    SshClient client(options());
    // The command pads its output with spaces, and the expected standard output shows them
    // trimmed.
    const SshResult ok = run("127.0.0.1", keyLogin(), "echo '  out  '; echo err >&2", 30s, client);
    EXPECT_TRUE(ok.success) << ok.error.value_or("");
    EXPECT_EQ(ok.stdOut, "out");
    // The first contact also leaves the program's note about the remembered host key.
    EXPECT_TRUE(QString::fromStdString(ok.stdErr).endsWith("err")) << ok.stdErr;
    EXPECT_FALSE(ok.error);

    // Each failure text ends with this bracket naming HOME, the configuration file and the
    // program.
    const std::string bracket =
        QStringLiteral(" [home=%1, cfg=%1/.ssh/config, exe=/usr/bin/ssh]").arg(fx->clientHome).toStdString();
    struct Case {
        QString command;
        std::string error, stdOut, stdErr;
    };
    // The error text is chosen in order: standard error when there is any, else "ssh exit N" when
    // nothing was printed, else standard output.
    const Case cases[] = {
        {"echo broken >&2; exit 1", "broken" + bracket, "", "broken"},  // standard error first
        {"exit 3", "ssh exit 3" + bracket, "", ""},                     // nothing printed: the status
        {"echo only-out; exit 4", "only-out" + bracket, "only-out", ""},
    };
    for (const Case &c : cases) {
        const SshResult r = run("127.0.0.1", keyLogin(), c.command, 30s, client);
        EXPECT_FALSE(r.success) << c.command.toStdString();
        EXPECT_EQ(r.error.value_or(""), c.error);
        EXPECT_EQ(r.stdOut, c.stdOut);
        EXPECT_EQ(r.stdErr, c.stdErr);
    }

    auto refused = keyLogin();
    // A key the server does not accept gives ssh's own "Permission denied" text.
    refused.keyFilePath = fx->otherKey.toStdString();
    const SshResult denied = run("127.0.0.1", refused, "true", 30s, client);
    EXPECT_FALSE(denied.success);
    EXPECT_NE(denied.error.value_or("").find("Permission denied"), std::string::npos) << denied.error.value_or("");

    const QString log = readLog();
    // Each log entry names the operation, the program and an argument list that starts with -F.
    EXPECT_TRUE(log.contains(" runNativeSsh\n  exe: /usr/bin/ssh\n  args: [-F, " + fx->clientHome))
        << log.toStdString();
    EXPECT_TRUE(log.contains("  timeout: 30s\n  HOME: " + fx->clientHome + "\n"));
    // The "exit 3" case is logged with empty output streams and a blank line ending the entry.
    EXPECT_TRUE(log.contains("  exitCode: 3\n  stdout: \n  stderr: \n\n"));
    EXPECT_TRUE(log.contains("127.0.0.1, exit 3]"));
}

TEST_F(NativeSsh, ChildOutlivingItsTimeoutIsKilled) {
    SshClient client(options());
    // The process id in the marker lets pgrep and pkill match only this test's processes.
    const QString marker = "velto-timeout-marker-" + QString::number(QCoreApplication::applicationPid());
    const SshResult r = run("127.0.0.1", keyLogin(), "sleep 40 # " + marker, 2s, client);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.value_or(""),
              "native ssh failed (/usr/bin/ssh): TimeoutException after 0:00:02.000000: Future not completed [home=" +
                  fx->clientHome.toStdString() + ", cfg=" + fx->clientHome.toStdString() + "/.ssh/config]");
    // On a timeout the exception text is also logged, and the error carries it with a bracket that
    // has no program part.
    EXPECT_TRUE(readLog().contains("  EXCEPTION: TimeoutException after 0:00:02.000000: Future not completed\n\n"));
    // The local ssh child is gone.
    EXPECT_NE(velto::test::runShell("pgrep -f '^/usr/bin/ssh .*" + marker + "'"), 0);
    // The remote sleep may still run under the loopback sshd, so it is killed by its marker.
    velto::test::runShell("pkill -f '" + marker + "'");
}

TEST_F(NativeSsh, UnresolvableHostIsRetriedThroughTheLoginShell) {
    // Without the login shell (as where /bin/zsh is missing): the exception path.
    {
        // With no working login shell the error comes from the exception path, with its "native
        // ssh failed" prefix.
        SshClient client(options("/nonexistent/zsh"));
        const std::string e = run("no..such", keyLogin(), "true", 10s, client).error.value_or("");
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
        const SshResult r = run("no..such", keyLogin(), "printf '%s' \"it's quoted\"", 30s, client);
        EXPECT_TRUE(r.success) << r.error.value_or("");
        EXPECT_EQ(r.stdOut, "it's quoted");
        QFile f(record);
        f.open(QIODevice::ReadOnly);
        const QString args = QString::fromUtf8(f.readAll());
        // The retry passes -lc and one command string in which each word is single-quoted.
        EXPECT_TRUE(args.startsWith("-lc\n'/usr/bin/ssh' '-F' ")) << args.toStdString();
        // A single quote inside the command becomes '\'' so that it survives the extra level of
        // quoting.
        EXPECT_TRUE(args.contains(R"('printf '\''%s'\'' "it'\''s quoted"')")) << args.toStdString();

        const QString tmpFile = logDir.path() + "/copied.bin";
        QFile local(tmpFile);
        local.open(QIODevice::WriteOnly);
        local.write("payload");
        local.close();
        const QString remote = fx->remoteHome + "/scp-retry.bin";
        // scp is retried through the same login shell and must deliver the file's exact bytes.
        const SshResult c = copy("no..such", keyLogin(), tmpFile, remote, client);
        EXPECT_TRUE(c.success) << c.error.value_or("");
        QFile copied(remote);
        ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
        EXPECT_EQ(copied.readAll(), "payload");
    }
    // A second failure that printed nothing.
    {
        // A shell that exits with 7 and prints nothing gives "ssh(shell) exit 7" or "scp(shell)
        // exit 7" followed by the bracket.
        SshClient client(options(writeScript("failing-shell", "exit 7\n")));
        EXPECT_EQ(run("NO..SUCH", keyLogin(), "true", 10s, client).error.value_or(""),
                  "ssh(shell) exit 7 [home=" + fx->clientHome.toStdString() + ", cfg=" +
                      fx->clientHome.toStdString() + "/.ssh/config, exe=/usr/bin/ssh]");
        const std::string e = copy("no..such", keyLogin(), "/etc/hostname", "/tmp/x", client).error.value_or("");
        EXPECT_EQ(e.rfind("scp(shell) exit 7 [home=", 0), 0u) << e;
    }
}

TEST_F(NativeSsh, ScpCopiesAndReportsFailures) {
    SshClient client(options());
    const QString local = logDir.path() + "/blob.bin";
    QFile f(local);
    f.open(QIODevice::WriteOnly);
    // 300000 bytes check that the remote size matches in full.
    f.write(QByteArray(300000, 'z'));
    f.close();
    const SshResult ok = copy("127.0.0.1", keyLogin(), local, fx->remoteHome + "/blob.bin", client);
    EXPECT_TRUE(ok.success) << ok.error.value_or("");
    EXPECT_EQ(QFileInfo(fx->remoteHome + "/blob.bin").size(), 300000);

    // A login name that scp would read as an option is refused before anything runs.
    auto optionUser = keyLogin();
    // The name starts with '-', so scp would read it as an option; the witness file shows that the
    // ProxyCommand never ran.
    optionUser.user = ("-oProxyCommand=touch " + logDir.path() + "/witness").toStdString();
    const std::string refused = copy("127.0.0.1", optionUser, local, "/tmp/x", client).error.value_or("");
    EXPECT_EQ(refused.rfind("Refused login name", 0), 0u) << refused;
    EXPECT_FALSE(QFileInfo::exists(logDir.path() + "/witness"));

    // The program's own failure carries the bracket of where it ran.
    const SshResult noDir = copy("127.0.0.1", keyLogin(), local, "/nonexistent-dir/blob.bin", client);
    EXPECT_FALSE(noDir.success);
    EXPECT_NE(noDir.error.value_or("").find("exe=/usr/bin/scp]"), std::string::npos) << noDir.error.value_or("");
    // A missing local file gives an exact message without any bracket.
    EXPECT_EQ(copy("127.0.0.1", keyLogin(), logDir.path() + "/nope", "/tmp/nope", client).error.value_or(""),
              "File not found: " + (logDir.path() + "/nope").toStdString());
}

TEST_F(NativeSsh, InProcessCommandsAreBoundedByTheTimeout) {
    // A password login needs the fixture's test account; without it the test is skipped.
    if (fx->testUser.isEmpty()) GTEST_SKIP() << "no password test account";
    SshClient client(options());
    const SshSettings passwordLogin{fx->testUser.toStdString(), fx->port, fx->testPassword.toStdString(), std::nullopt};
    // A password login runs in-process, and the 3 s bound ends the 30 s sleep with an error
    // containing "timed out".
    const SshResult r = run("127.0.0.1", passwordLogin, "sleep 30; echo late", 3s, client);
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.error.value_or("").find("timed out"), std::string::npos) << r.error.value_or("");
    // Output of both streams, in one text; the exit status is not examined.
    const SshResult both = run("127.0.0.1", passwordLogin, "echo one; echo two >&2; exit 5", 10s, client);
    // Exit status 5 still counts as success, and the two streams arrive joined by a newline in
    // standard output.
    EXPECT_TRUE(both.success);
    EXPECT_EQ(both.stdOut, "one\ntwo");
    EXPECT_FALSE(readLog().contains("echo one"));  // in-process runs leave the ssh log alone
}

// The log is filled by real runs: ssh refused on a closed loopback port, each run logging its
// argument list (the long command) and its outcome.
TEST(SshDebugLog, OnlyWhenAskedForInTheUsersStateDirectoryPrivateAndRotated) {
    QTemporaryDir state, home;
    // The state and home directories are both redirected so the log paths and the configuration
    // lookup stay inside temporary directories.
    velto::test::EnvGuard xdg("XDG_STATE_HOME", state.path().toUtf8());
    velto::test::EnvGuard homeGuard("HOME", home.path().toUtf8());
    ssh_detail::resetSshConfigCache();
    // The group and other permission bits; the log directory and the log file must carry none of
    // them.
    const auto othersMay = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                           QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    {
        velto::test::EnvGuard off("VELTO_SSH_DEBUG");
        qunsetenv("VELTO_SSH_DEBUG");
        // With the variable unset, default options hold no log paths, so no log is written.
        EXPECT_TRUE(SshClient::Options{}.sshDebugLogPath.isEmpty());
        EXPECT_TRUE(SshClient::Options{}.startDebugLogPath.isEmpty());
    }
    velto::test::EnvGuard on("VELTO_SSH_DEBUG", "1");
    SshClient::Options options;
    // With the variable set to 1, both logs go under the velto-fennor directory of the state home.
    EXPECT_EQ(options.sshDebugLogPath, state.path() + "/velto-fennor/ssh-debug.log");
    EXPECT_EQ(options.startDebugLogPath, state.path() + "/velto-fennor/start-debug.log");
    EXPECT_FALSE(QFileInfo(state.path() + "/velto-fennor").permissions() & othersMay);

    const int port = closedLoopbackPort();
    ASSERT_GT(port, 0);
    // No login name, password or key, and a closed port: each run is refused quickly but still
    // writes a log entry.
    const SshSettings closed{"", port, std::nullopt, std::nullopt};
    SshClient client(options);
    // Each entry carries about 15 KiB of command, so about 70 runs pass 1 MiB; the limit of 150
    // runs keeps the loop finite if rotation never happens.
    const std::string padded = "true # " + std::string(15 * 1024, 'x');
    const QFileInfo current(options.sshDebugLogPath), previous(options.sshDebugLogPath + ".1");
    for (int i = 0; i < 150 && !QFileInfo::exists(previous.filePath()); ++i) {
        auto r = runTask(client.runCommand("127.0.0.1", closed, padded, 10s), 30s);
        ASSERT_TRUE(r.ok() && !r.value->success);
    }
    ASSERT_TRUE(QFileInfo::exists(current.filePath()));
    ASSERT_TRUE(QFileInfo::exists(previous.filePath()));  // rotated once past 1 MiB
    // Two runs more: still two files, each within the bound.
    for (int i = 0; i < 2; ++i) runTask(client.runCommand("127.0.0.1", closed, padded, 10s), 30s);
    // After rotation only one previous file is kept, each file stays within the bound, and the
    // previous file is nearly full.
    EXPECT_LE(QFileInfo(current.filePath()).size(), SshClient::kDebugLogMaxBytes);
    EXPECT_GT(QFileInfo(previous.filePath()).size(), SshClient::kDebugLogMaxBytes - 64 * 1024);
    EXPECT_LE(QFileInfo(previous.filePath()).size(), SshClient::kDebugLogMaxBytes);
    EXPECT_FALSE(QFileInfo::exists(options.sshDebugLogPath + ".2"));
    EXPECT_FALSE(QFileInfo(current.filePath()).permissions() & othersMay);
    EXPECT_TRUE(QFileInfo(current.filePath()).permissions() & QFileDevice::ReadOwner);

    // One entry is cut rather than written whole.
    options.sshDebugLogPath = state.path() + "/one-entry.log";
    SshClient oneEntry(options);
    // A single 64 KiB command gives an entry that is cut below 20 KiB but still written.
    runTask(oneEntry.runCommand("127.0.0.1", closed, "true # " + std::string(64 * 1024, 'y'), 10s), 30s);
    EXPECT_GT(QFileInfo(options.sshDebugLogPath).size(), 0);
    EXPECT_LT(QFileInfo(options.sshDebugLogPath).size(), 20 * 1024);
    ssh_detail::resetSshConfigCache();
}
