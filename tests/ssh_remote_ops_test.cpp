// Agent, image and tunnel operations of SshClient on both paths (OpenSSH programs with a key,
// in-process sessions with a password) against the loopback sshd, checked by their effect on
// the server side. A copy of this test program serves as the agent: started under the name
// velto-agent it answers the health endpoint on A2A_PORT (see the start-up hook below).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "services/cloud/cloud_fennor_api.h"
#include "clients/ssh/ssh_client.h"
#include "support/run_task.h"
#include "support/sshd_fixture.h"

namespace {

// Start-up hook: when this program runs as "velto-agent" it is the stand-in agent. It answers
// every HTTP request (GET /health) with the environment the launch command gave it, and ends
// by itself after two minutes so that nothing outlives the test run.
const bool kStandInAgent = [] {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // If readlink fails (-1) or returns nothing, the program is not the agent and the gtest run
    // goes on as usual.
    if (n <= 0) return false;
    buf[n] = 0;
    const std::string exe(buf);
    // "/velto-agent" is 12 characters, so the check compares the last 12 bytes of the executable
    // path. A shorter path cannot match and is rejected first, so substr never gets a position
    // below zero.
    if (exe.size() < 12 || exe.substr(exe.size() - 12) != "/velto-agent") return false;
    // An unset variable becomes an empty string, so an agent started without NODE_ID still answers
    // with "node_id":"".
    auto env = [](const char *k) { return std::string(std::getenv(k) ? std::getenv(k) : ""); };
    // The body is built once, at start-up, from the launch environment. The pid lets a test tell
    // two launches apart even when their other fields match.
    const std::string body = "{\"status\":\"healthy\",\"node_id\":\"" + env("NODE_ID") + "\",\"vendor\":\"" +
                             env("VELTO_VENDOR") + "\",\"sim_mode\":\"" + env("SIM_MODE") + "\",\"pid\":" +
                             std::to_string(::getpid()) + "}";
    // Content-Length is the byte count of the body, and "Connection: close" matches the socket
    // being shut down after each reply. Every request gets this same reply.
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::alarm(120);
    // From here on the hook never returns. The static initialiser does not finish, so no gtest
    // code runs in the agent. The process ends only on SIGALRM after 120 s, on a signal such as
    // the pkill in clearAgent, or through _Exit(3) below.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // SO_REUSEADDR lets a newly launched agent bind the port straight after an earlier one ended,
    // while the old connections may still be in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The agent listens on loopback only, so it can be reached from this machine alone.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // atoi gives 0 for an unset or non-numeric A2A_PORT. In that case the agent uses 9200, the
    // port that every tunnel below forwards to (-L N:localhost:9200).
    const int port = std::atoi(env("A2A_PORT").c_str());
    addr.sin_port = htons(port > 0 ? port : 9200);
    // If the port is taken, for example by an agent that has not yet ended, the process exits with
    // status 3 straight away, without running static destructors.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) std::_Exit(3);
    for (;;) {
        // A failed accept, such as one cut short by a signal, is simply retried.
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        // The request is read once into this buffer and never parsed, so any path or method gets
        // the health reply.
        char req[2048];
        (void)::recv(c, req, sizeof req, 0);
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        ::close(c);
    }
}();

// GET /health over a plain TCP connection; answers the body ("" on failure).
std::string httpGetHealth(int port) {
    // The client connects over raw TCP rather than HTTP, so the test sees exactly what passes
    // through a tunnel port.
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    // If nothing accepts within 5 s the helper returns "", and callers that search the result for
    // a node id then fail.
    if (!s.waitForConnected(5000)) return {};
    s.write("GET /health HTTP/1.0\r\nHost: localhost\r\n\r\n");
    // Reading goes on until 5 s pass with no new data or the peer closes. The agent closes after
    // its reply, so the loop ends soon after the answer arrives.
    QByteArray all;
    while (s.waitForReadyRead(5000)) all += s.readAll();
    // Bytes that arrived together with the close are not reported as readyRead, so they are
    // collected here.
    all += s.readAll();
    // The body starts after the first blank line. For example, "HTTP/1.0 200
    // OK\r\n...\r\n\r\n{...}" gives "{...}". A reply with no blank line gives "".
    const int at = all.indexOf("\r\n\r\n");
    return at < 0 ? std::string() : all.mid(at + 4).toStdString();
}

}  // namespace

using namespace velto;
using namespace std::chrono_literals;
using velto::test::runShell;
using velto::test::runTask;
using velto::test::SshdFixture;

