// fennor-cli run without test hosts: the refusals that must come before anything reaches a node
// or the session service, and a node that does not answer stopping the run with its reason.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include "model/json.h"
#include "support/loopback_http.h"

using velto::Json;
using velto::test::HttpRequest;
using velto::test::HttpResponse;
using velto::test::LoopbackHttpServer;

namespace {

// Each standard output line is parsed as JSON with exceptions turned off by the third argument, so
// one bad line does not end the test.
struct CliRun {
    int exitCode = -1;
    std::vector<Json> lines;
    std::string err;
};

// Each test gets its own temporary home and a loopback session service that answers every request
// with a created session. The service also records requests, so tests can count what reached it.
class CliRunCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // A failing ASSERT in SetUp stops the test before the body runs against a missing
        // directory.
        ASSERT_TRUE(tmp.isValid());
        // An operator home of its own: no SSH configuration, its own known-hosts file.
        QDir().mkpath(tmp.path() + "/home/.ssh");
        // Points SSH's known-hosts file into the temporary home, so a run never reads or adds to
        // the operator's own file.
        write("home/.ssh/config", "UserKnownHostsFile " + tmp.path().toUtf8() + "/home/.ssh/known_hosts\n");
        cloud = std::make_unique<LoopbackHttpServer>([](const HttpRequest &) {
            return HttpResponse{200, R"({"session_id":"s","status":"created"})"};
        });
    }
    QString write(const QString &name, const QByteArray &bytes) {
        const QString path = tmp.path() + "/" + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    // Prepends the "run" subcommand and always appends --cloud with the loopback server's URL, so
    // any session request is recorded. HOME is replaced for the child only.
    CliRun run(QStringList args) {
        args.prepend("run");
        args << "--cloud" << QString::fromStdString(cloud->url());
        QProcess process;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", tmp.path() + "/home");
        process.setProcessEnvironment(env);
        process.start(qEnvironmentVariable("VELTO_BUILD_DIR") + "/src/cli/fennor-cli", args);
        EXPECT_TRUE(process.waitForStarted(30000));
        EXPECT_TRUE(process.waitForFinished(120000));
        CliRun r;
        // A crash or kill reports -1, which no expected exit code matches.
        r.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        for (const QByteArray &line : process.readAllStandardOutput().split('\n'))
            if (!line.isEmpty()) r.lines.push_back(Json::parse(line.toStdString(), nullptr, false));
        r.err = process.readAllStandardError().toStdString();
        return r;
    }

    QTemporaryDir tmp;
    std::unique_ptr<LoopbackHttpServer> cloud;
};

TEST_F(CliRunCommand, BadInputIsRefusedBeforeAnythingRuns) {
    const QString good = write("nodes.txt", "127.0.0.1\n");
    // One valid line and two entries that are not host addresses, hence "2 invalid entries".
    const QString hostile = write("hostile.txt", "127.0.0.1\n10.0.0.2;touch /tmp/pwned\n-oProxyCommand=sh\n");
    // A file holding only a comment line counts as having no address.
    const QString empty = write("empty.txt", "# nothing\n");
    struct Case {
        QStringList args;
        const char *message;
    };
    const std::vector<Case> cases = {
        {{"--nodes", hostile}, "the node list holds 2 invalid entries; nothing was run"},
        {{"--nodes", empty}, "the node list holds no address"},
        {{"--nodes", tmp.path() + "/missing.txt"}, "cannot read node list"},
        {{"--nodes", good, "--identity", tmp.path() + "/no-such-key"}, "cannot read identity file"},
        {{"--nodes", good, "--password", "secret"}, "a password is read only from standard input"},
        {{"--nodes", good, "--rounds", "0"}, "--rounds needs an integer from 1 to 100"},
        {{"--nodes", good, "--port", "70000"}, "--port must be a number from 0 to 65535"},
        {{"--nodes", good, "--isolation", "pairs"}, "--isolation needs bisection or adaptive, not 'pairs'"},
        {{"--nodes", good, "--isolation-groups", "many"}, "--isolation-groups needs an integer from 1 to 1024, not 'many'"},
        {{}, "give either --nodes FILE or --demo"},
        {{"--nodes", good, "--bogus"}, "Unknown option"},
    };
    for (const auto &c : cases) {
        const CliRun r = run(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args.join(' ').toStdString();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.lines.empty()) << c.args.join(' ').toStdString();
    }
    // The request count stays 0 across all cases, showing that every refusal comes before the
    // session is created.
    EXPECT_EQ(cloud->requestCount(), 0u);  // no session was made for any of them
    EXPECT_NE(run({"--nodes", hostile}).err.find("Invalid host format: 10.0.0.2;touch /tmp/pwned"), std::string::npos);
}

// Runs against a local port with nothing listening. The run emits three JSON lines (session, node
// test, stopped), exits 1, and sends the service only the session creation.
TEST_F(CliRunCommand, AnUnreachableNodeStopsTheRunWithItsReason) {
    int closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    const QString nodes = write("nodes.txt", "127.0.0.1\n");
    const CliRun r = run({"--nodes", nodes, "--port", QString::number(closedPort)});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    ASSERT_EQ(r.lines.size(), 3u) << r.err;
    EXPECT_EQ(r.lines[0]["stage"], "session");
    EXPECT_EQ(r.lines[0]["nodes"], Json::array({"127.0.0.1"}));
    EXPECT_EQ(r.lines[1]["stage"], "node_test");
    EXPECT_EQ(r.lines[1]["status"], "unreachable");
    EXPECT_EQ(r.lines[2]["stage"], "stopped");
    EXPECT_EQ(r.lines[2]["at"], "node_test");
    ASSERT_EQ(r.lines[2]["failed_nodes"].size(), 1u);
    EXPECT_EQ(r.lines[2]["failed_nodes"][0]["hostname"], "127.0.0.1");
    // The stopped event carries the connection error text per failed node; the search for
    // "Connection refused" relies on the system's wording.
    EXPECT_NE(r.lines[2]["failed_nodes"][0].value("error", "").find("Connection refused"), std::string::npos)
        << r.lines[2].dump();
    // The session was created with the list; nothing else reached the service.
    ASSERT_EQ(cloud->requestCount(), 1u);
    // The single request is the session creation, and its cluster_ips field holds exactly the node
    // list.
    const auto body = Json::parse(cloud->requests()[0].body);
    EXPECT_EQ(body["cluster_ips"], Json::array({"127.0.0.1"}));
}

}  // namespace