namespace {

// A file that cannot be opened, including a missing one, reads as "". The password check relies on
// this for debug logs that were never written.
QString readFile(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

// The file is truncated first, so the new bytes replace any earlier content. The result is true
// only when every byte was written.
bool writeBytes(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return f.write(bytes) == bytes.size();
}

// Each test builds its own SshClient from the options set here. The sshd, its accounts and its
// control switches are shared through the SshdFixture singleton, so SetUp returns that shared
// state to a known baseline.
class RemoteOps : public ::testing::Test {
protected:
    void SetUp() override {
        // get() returns null when no loopback sshd could be prepared. The test is then skipped
        // with the fixture's reason instead of failing.
        fx = SshdFixture::get();
        if (!fx) GTEST_SKIP() << SshdFixture::skipReason();
        // This rewrites the default client config, which undoes the ProxyCommand config and the
        // invalid-UTF-8 config that some tests leave behind.
        fx->writeClientConfig();
        // Both switches are cleared because tests turn them on one after another, and a test that
        // stops early would otherwise leak sudo or docker behaviour into the next one.
        for (const char *s : {"no-sudo", "docker-needs-sudo"}) fx->setSwitch(s, false);
        // The load record is removed so that loads() shows only what this test caused.
        QFile::remove(fx->ctlDir + "/docker-loads");
        // The GPU tool directory is emptied and recreated, so vendor detection starts with no
        // tools until gpuTool adds some.
        QDir(fx->gpuDir).removeRecursively();
        QDir().mkpath(fx->gpuDir);
        options.loginShell = "/nonexistent/zsh";
        // Both debug logs go into this test's own temporary directory. Their presence or content
        // can then be checked per test, and they vanish with tmp.
        options.sshDebugLogPath = tmp.path() + "/ssh-debug.log";
        options.startDebugLogPath = tmp.path() + "/start-debug.log";
    }
    // This is root with the fixture's private key and no password; the key login takes the OpenSSH
    // program path.
    SshSettings keyLogin() const { return SshSettings{"root", fx->port, std::nullopt, fx->clientKey.toStdString()}; }
    // This is the password account with no key file; the password login takes the in-process
    // session path.
    SshSettings passwordLogin() const {
        return SshSettings{fx->testUser.toStdString(), fx->port, fx->testPassword.toStdString(), std::nullopt};
    }
    // An empty testUser means the fixture has no password account. Each in-process part checks
    // this and is skipped or left out.
    bool needTestUser() const { return !fx->testUser.isEmpty(); }
    // The tool is a script that does nothing and exits 0. It is made executable for its owner and
    // for others, so the password account, which does not own it, can also find and run it on the
    // node's PATH.
    void gpuTool(const char *name) const {
        const QString p = fx->gpuDir + "/" + name;
        writeBytes(p, "#!/bin/sh\nexit 0\n");
        QFile::setPermissions(p, QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                     QFileDevice::ExeOther);
    }

    // fx is a non-owning pointer to the shared fixture and stays valid for the whole run.
    SshdFixture *fx = nullptr;
    // tmp is a fresh directory for each test object, removed when the test ends.
    QTemporaryDir tmp;
    SshClient::Options options;
};

}  // namespace

// Connection test, architecture and GPU vendor detection are each run on the key path and then
// repeated on the password path against the same node.
TEST_F(RemoteOps, ConnectionArchAndVendorOnBothPaths) {
    SshClient client(options);
    // runTask drives the task to completion. ok() says the task itself finished, while
    // value->success says whether the remote work succeeded.
    auto native = runTask(client.testConnection("127.0.0.1", keyLogin()));
    ASSERT_TRUE(native.ok()) << *native.error;
    EXPECT_TRUE(native.value->success) << native.value->error.value_or("");
    QString hostname;
    // The sshd is on loopback, so the node's hostname is this machine's. Its output must begin
    // with that name and then a line starting with "Linux".
    runShell("hostname", &hostname);
    EXPECT_TRUE(QString::fromStdString(native.value->stdOut).startsWith(hostname.trimmed() + "\nLinux"))
        << native.value->stdOut;

    QString machine;
    runShell("uname -m", &machine);
    // The machine name is mapped to the expected architecture: x86_64 gives "amd64", aarch64 gives
    // "arm64", and any other name is expected unchanged.
    const std::string arch = machine.trimmed() == "x86_64" ? "amd64" : machine.trimmed() == "aarch64" ? "arm64"
                                                                                                      : machine.trimmed().toStdString();
    EXPECT_EQ(runTask(client.detectArch("127.0.0.1", keyLogin())).value->stdOut, arch);

    // Vendor by the tools on the node's PATH.
    EXPECT_EQ(runTask(client.detectGpuVendor("127.0.0.1", keyLogin())).value->stdOut, "unknown");
    // With only amd-smi present, the vendor is "amd".
    gpuTool("amd-smi");
    EXPECT_EQ(runTask(client.detectGpuVendor("127.0.0.1", keyLogin())).value->stdOut, "amd");
    // With nvidia-smi, amd-smi and rocm-smi all present, the answer is "nvidia", so nvidia-smi
    // takes precedence over the AMD tools.
    gpuTool("nvidia-smi");
    gpuTool("rocm-smi");
    EXPECT_EQ(runTask(client.detectGpuVendor("127.0.0.1", keyLogin())).value->stdOut, "nvidia");

    // Skipping here keeps the key-path results already checked above and leaves out only the
    // in-process half.
    if (!needTestUser()) GTEST_SKIP() << "no password test account";
    auto inproc = runTask(client.testConnection("127.0.0.1", passwordLogin()));
    EXPECT_TRUE(inproc.value->success) << inproc.value->error.value_or("");
    EXPECT_TRUE(QString::fromStdString(inproc.value->stdOut).contains("Linux"));
    // A successful in-process connection test leaves stdErr empty.
    EXPECT_EQ(inproc.value->stdErr, "");
    EXPECT_EQ(runTask(client.detectArch("127.0.0.1", passwordLogin())).value->stdOut, arch);
    // The tools made earlier in this test are still in place, so the password account must see
    // them too and report "nvidia".
    EXPECT_EQ(runTask(client.detectGpuVendor("127.0.0.1", passwordLogin())).value->stdOut, "nvidia");
}

TEST_F(RemoteOps, InProcessAuthenticationAndHostKeys) {
    if (!needTestUser()) GTEST_SKIP() << "no password test account";
    SshClient client(options);
    // Known hosts are cleared so that the first connection below is a first contact.
    fx->forgetKnownHosts();
    const QString knownHosts = fx->clientHome + "/.ssh/known_hosts";

    auto wrong = passwordLogin();
    wrong.password = "not-the-password";
    // The password is wrong, but the host key is checked and stored before authentication fails.
    // Known hosts therefore holds exactly one ed25519 entry afterwards.
    auto bad = runTask(client.testConnection("127.0.0.1", wrong));
    EXPECT_FALSE(bad.value->success);
    EXPECT_NE(bad.value->error.value_or("").find("Password authentication failed"), std::string::npos)
        << bad.value->error.value_or("");
    EXPECT_EQ(bad.value->stdOut, "");
    EXPECT_EQ(readFile(knownHosts).count("ssh-ed25519"), 1);  // first contact remembered

    // A missing identity file falls back to the password.
    auto missingKey = passwordLogin();
    // A key path that does not exist is skipped rather than treated as an error, and the password
    // still logs in.
    missingKey.keyFilePath = (tmp.path() + "/no-such-key").toStdString();
    EXPECT_TRUE(runTask(client.testConnection("127.0.0.1", missingKey)).value->success);

    // An RSA key in PEM form, given together with a password for root.
    SshSettings rsa{"root", fx->port, std::string("unused-password"), fx->rsaPemKey.toStdString()};
    // An RSA PEM key is accepted; the password given alongside it is "unused-password".
    auto viaKey = runTask(client.testConnection("127.0.0.1", rsa));
    EXPECT_TRUE(viaKey.value->success) << viaKey.value->error.value_or("");

    // A key of another PEM type is refused by the parser.
    ASSERT_EQ(runShell("ssh-keygen -q -N '' -t ecdsa -m PEM -f '" + tmp.path() + "/ec_pem'"), 0);
    // An ECDSA key in PEM form fails with "Unsupported private key" even though a password is also
    // set, so a key the parser refuses does not fall back to the password.
    rsa.keyFilePath = (tmp.path() + "/ec_pem").toStdString();
    auto ec = runTask(client.testConnection("127.0.0.1", rsa));
    EXPECT_FALSE(ec.value->success);
    EXPECT_NE(ec.value->error.value_or("").find("Unsupported private key"), std::string::npos);

    // Another key for the same host: refused, and the remembered key stays.
    const QString remembered = readFile(knownHosts);
    ASSERT_EQ(runShell("ssh-keygen -q -N '' -t ed25519 -f '" + tmp.path() + "/impostor'"), 0);
    // section(' ', 0, 1) keeps the key type and the base64 key and drops the trailing comment of
    // the .pub file.
    const QString impostor = readFile(tmp.path() + "/impostor.pub").section(' ', 0, 1);
    // The file is overwritten with one entry in the "[host]:port" form used for ports other than
    // 22, so the only key known for this server is the new one.
    writeBytes(knownHosts, QStringLiteral("[127.0.0.1]:%1 %2\n").arg(fx->port).arg(impostor).toUtf8());
    // The in-process path refuses the mismatching key with a message containing "has changed".
    auto changed = runTask(client.testConnection("127.0.0.1", passwordLogin()));
    EXPECT_FALSE(changed.value->success);
    EXPECT_NE(changed.value->error.value_or("").find("has changed"), std::string::npos)
        << changed.value->error.value_or("");
    // The programs refuse it as well.
    auto nativeChanged = runTask(client.testConnection("127.0.0.1", keyLogin()));
    // The OpenSSH program rejects the same known_hosts entry with its own warning, so both paths
    // share one known_hosts file.
    EXPECT_FALSE(nativeChanged.value->success);
    EXPECT_NE(nativeChanged.value->error.value_or("").find("HOST IDENTIFICATION HAS CHANGED"), std::string::npos);
    // The original entry is restored so that later connections in this and other tests are
    // accepted.
    writeBytes(knownHosts, remembered.toUtf8());

    // Unreachable: nothing listens on 127.0.0.2 at this port.
    auto unreachable = runTask(client.testConnection("127.0.0.2", passwordLogin()));
    // Only a non-empty error is required, because the wording of a refused connection may differ.
    EXPECT_FALSE(unreachable.value->success);
    EXPECT_FALSE(unreachable.value->error.value_or("").empty());

    // The password appears in no file this test wrote.
    for (const QString &p : {knownHosts, options.sshDebugLogPath, options.startDebugLogPath})
        EXPECT_FALSE(readFile(p).contains(fx->testPassword)) << p.toStdString();
}

TEST_F(RemoteOps, UnsafeAddressesAndNamesNeverReachAProgram) {
    SshClient client(options);
    // The witness file can appear only if some shell ran one of the injected touch commands.
    const QString witness = tmp.path() + "/witness";
    // The four addresses are: one that looks like an ssh option, one with a command separator, one
    // with command substitution, and one with a newline.
    for (const std::string host : {std::string("-oProxyCommand=touch ") + witness.toStdString(),
                                   std::string("127.0.0.1;touch ") + witness.toStdString(),
                                   std::string("$(touch ") + witness.toStdString() + ")", std::string("a\nb")}) {
        // The task itself must finish (ok) and report the refusal in its result. rfind(..., 0) ==
        // 0 means the error begins with "Refused node address".
        auto r = runTask(client.testConnection(host, keyLogin()));
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r.value->success);
        EXPECT_EQ(r.value->error.value_or("").rfind("Refused node address", 0), 0u) << r.value->error.value_or("");
        // setupTunnel reports the same refusal, but as a task error rather than in a result value.
        auto t = runTask(client.setupTunnel(host, keyLogin()));
        EXPECT_NE(t.error.value_or("").find("Refused node address"), std::string::npos);
    }
    EXPECT_FALSE(QFileInfo::exists(witness));
    // The ssh debug log is missing, which the test takes as proof that no ssh program was started
    // for any of the four addresses.
    EXPECT_FALSE(QFileInfo::exists(options.sshDebugLogPath));  // nothing was started

    // The node id is checked as well: an id containing "; touch" fails with "refused node id"
    // (lower case).
    auto id = runTask(client.startAgent("127.0.0.1", keyLogin(), "gpu-node-01; touch " + witness.toStdString()));
    EXPECT_FALSE(id.value->success);
    EXPECT_NE(id.value->error.value_or("").find("refused node id"), std::string::npos);
    // The local archive name contains a command substitution. Its deployment must fail on the name
    // alone with "Refused archive file name".
    const QString oddArchive = tmp.path() + "/img$(touch x).tar";
    writeBytes(oddArchive, "x");
    auto img = runTask(client.deployContainerImage("127.0.0.1", keyLogin(), oddArchive.toStdString()));
    EXPECT_NE(img.value->error.value_or("").find("Refused archive file name"), std::string::npos);
    EXPECT_FALSE(QFileInfo::exists(witness));
}

TEST_F(RemoteOps, ContainerImagesAreStreamedLoadedAndRemoved) {
    SshClient client(options);
    // The archive is 3 MiB plus 17 bytes. Its size is odd, so any transfer in power-of-two blocks
    // ends with a partial block.
    QByteArray archive(3 * 1024 * 1024 + 17, '\0');
    // The contents are deterministic and varied. For example, i=1 gives 131, and i=512 gives
    // (67072 ^ 1), whose low byte is 1. A dropped or reordered block therefore changes the hash.
    for (int i = 0; i < archive.size(); ++i) archive[i] = char((i * 131) ^ (i >> 9));
    const QString local = tmp.path() + "/fennor-network-amd.tar";
    ASSERT_TRUE(writeBytes(local, archive));
    // The hex SHA-256 is compared with what the docker on the node recorded, which proves the
    // bytes arrived intact.
    const QString sha = QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex();
    // Each upload is staged in its own fresh directory, made by mktemp on the node.
    const QRegularExpression expected(
        QStringLiteral("^/tmp/velto-image\\.[A-Za-z0-9]{8}/fennor-network-amd\\.tar %1 %2$").arg(archive.size()).arg(sha));
    // loads() reads the node-side record; the file is removed before each deployment whose record
    // is checked.
    const auto loads = [&] { return readFile(fx->ctlDir + "/docker-loads").trimmed(); };
    // stagingLeft() lists staging directories still present in /tmp; an empty list means the
    // upload was cleaned up.
    const auto stagingLeft = [] {
        return QDir("/tmp").entryList({"velto-image.*"}, QDir::Dirs | QDir::NoDotAndDotDot);
    };
    // Leftovers from earlier runs are removed so that the emptiness checks reflect only this test.
    for (const QString &d : stagingLeft()) QDir("/tmp/" + d).removeRecursively();

    auto native = runTask(client.deployContainerImage("127.0.0.1", keyLogin(), local.toStdString()), 120s);
    EXPECT_TRUE(native.value->success) << native.value->error.value_or("");
    // stdOut carries docker's "Loaded image" line unchanged.
    EXPECT_EQ(native.value->stdOut, "Loaded image: fennor-network-amd:latest");
    EXPECT_TRUE(expected.match(loads()).hasMatch()) << loads().toStdString();
    EXPECT_EQ(stagingLeft(), QStringList{});  // removed after the load

    // A user who may not use docker but may use sudo: the sudo branch loads it.
    fx->setSwitch("docker-needs-sudo", true);
    // The record is cleared so that the sudo run's line is the only one checked.
    QFile::remove(fx->ctlDir + "/docker-loads");
    auto viaSudo = runTask(client.deployContainerImage("127.0.0.1", keyLogin(), local.toStdString()), 120s);
    EXPECT_TRUE(viaSudo.value->success) << viaSudo.value->error.value_or("");
    // On the sudo branch the record ends with " sudo". chopped(5) removes exactly those five
    // characters, and what remains must match the same pattern.
    EXPECT_TRUE(loads().endsWith(" sudo") && expected.match(loads().chopped(5)).hasMatch()) << loads().toStdString();
    // Neither works: the failure is reported, on both paths, and the staged copy is removed all the same.
    fx->setSwitch("no-sudo", true);
    // Now docker needs sudo and sudo needs a password, so sudo's own message must reach the error.
    auto neither = runTask(client.deployContainerImage("127.0.0.1", keyLogin(), local.toStdString()), 120s);
    EXPECT_FALSE(neither.value->success);
    EXPECT_NE(neither.value->error.value_or("").find("sudo: a password is required"), std::string::npos)
        << neither.value->error.value_or("");
    if (needTestUser()) {
        // The in-process path reports the failure with "(exit status " in the error instead of
        // sudo's text.
        auto inprocFails = runTask(client.deployContainerImage("127.0.0.1", passwordLogin(), local.toStdString()), 120s);
        EXPECT_FALSE(inprocFails.value->success) << inprocFails.value->stdOut;
        EXPECT_NE(inprocFails.value->error.value_or("").find("(exit status "), std::string::npos)
            << inprocFails.value->error.value_or("");
    }
    // Even after these failed loads, no staging directory is left behind.
    EXPECT_EQ(stagingLeft(), QStringList{});
    // Both switches are turned off again so that the following deployments can succeed.
    fx->setSwitch("no-sudo", false);
    fx->setSwitch("docker-needs-sudo", false);

    // A node without docker says so, on both paths.
    auto bare = keyLogin();
    // barePort is a second sshd on a node without docker.
    bare.port = fx->barePort;
    auto noDocker = runTask(client.deployContainerImage("127.0.0.1", bare, local.toStdString()), 120s);
    // The message is checked exactly and names the node.
    EXPECT_EQ(noDocker.value->error.value_or(""), "docker not found on node 127.0.0.1");
    if (needTestUser()) {
        auto barePassword = passwordLogin();
        barePassword.port = fx->barePort;
        auto noDockerInProc = runTask(client.deployContainerImage("127.0.0.1", barePassword, local.toStdString()), 120s);
        EXPECT_EQ(noDockerInProc.value->error.value_or(""), "docker not found on node 127.0.0.1");
    }
    EXPECT_EQ(stagingLeft(), QStringList{});

    // A directory is not a deployable archive. The exact "File not found: <path>" message shows it
    // is rejected locally.
    auto dir = runTask(client.deployContainerImage("127.0.0.1", keyLogin(), tmp.path().toStdString()));
    EXPECT_FALSE(dir.value->success);
    EXPECT_EQ(dir.value->error.value_or(""), "File not found: " + tmp.path().toStdString());

    // Everything above is kept; only the in-process deployment below needs the password account.
    if (!needTestUser()) GTEST_SKIP() << "no password test account";
    QFile::remove(fx->ctlDir + "/docker-loads");
    // The in-process upload must give the same load line, the same node-side record and no
    // leftover staging directory as the key path.
    auto inproc = runTask(client.deployContainerImage("127.0.0.1", passwordLogin(), local.toStdString()), 120s);
    EXPECT_TRUE(inproc.value->success) << inproc.value->error.value_or("");
    EXPECT_EQ(inproc.value->stdOut, "Loaded image: fennor-network-amd:latest");
    EXPECT_TRUE(expected.match(loads()).hasMatch()) << loads().toStdString();
    EXPECT_EQ(stagingLeft(), QStringList{});
}

// The stand-in agent: a copy of this test program (see the start-up hook above).
QByteArray agentBytes() {
    // This is the running test binary. Installed under the name velto-agent it becomes the agent
    // through the start-up hook. If it cannot be read, the result is an empty array.
    QFile self(QCoreApplication::applicationFilePath());
    return self.open(QIODevice::ReadOnly) ? self.readAll() : QByteArray();
}

// This is the install location used when sudo works without a password; without such sudo the
// agent goes into the login user's home.
const QString kInstalled = QStringLiteral("/opt/velto-agent/velto-agent");

// Ends every stand-in agent and removes what an install or a start left on this machine.
void clearAgent() { runShell("pkill -x velto-agent; rm -f /tmp/velto-agent.log " + kInstalled); }

// Each install variant runs twice: first without password-less sudo, which installs into the home,
// then with it, which installs into /opt.
TEST_F(RemoteOps, AgentInstallsIntoOptWithSudoAndIntoTheHomeWithout) {
    SshClient client(options);
    // The bytes are read once and reused, so the size and content checks compare against exactly
    // what was uploaded.
    const QByteArray agent = agentBytes();
    const QString installed = kInstalled;
    // The install alone, and the same install as one upload with the keys (none here).
    const std::vector<std::pair<const char *, std::function<velto::SshResult()>>> installs{
        {"deployAgent", [&] { return *runTask(client.deployAgent(agent, "127.0.0.1", keyLogin(), 120s), 150s).value; }},
        {"installAgentAndKeys", [&] {
             // No keys are given (nullopt and ""), so the combined call must return no keys part.
             // Its agent part then goes through the same checks as deployAgent.
             auto both = runTask(client.installAgentAndKeys(agent, "127.0.0.1", keyLogin(), 120s, std::nullopt, ""), 150s);
             EXPECT_FALSE(both.value->keys.has_value());
             return both.value->agent;
         }},
    };
    // Both variants must pass the same checks and leave the same results on the node.
    for (const auto &[name, install] : installs) {
        // Each failure is labelled with the variant name.
        SCOPED_TRACE(name);
        // Any earlier install and agent are cleared so that both cases start with nothing
        // installed.
        clearAgent();
        // Without password-less sudo: into the login user's home.
        fx->setSwitch("no-sudo", true);
        // The no-sudo switch is on, so the install falls back to the home and stdOut ends with the
        // installed path.
        const auto home = install();
        EXPECT_TRUE(home.success) << home.error.value_or("");
        EXPECT_TRUE(QString::fromStdString(home.stdOut).endsWith(fx->remoteHome + "/.velto-agent/velto-agent")) << home.stdOut;
        // The installed file must be executable.
        EXPECT_TRUE(QFileInfo(fx->remoteHome + "/.velto-agent/velto-agent").isExecutable());
        fx->setSwitch("no-sudo", false);

        // With sudo: into /opt, executable, the same bytes.
        const auto sys = install();
        EXPECT_TRUE(sys.success) << sys.error.value_or("");
        EXPECT_TRUE(QString::fromStdString(sys.stdOut).endsWith(installed)) << sys.stdOut;
        // The execute bit for others lets any account run the installed agent.
        EXPECT_TRUE(QFileInfo(installed).permissions() & QFileDevice::ExeOther);
        // Matching size and bytes show that the upload was neither cut short nor altered.
        EXPECT_EQ(QFileInfo(installed).size(), agent.size());
        QFile copy(installed);
        EXPECT_TRUE(copy.open(QIODevice::ReadOnly) && copy.readAll() == agent);
        // No /tmp/velto-agent.* staging directories may remain after the install.
        EXPECT_EQ(QDir("/tmp").entryList({"velto-agent.*"}, QDir::Dirs | QDir::NoDotAndDotDot), QStringList{});
        // The home copy is removed so that the next variant's no-sudo case installs afresh.
        QDir(fx->remoteHome + "/.velto-agent").removeRecursively();
    }
    clearAgent();
}

TEST_F(RemoteOps, AgentStartReportsItsEnvironmentAndReplacesTheRunningOne) {
    SshClient client(options);
    const QByteArray agent = agentBytes();
    clearAgent();
    // The start below needs an installed binary, so a failed deploy ends the test at once.
    ASSERT_TRUE(runTask(client.deployAgent(agent, "127.0.0.1", keyLogin(), 120s), 150s).value->success);

    // Launch: the health reply comes back with the environment the agent was given.
    auto start = runTask(client.startAgent("127.0.0.1", keyLogin(), "gpu-node-01"), 60s);
    // The task finished and the start succeeded; stdOut holds the agent's health reply.
    ASSERT_TRUE(start.ok());
    EXPECT_TRUE(start.value->success) << start.value->error.value_or("");
    // Parsing is called without exceptions, so text that is not JSON fails the is_object check and
    // shows stdOut instead of throwing.
    const auto health = Json::parse(start.value->stdOut, nullptr, false);
    ASSERT_TRUE(health.is_object()) << start.value->stdOut;
    // node_id is the id given to startAgent, which the agent read from NODE_ID.
    EXPECT_EQ(health.value("node_id", ""), "gpu-node-01");
    EXPECT_EQ(health.value("vendor", ""), "nvidia");  // no GPU tools: nvidia by default
    EXPECT_EQ(health.value("sim_mode", ""), "false");
    // The start log holds one entry per start: " startAgent <host>" followed by indented fields,
    // with useNative true on the key path.
    const QString startLog = readFile(options.startDebugLogPath);
    EXPECT_TRUE(startLog.contains(" startAgent 127.0.0.1\n  useNative: true\n  success: true\n  stdout: {"));
    // A successful start is logged with "error: null", and a blank line ends the entry.
    EXPECT_TRUE(startLog.contains("\n  error: null\n\n"));

    // A second launch stops the old agent first.
    auto again = runTask(client.startAgent("127.0.0.1", keyLogin(), "gpu-node-02"), 60s);
    // The second start with a new id must also succeed and report that id.
    EXPECT_TRUE(again.value->success) << again.value->error.value_or("");
    const auto health2 = Json::parse(again.value->stdOut, nullptr, false);
    EXPECT_EQ(health2.value("node_id", ""), "gpu-node-02");
    // A different pid shows that a new process answered, not the first agent.
    EXPECT_NE(health2.value("pid", 0), health.value("pid", 0));
    QString running;
    // (Zombies of stopped agents, left for a parent that does not reap them, are not counted.)
    runShell("ps -eo stat=,comm= | awk '$2 == \"velto-agent\" && $1 !~ /^Z/' | wc -l", &running);
    // Exactly one live velto-agent remains, so the first agent was stopped before the second one
    // started.
    EXPECT_EQ(running.trimmed(), "1");

    clearAgent();
}

TEST_F(RemoteOps, TunnelsAreReusedReplacedAndReportTheirFailure) {
    SshClient client(options);
    const QByteArray agent = agentBytes();
    clearAgent();
    // An installed and running agent is needed before any tunnel can carry its health reply.
    ASSERT_TRUE(runTask(client.deployAgent(agent, "127.0.0.1", keyLogin(), 120s), 150s).value->success);
    // The agent runs with id gpu-node-02, which each health check below looks for.
    ASSERT_TRUE(runTask(client.startAgent("127.0.0.1", keyLogin(), "gpu-node-02"), 60s).value->success);

    // A tunnel carries HTTP to the agent; a working tunnel is reused.
    auto port = runTask(client.setupTunnel("127.0.0.1", keyLogin()), 30s);
    // The value is the local port forwarded to the agent's port 9200 on the node.
    ASSERT_TRUE(port.ok()) << *port.error;
    EXPECT_NE(httpGetHealth(*port.value).find("gpu-node-02"), std::string::npos);
    // A second setup while the tunnel works returns the same port and keeps a single tunnel.
    EXPECT_EQ(runTask(client.setupTunnel("127.0.0.1", keyLogin()), 30s).value, port.value);
    EXPECT_EQ(client.tunnelCount(), 1u);

    // A dead tunnel is replaced by a new one on a new port.
    runShell(QStringLiteral("pkill -f '^/usr/bin/ssh .*-L %1:localhost:9200'").arg(*port.value));
    // The ssh whose command line forwards this port is killed. spinUntil then waits until pgrep
    // finds it no more (non-zero exit) before a new tunnel is requested.
    ASSERT_TRUE(velto::test::spinUntil([&] { return runShell(QStringLiteral("pgrep -f '^/usr/bin/ssh .*-L %1:localhost:9200'").arg(*port.value)) != 0; }));
    // The dead tunnel is detected and replaced on a different port, and the agent answers through
    // it.
    auto replaced = runTask(client.setupTunnel("127.0.0.1", keyLogin()), 30s);
    ASSERT_TRUE(replaced.ok()) << *replaced.error;
    EXPECT_NE(*replaced.value, *port.value);
    EXPECT_NE(httpGetHealth(*replaced.value).find("gpu-node-02"), std::string::npos);
    // A tunnel process that is alive but no longer takes connections (stopped, its queue of
    // connections full) is replaced; the old process got the terminate signal and ends once
    // it runs again.
    const int livePort = *replaced.value;
    // The pattern keeps its own single quotes so that the shell passes it to pgrep as one
    // argument.
    const QString tunnelPattern = QStringLiteral("'^/usr/bin/ssh .*-L %1:localhost:9200'").arg(livePort);
    QString pidText;
    // pgrep exits 0 only if it found the tunnel process; its output is that process's pid.
    ASSERT_EQ(runShell("pgrep -f " + tunnelPattern, &pidText), 0);
    const QString pid = pidText.trimmed();
    // SIGSTOP leaves the process alive. The kernel keeps completing connections into its listen
    // queue until the queue is full.
    ASSERT_EQ(runShell("kill -STOP " + pid), 0);
    // Resume sends SIGCONT when the scope ends, so even a failing ASSERT below does not leave the
    // ssh process stopped.
    struct Resume {
        QString pid;
        ~Resume() { runShell("kill -CONT " + pid); }
    } resume{pid};
    // Connections are opened one by one until one fails to connect within 300 ms, which marks the
    // queue as full. At most 1000 are tried.
    std::vector<std::unique_ptr<QTcpSocket>> queued;
    bool full = false;
    for (int i = 0; i < 1000 && !full; ++i) {
        queued.push_back(std::make_unique<QTcpSocket>());
        queued.back()->connectToHost(QHostAddress::LocalHost, quint16(livePort));
        full = !queued.back()->waitForConnected(300);
    }
    ASSERT_TRUE(full) << "the stopped tunnel kept taking connections";
    // The process is alive but its port takes no connections, so setupTunnel must hand out a
    // different port. The tunnel count stays at 1, so the old tunnel was replaced rather than kept
    // beside the new one.
    auto fresh = runTask(client.setupTunnel("127.0.0.1", keyLogin()), 30s);
    ASSERT_TRUE(fresh.ok()) << *fresh.error;
    EXPECT_NE(*fresh.value, livePort);
    EXPECT_EQ(client.tunnelCount(), 1u);
    // The queued connections are closed before the old process is resumed.
    queued.clear();
    // Once resumed, the old process handles the terminate signal it received and ends; Resume
    // sends SIGCONT once more later.
    runShell("kill -CONT " + pid);
    // The wait ends when pgrep no longer finds the old tunnel.
    EXPECT_TRUE(velto::test::spinUntil([&] { return runShell("pgrep -f " + tunnelPattern) != 0; }));
    EXPECT_NE(httpGetHealth(*fresh.value).find("gpu-node-02"), std::string::npos);
    // replaced now names the current tunnel, so the teardown check below watches the right port.
    replaced = fresh;

    // Teardown empties the tunnel list, and a second call with nothing left is harmless.
    client.teardownTunnels();
    EXPECT_EQ(client.tunnelCount(), 0u);
    client.teardownTunnels();  // nothing left: does nothing
    // The ssh process behind the torn-down tunnel must actually end.
    EXPECT_TRUE(velto::test::spinUntil([&] {
        return runShell(QStringLiteral("pgrep -f '^/usr/bin/ssh .*-L %1:localhost:9200'").arg(*replaced.value)) != 0;
    }));

    // A login slower than any fixed pause (the node answers after 3 s): the tunnel is handed out
    // once its port accepts connections, not before.
    fx->writeClientConfig(QStringLiteral("Host 127.0.0.1\n  ProxyCommand /bin/bash -c 'sleep 3; exec 3<>/dev/tcp/127.0.0.1/%p; "
                                         "cat <&3 & exec cat >&3'\n"));
    // The ProxyCommand above delays the connection by 3 s, then relays both directions between ssh
    // and the sshd port with bash's /dev/tcp. The port may be handed out only once it accepts
    // connections, so the health request through it must succeed.
    auto slow = runTask(client.setupTunnel("127.0.0.1", keyLogin()), 60s);
    ASSERT_TRUE(slow.ok()) << *slow.error;
    EXPECT_NE(httpGetHealth(*slow.value).find("gpu-node-02"), std::string::npos);
    client.teardownTunnels();
    // The default client config is restored, without the delay.
    fx->writeClientConfig();

    // A node that refuses the key: the tunnel's own error.
    auto refused = keyLogin();
    // otherKey is not accepted by the node, so the login itself fails.
    refused.keyFilePath = fx->otherKey.toStdString();
    auto bad = runTask(client.setupTunnel("127.0.0.1", refused), 30s);
    // The tunnel failure is a task error. Its prefix gives ssh's exit status 255 and the target
    // host:9200, and the text includes ssh's "Permission denied".
    EXPECT_EQ(bad.error.value_or("").rfind("Bad state: SSH tunnel to 127.0.0.1:9200 failed to start (exit 255: ", 0), 0u)
        << bad.error.value_or("");
    EXPECT_NE(bad.error.value_or("").find("Permission denied"), std::string::npos);

    clearAgent();
}

TEST_F(RemoteOps, AStartWithoutExecutableOrToolsSaysWhatIsMissing) {
    SshClient client(options);
    // The installed binary is removed, so no agent executable exists anywhere on the node.
    clearAgent();

    // No executable anywhere: the launch reports the markers and the diagnostics.
    auto missing = runTask(client.startAgent("127.0.0.1", keyLogin(), "gpu-node-01"), 60s);
    EXPECT_FALSE(missing.value->success);
    const std::string e = missing.value->error.value_or("");
    EXPECT_EQ(e.rfind("startAgent 127.0.0.1 failed: ", 0), 0u) << e;
    for (const char *marker : {"AGENT_BINARY_MISSING", "AGENT_NOT_RESPONDING", "PROCESS_SNAPSHOT", "LOG_TAIL"})
        EXPECT_NE(e.find(marker), std::string::npos) << marker << " in " << e;

    // A node without curl: the start says which program is missing, and starts nothing.
    auto bare = keyLogin();
    // The bare node lacks curl, which the start needs.
    bare.port = fx->barePort;
    auto noCurl = runTask(client.startAgent("127.0.0.1", bare, "gpu-node-01"), 60s);
    // The message names the missing program and the node, and it is the same exact text on the
    // password path.
    EXPECT_EQ(noCurl.value->error.value_or(""), "startAgent 127.0.0.1 failed: curl not found on node 127.0.0.1");
    if (needTestUser()) {
        auto barePassword = passwordLogin();
        barePassword.port = fx->barePort;
        auto noCurlInProc = runTask(client.startAgent("127.0.0.1", barePassword, "gpu-node-01"), 60s);
        EXPECT_EQ(noCurlInProc.value->error.value_or(""),
                  "startAgent 127.0.0.1 failed: curl not found on node 127.0.0.1");
    }
}

TEST_F(RemoteOps, InProcessInstallReplacesOnlyAnotherBuild) {
    if (!needTestUser()) GTEST_SKIP() << "no password test account";
    SshClient client(options);
    const QByteArray agent = agentBytes();
    const QString installed = kInstalled;
    // The test starts with no agent running and nothing installed.
    clearAgent();

    // In-process: the test account may write /opt/velto-agent (it has no sudo on this path).
    {
        // Without sudo on this path, the password account may write /opt/velto-agent only after
        // the directory is handed to it. Any earlier agent log is removed as well.
        runShell("mkdir -p /opt/velto-agent && chown " + fx->testUser + " /opt/velto-agent && rm -f /tmp/velto-agent.log");
        auto first = runTask(client.deployAgent(agent, "127.0.0.1", passwordLogin(), 120s), 150s);
        EXPECT_TRUE(first.value->success) << first.value->error.value_or("");
        EXPECT_TRUE(QString::fromStdString(first.value->stdOut).endsWith(installed)) << first.value->stdOut;
        // This install was made by the owner, so only the owner execute bit is checked.
        EXPECT_TRUE(QFileInfo(installed).permissions() & QFileDevice::ExeOwner);
        EXPECT_EQ(QFileInfo(installed).size(), agent.size());
        // Deploying identical bytes again reports "already installed (N bytes, sha256 ..." with N
        // equal to agent.size().
        auto second = runTask(client.deployAgent(agent, "127.0.0.1", passwordLogin(), 120s), 150s);
        EXPECT_EQ(second.value->stdOut.rfind("already installed (" + std::to_string(agent.size()) + " bytes, sha256 ", 0),
                  0u)
            << second.value->stdOut;
        // Another build of the same size is not the same build: it replaces the installed one.
        QByteArray rebuilt = agent;
        // The last byte is XORed with 0x5a, so a 0x00 byte becomes 0x5a. The size is unchanged but
        // the hash differs, so the build counts as a different one.
        rebuilt[rebuilt.size() - 1] = char(rebuilt[rebuilt.size() - 1] ^ 0x5a);
        // The changed build replaces the installed file, whose content must then equal the rebuilt
        // bytes.
        auto third = runTask(client.deployAgent(rebuilt, "127.0.0.1", passwordLogin(), 120s), 150s);
        EXPECT_TRUE(QString::fromStdString(third.value->stdOut).endsWith(installed)) << third.value->stdOut;
        QFile installedFile(installed);
        ASSERT_TRUE(installedFile.open(QIODevice::ReadOnly));
        EXPECT_EQ(installedFile.readAll(), rebuilt);
        installedFile.close();
        // The unmodified program is installed again before the agent is started from it.
        ASSERT_TRUE(runTask(client.deployAgent(agent, "127.0.0.1", passwordLogin(), 120s), 150s).value->success);

        // The in-process start must succeed and report the given node id.
        auto inStart = runTask(client.startAgent("127.0.0.1", passwordLogin(), "gpu-node-03"), 60s);
        EXPECT_TRUE(inStart.value->success) << inStart.value->error.value_or("");
        EXPECT_NE(inStart.value->stdOut.find("gpu-node-03"), std::string::npos);
    }
    clearAgent();
}

TEST_F(RemoteOps, TestNodesReportsEveryNodeInListOrder) {
    // The API only needs the SSH settings here, because testNodes reaches the nodes over SSH.
    CloudFennorApi api(QStringLiteral("http://127.0.0.1:9"));
    api.setSshUser("root");
    api.setSshPort(fx->port);
    api.setSshKeyFilePath(fx->clientKey.toStdString());
    (void)runTask(api.submitClusterIps({"127.0.0.1", "127.0.0.2", "127.0.0.1"}));  // the list is kept either way
    // The duplicate address is kept, so three nodes are tested.
    ASSERT_EQ(api.clusterIps().size(), 3u);
    auto r = runTask(api.testNodes(), 60s);
    ASSERT_TRUE(r.ok()) << *r.error;
    const Json map = r.value->toJson();
    // One node is unreachable, so the overall success is false while each node is still reported.
    EXPECT_FALSE(map["success"].get<bool>());
    // Nodes appear in list order, and the duplicate is tested and reported a second time.
    ASSERT_EQ(map["nodes"].size(), 3u);
    EXPECT_EQ(map["nodes"][0]["hostname"], "127.0.0.1");
    EXPECT_EQ(map["nodes"][0]["status"], "reachable");
    EXPECT_TRUE(map["nodes"][0].contains("info"));
    // A reachable node has "info" and no "error"; an unreachable one has an "error" naming the
    // refused connection.
    EXPECT_FALSE(map["nodes"][0].contains("error"));
    EXPECT_EQ(map["nodes"][1]["hostname"], "127.0.0.2");
    EXPECT_EQ(map["nodes"][1]["status"], "unreachable");
    EXPECT_NE(map["nodes"][1]["error"].get<std::string>().find("Connection refused"), std::string::npos);
    EXPECT_EQ(map["nodes"][2]["status"], "reachable");
    // "success" is the first key of the result map.
    EXPECT_EQ(map.begin().key(), "success");

    // A configuration file that is not text fails the whole operation.
    QFile cfg(fx->clientHome + "/.ssh/config");
    ASSERT_TRUE(cfg.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The byte 0xff cannot appear in valid UTF-8.
    cfg.write("Host \xff\n");
    cfg.close();
    // The config cache is cleared so that the broken file is read on the next call.
    ssh_detail::resetSshConfigCache();
    auto broken = runTask(api.testNodes(), 60s);
    // The invalid config fails the whole task with a task error, rather than a per-node error.
    EXPECT_NE(broken.error.value_or("").find("not valid UTF-8"), std::string::npos);
    // The default client config is restored.
    fx->writeClientConfig();
}

TEST_F(RemoteOps, CommandLineNodesTest) {
    // The command-line program is looked for under VELTO_BUILD_DIR. The test is skipped if that
    // program is not built and executable.
    const QString cli = qEnvironmentVariable("VELTO_BUILD_DIR") + "/src/cli/fennor-cli";
    if (!QFileInfo(cli).isExecutable()) GTEST_SKIP() << "fennor-cli is not built";
    const QString list = tmp.path() + "/nodes.csv";
    // The node list holds a comment line, an address with a second CSV field, an address that
    // looks like an ssh option, and a quoted address.
    writeBytes(list, "# nodes\n127.0.0.1,rack1\n-oProxyCommand=x\n'127.0.0.1'\n");
    // run starts the program, writes the given input, and closes stdin so the program sees end of
    // input. It waits up to 120 s, then returns the exit code, stdout and stderr.
    auto run = [&](QStringList args, QByteArray input = {}) {
        QProcess p;
        p.start(cli, args);
        p.write(input);
        p.closeWriteChannel();
        p.waitForFinished(120000);
        return std::tuple{p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
                          QString::fromUtf8(p.readAllStandardError())};
    };
    const QString port = QString::number(fx->port);
    // From this list two nodes are tested and all succeed (exit 0). The option-like entry is named
    // on stderr.
    auto [code, out, err] = run({"nodes", "test", "--nodes", list, "--user", "root", "--port", port, "--identity", fx->clientKey});
    EXPECT_EQ(code, 0) << err.toStdString();
    EXPECT_TRUE(err.contains("-oProxyCommand=x"));
    const auto map = Json::parse(out.toStdString(), nullptr, false);
    ASSERT_TRUE(map.is_object()) << out.toStdString();
    EXPECT_TRUE(map["success"].get<bool>());
    EXPECT_EQ(map["nodes"].size(), 2u);

    // With an unreachable node the exit code is 1, and that node is marked "unreachable" in the
    // JSON output.
    writeBytes(list, "127.0.0.1\n127.0.0.2\n");
    auto [code2, out2, err2] = run({"nodes", "test", "--nodes", list, "--user", "root", "--port", port, "--identity", fx->clientKey});
    EXPECT_EQ(code2, 1);
    EXPECT_EQ(Json::parse(out2.toStdString())["nodes"][1]["status"], "unreachable");

    // Each of the three wrong invocations exits with 2: no node list, a non-numeric port, and a
    // password given on the command line.
    EXPECT_EQ(std::get<0>(run({"nodes", "test"})), 2);
    EXPECT_EQ(std::get<0>(run({"nodes", "test", "--nodes", list, "--port", "x"})), 2);
    EXPECT_EQ(std::get<0>(run({"nodes", "test", "--nodes", list, "--password", "pw"})), 2);
    // Help exits with 0 and mentions --password-stdin.
    auto [helpCode, helpOut, helpErr] = run({"nodes", "test", "--help"});
    EXPECT_EQ(helpCode, 0);
    EXPECT_TRUE(helpOut.contains("--password-stdin"));

    // This is a plain return, so the test passes without the password-account part.
    if (!needTestUser()) return;
    writeBytes(list, "127.0.0.1\n");
    // The password is sent on stdin followed by a newline.
    auto [code3, out3, err3] = run({"nodes", "test", "--nodes", list, "--user", fx->testUser, "--port", port,
                                    "--password-stdin"},
                                   fx->testPassword.toUtf8() + "\n");
    // The login succeeds, and the password shows up in neither stdout nor stderr.
    EXPECT_EQ(code3, 0) << out3.toStdString() << err3.toStdString();
    EXPECT_FALSE(out3.contains(fx->testPassword));
    EXPECT_FALSE(err3.contains(fx->testPassword));
}
