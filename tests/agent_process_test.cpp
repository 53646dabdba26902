// The agent executables as processes on loopback, answered by the project's own agent client
// and coordinator: simulated rounds, planted faults, request limits, and the arm64 build under
// user-mode emulation.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include <httplib.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include "clients/a2a/a2a_client.h"
#include "clients/cloud/cloud_client.h"
#include "engine/coordinator.h"
#include "support/loopback_http.h"
#include "support/raw_http.h"
#include "support/run_task.h"

using namespace velto;
using velto::test::HttpRequest;
using velto::test::HttpResponse;
using velto::test::LoopbackHttpServer;
using velto::test::runTask;
namespace fs = std::filesystem;

namespace {

// Directory holding the agent executables, fixed at build time; the default executable path of
// AgentProcess and the architecture checks at the end all derive from it.
const std::string kAgentDir = VELTO_AGENT_DIR;

// One agent process on a free loopback port, answering from a simulation file.
class AgentProcess {
public:
    // An empty `simulation` starts it on the real machine; `extraEnv` is added to its environment.
    AgentProcess(const std::string &nodeId, const std::string &simulation, std::map<std::string, std::string> extraEnv = {},
                 const std::string &exe = kAgentDir + "/velto-agent-amd64") {
        // The scratch directory is named from the test's process id and the node id. The
        // destructor removes it, so each loop iteration in the fault test can reuse the same node
        // ids.
        m_dir = fs::temp_directory_path() / ("velto-agent-proc-" + std::to_string(::getpid()) + "-" + nodeId);
        fs::create_directories(m_dir);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("NODE_ID", QString::fromStdString(nodeId));
        // Port 0 lets the agent choose; the port it actually binds is learned from its stdout
        // banner below.
        env.insert("A2A_PORT", "0");
        env.insert("VELTO_BIND_ADDRESS", "127.0.0.1");
        if (!simulation.empty()) {
            // The temporary stream is closed at the end of this statement, so the file is complete
            // before the process starts.
            std::ofstream(m_dir / "simulation.json") << simulation;
            env.insert("VELTO_SIM_FILE", QString::fromStdString((m_dir / "simulation.json").string()));
        }
        for (const auto &[k, v] : extraEnv) env.insert(QString::fromStdString(k), QString::fromStdString(v));
        m_process.setProcessEnvironment(env);
        // Separate channels keep stderr out of readAllStandardOutput, so the banner search sees
        // only stdout.
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(QString::fromStdString(exe), {});
        // If the executable does not start within 10 s, m_port stays 0 and the banner stays empty;
        // tests catch this by asserting on port().
        if (!m_process.waitForStarted(10000)) return;
        std::string out;
        std::smatch m;
        static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
        while (!std::regex_search(out, m, listening) && m_process.waitForReadyRead(10000))
            out += m_process.readAllStandardOutput().toStdString();
        // The search is repeated because the loop also ends on a timeout or an exit. When no
        // banner appears, as with an agent that refuses to start, the port stays 0.
        if (std::regex_search(out, m, listening)) m_port = std::stoi(m[1]);
        // The whole startup output is kept so failed assertions can print it.
        m_banner = out;
    }
    ~AgentProcess() {
        if (m_process.state() != QProcess::NotRunning) {
            // terminate asks for an orderly stop first; kill is used only if the agent is still
            // alive 5 s later.
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        fs::remove_all(m_dir, ec);
    }
    int port() const { return m_port; }
    const fs::path &dir() const { return m_dir; }
    // The trailing slash lets tests append a path directly, as in url() + "health".
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }
    const std::string &banner() const { return m_banner; }
    // Tests use the process handle to stop the agent or to check that it is still running.
    QProcess &process() { return m_process; }

private:
    fs::path m_dir;
    QProcess m_process;
    // Zero means no listening banner was seen.
    int m_port = 0;
    std::string m_banner;
};

// Walks the asynchronous event sequence from execute() and appends each event to out in arrival
// order, awaiting between items. The task completes when the sequence ends. out must outlive the
// task; runRound passes its own Round, which outlives runTask.
QCoro::Task<void> drain(ValidationCoordinator *coordinator, std::vector<ValidationEvent> *out) {
    auto events = coordinator->execute();
    auto it = co_await events.begin();
    while (it != events.end()) {
        out->push_back(*it);
        co_await ++it;
    }
}

// Everything a caller checks after one coordinated round: the raw events, any task error, per-test
// statuses, and the final verdict.
struct Round {
    std::vector<ValidationEvent> events;
    std::optional<std::string> error;
    // "test_id@node" -> "PASSED" / "FAILED" / ...
    std::map<std::string, std::string> results;
    // Status of the validationComplete event; it stays empty if the round never reported
    // completion.
    std::string completion;
};

// Runs one full validation round against the given agent URLs. A loopback server answers "{}" to
// every cloud request, so cloud traffic succeeds without a real service. The round is bounded at
// 240 s. Later testResult events for the same key overwrite earlier ones.
Round runRound(const std::vector<std::string> &urls) {
    LoopbackHttpServer cloud([](const HttpRequest &) {
        HttpResponse r;
        r.body = "{}";
        return r;
    });
    A2aClient a2a;
    CloudClient cloudClient(QString::fromStdString(cloud.url()));
    // One address per agent URL, all loopback, matching the agents bound to 127.0.0.1.
    std::vector<std::string> ips(urls.size(), "127.0.0.1");
    ValidationCoordinator coordinator(a2a, cloudClient, 1, "S-agent", ips, urls);
    Round round;
    round.error = runTask(drain(&coordinator, &round.events), std::chrono::seconds(240)).error;
    for (const auto &e : round.events) {
        if (e.type == event_type::testResult)
            round.results[e.testId.value_or("") + "@" + e.data.value("node", "")] = e.data.value("status", "");
        if (e.type == event_type::validationComplete) round.completion = e.status.value_or("");
    }
    return round;
}

// Lists every result that is neither PASSED nor SKIPPED as "key=status". Because std::map iterates
// in key order, the list is sorted, e.g. health.1.10 before health.1.16 before health.1.26. The
// fault cases write their expectations in that order.
std::vector<std::string> failures(const Round &r) {
    std::vector<std::string> out;
    for (const auto &[k, v] : r.results)
        if (v != "PASSED" && v != "SKIPPED") out.push_back(k + "=" + v);
    return out;
}

// True when the ELF file asks for no program interpreter, i.e. it is statically linked.
bool isStaticElf(const std::string &path) {
    // Reads the 64-byte ELF64 header. A short read, a wrong magic or class byte other than 2
    // (64-bit) gives false.
    std::ifstream in(path, std::ios::binary);
    unsigned char h[64] = {};
    if (!in.read(reinterpret_cast<char *>(h), 64) || h[0] != 0x7f || h[1] != 'E' || h[4] != 2) return false;
    // Both helpers read little-endian fields: u64 assembles bytes 7 down to 0, u16 combines bytes
    // 0 and 1.
    auto u64 = [](const unsigned char *p) { std::uint64_t v = 0; for (int i = 7; i >= 0; --i) v = (v << 8) | p[i]; return v; };
    auto u16 = [](const unsigned char *p) { return std::uint16_t(p[0] | (p[1] << 8)); };
    // In the ELF64 header, the program header table offset sits at byte 32, the entry size at 54
    // and the entry count at 56.
    std::uint64_t phoff = u64(h + 32);
    std::uint16_t phentsize = u16(h + 54), phnum = u16(h + 56);
    for (int i = 0; i < phnum; ++i) {
        unsigned char ph[4];
        // Only the first four bytes of each program header, its type, are read.
        in.seekg(std::streamoff(phoff + std::uint64_t(i) * phentsize));
        if (!in.read(reinterpret_cast<char *>(ph), 4)) return false;
        if ((ph[0] | (ph[1] << 8) | (ph[2] << 16) | (ph[3] << 24)) == 3) return false;  // PT_INTERP
    }
    return true;
}

}  // namespace

// Checks discovery over the agent card, the health probe, and that a host check with an unknown
// test id is refused with an explanatory error.
TEST(AgentProcess, DiscoveredByTheClientWithThreeSkills) {
    AgentProcess agent("gpu-node-01", R"({"profile":"h200"})");
    ASSERT_GT(agent.port(), 0) << agent.banner();
    A2aClient a2a;
    auto card = runTask(a2a.discover(agent.url()), std::chrono::seconds(20));
    ASSERT_TRUE(card.ok()) << *card.error;
    std::vector<std::string> ids;
    for (const auto &s : card.value->skills) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"inventory-collection", "host-check", "container-workload"}));
    auto healthy = runTask(a2a.httpGet(agent.url() + "health"), std::chrono::seconds(20));
    ASSERT_TRUE(healthy.ok());
    EXPECT_TRUE(*healthy.value);
    // The test id health.1.99 is outside the host checks the agent offers, so the call must fail
    // rather than return a result.
    auto refused = runTask(a2a.sendMessage(agent.url(), Json{{"test_id", "health.1.99"}}, "host-check"), std::chrono::seconds(20));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error->find("unknown host check"), std::string::npos) << *refused.error;
}

TEST(AgentProcess, HealthySimulatedRoundPassesEveryStep) {
    AgentProcess nvidia("gpu-node-01", R"({"profile":"h100"})");
    AgentProcess amd("gpu-node-02", R"({"profile":"mi300x"})");
    ASSERT_GT(nvidia.port(), 0) << nvidia.banner();
    ASSERT_GT(amd.port(), 0) << amd.banner();
    // Two agents with different simulated profiles take part in the same round, so results for
    // both nodes appear under their own keys.
    Round round = runRound({nvidia.url(), amd.url()});
    ASSERT_FALSE(round.error) << *round.error;
    EXPECT_EQ(round.completion, "pass");
    EXPECT_TRUE(failures(round).empty()) << ::testing::PrintToString(failures(round));
    EXPECT_EQ(round.results.size(), 90u);  // 45 tests on each of the two nodes
    EXPECT_EQ(round.results.at("health.1.12@gpu-node-02"), "SKIPPED");  // persistence on AMD
}

TEST(AgentProcess, PlantedFaultFailsTheRightTestOnTheRightNode) {
    struct Case {
        std::string faults;
        std::vector<std::string> expectedFailures;  // exactly these fail
    };
    const std::vector<Case> cases = {
        // Xid 79: the GPU fell off the bus. The gating host step stops the round.
        {R"(["xid79:gpu3"])", {"health.1.10@gpu-node-02=FAILED", "health.1.16@gpu-node-02=FAILED",
                                "health.1.26@gpu-node-02=FAILED"}},
        {R"(["ecc-uncorrectable:gpu1"])", {"health.1.14@gpu-node-02=FAILED", "health.1.15@gpu-node-02=FAILED"}},
        {R"(["pcie-replays:gpu2", "nic-numa:gpu5"])", {"health.1.20@gpu-node-02=FAILED", "health.1.21@gpu-node-02=FAILED"}},
    };
    for (const auto &c : cases) {
        AgentProcess good("gpu-node-01", R"({"profile":"h100"})");
        // The fault list is spliced into the simulation JSON; the first case gives
        // {"profile":"h100","faults":["xid79:gpu3"]}.
        AgentProcess bad("gpu-node-02", R"({"profile":"h100","faults":)" + c.faults + "}");
        ASSERT_GT(good.port(), 0);
        ASSERT_GT(bad.port(), 0);
        // Fresh agents are started for each case, so faults from one case cannot leak into the
        // next.
        Round round = runRound({good.url(), bad.url()});
        ASSERT_FALSE(round.error) << *round.error;
        EXPECT_EQ(round.completion, "fail") << c.faults;
        // The whole sorted failure list must match exactly, so an extra failure on the healthy
        // node also fails the case.
        EXPECT_EQ(failures(round), c.expectedFailures) << c.faults;
        EXPECT_FALSE(round.results.count("stress.gemm@gpu-node-02")) << "a failed host step must stop the round";
    }
    // A fault only a workload can see: the host step passes, the collective test fails.
    AgentProcess good("gpu-node-01", R"({"profile":"b200"})");
    AgentProcess slow("gpu-node-02", R"({"profile":"b200","faults":["low-allreduce"]})");
    Round round = runRound({good.url(), slow.url()});
    ASSERT_FALSE(round.error) << *round.error;
    EXPECT_EQ(round.completion, "fail");
    EXPECT_EQ(round.results.at("health.1.10@gpu-node-02"), "PASSED");
    EXPECT_EQ(round.results.at("stress.nccl_intra@gpu-node-02"), "FAILED");
    EXPECT_EQ(round.results.at("stress.nccl_intra@gpu-node-01"), "PASSED");
    EXPECT_EQ(round.results.at("stress.gemm@gpu-node-02"), "PASSED");
}

TEST(AgentProcess, RefusesOversizedBodiesAndKeepsServing) {
    AgentProcess agent("gpu-node-01", R"({"profile":"h100"})");
    ASSERT_GT(agent.port(), 0);
    httplib::Client client("127.0.0.1", agent.port());
    client.set_read_timeout(20, 0);
    // 5u << 20 is 5,242,880 bytes, which the agent must refuse with 413 rather than parse.
    auto big = client.Post("/", std::string(5u << 20, 'x'), "application/json");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    // Each body is malformed in a different way: empty, JSON null, an array, and parts as a number
    // instead of a list. Each must get a JSON-RPC error inside a 200 answer, on the same client
    // used for the refused upload.
    for (const char *body : {"", "null", "[]", "{\"jsonrpc\":\"2.0\",\"method\":\"message/send\",\"params\":{\"message\":{\"parts\":7}}}"}) {
        auto r = client.Post("/", body, "application/json");
        ASSERT_TRUE(r) << body;
        EXPECT_EQ(r->status, 200) << body;
        EXPECT_NE(r->body.find("\"error\""), std::string::npos) << body;
    }
    auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // The process must still be running after the oversized and malformed requests.
    EXPECT_EQ(agent.process().state(), QProcess::Running);
}

// An agent told to stop closes its listening socket, but reads a connection kept alive once
// more: a health check on that connection must not be told "ok" (a caller probing its workers
// before a run would keep one that is ending).
TEST(AgentProcess, AnEndingAgentIsNotHealthyOnAConnectionKeptAlive) {
    AgentProcess agent("gpu-node-01", R"({"profile":"h100"})");
    ASSERT_GT(agent.port(), 0);
    httplib::Client client("127.0.0.1", agent.port());
    client.set_keep_alive(true);
    // The first request opens the connection that keep-alive holds open after the agent is told to
    // stop.
    auto before = client.Get("/health");
    ASSERT_TRUE(before);
    ASSERT_EQ(before->status, 200);
    // The 300 ms pause gives the agent time to begin stopping before the kept-alive connection is
    // used again.
    agent.process().terminate();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto after = client.Get("/health");
    // A closed connection with no answer is also acceptable; only an answer that arrives must
    // report 503 with "stopping".
    if (after) {
        EXPECT_EQ(after->status, 503) << after->body;
        EXPECT_NE(after->body.find("\"stopping\""), std::string::npos) << after->body;
    }
    // The agent must finish within 10 s of being told to stop.
    EXPECT_TRUE(agent.process().waitForFinished(10000));
}

// Wraps data as the single data part of a message/send call. jsonrpc is pasted as raw JSON text,
// so passing "2" makes it a number and "{}" an object.
std::string rpcBody(const std::string &data, const std::string &jsonrpc = "\"2.0\"") {
    return "{\"jsonrpc\":" + jsonrpc + ",\"id\":7,\"method\":\"message/send\",\"params\":{\"message\":{\"parts\":[{\"kind\":\"data\",\"data\":" +
           data + "}]}}}";
}

// Builds a raw POST with a Content-Length computed from the body. Each extra header must end in
// CRLF. Connection: close makes the agent send exactly one answer per connection.
std::string post(const std::string &body, const std::string &extraHeaders = {}) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(AgentProcess, HostileRequestsAreAnsweredAndTheAgentKeepsServing) {
    AgentProcess agent("gpu-node-01", R"({"profile":"h100"})");
    ASSERT_GT(agent.port(), 0);
    // 70,000 opening brackets followed by as many closing ones, so the JSON is well formed but
    // very deep.
    const std::string deep = std::string(70000, '[') + std::string(70000, ']');
    std::string manyHeaders;
    // 1,000 headers of about 114 bytes each come to roughly 114 KB of header lines.
    for (int i = 0; i < 1000; ++i) manyHeaders += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'a') + "\r\n";
    std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Each chunk size 100000 is hexadecimal, 1,048,576 bytes; eight chunks make 8 MiB, and the
    // zero-size chunk ends the body.
    for (int i = 0; i < 8; ++i) chunked += "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    struct Case {
        const char *what;
        std::string bytes;
        int status;
        std::string expected;  // in the body
    };
    const std::vector<Case> cases = {
        {"params nested 70,000 deep", post("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"message/send\",\"params\":" + deep + "}"),
         200, "\"code\":-32600"},
        {"a test_id of 27,000 characters",
         post(rpcBody("{\"skill\":\"host-check\",\"test_id\":\"" + std::string(27000, 'a') + ".b\"}")), 200, "\"code\":-32602"},
        {"WORLD_SIZE 2^32+2", post(rpcBody(R"({"skill":"container-workload","test_id":"stress.gemm","WORLD_SIZE":4294967298,"RANK":0,"MASTER_ADDR":"h"})")),
         200, "\"code\":-32602"},
        {"RANK 2^64-1", post(rpcBody(R"({"skill":"container-workload","test_id":"stress.gemm","WORLD_SIZE":2,"RANK":18446744073709551615,"MASTER_ADDR":"h"})")),
         200, "\"code\":-32602"},
        {"jsonrpc as a number", post(rpcBody(R"({"skill":"inventory-collection"})", "2")), 200, "\"code\":-32600"},
        {"jsonrpc as an object", post(rpcBody(R"({"skill":"inventory-collection"})", "{}")), 200, "\"code\":-32600"},
        {"an 8 MiB chunked body", chunked, 413, "Payload Too Large"},
        {"a body without a length is no body",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n", 200,
         "\"code\":-32700"},
        {"two Content-Length headers that differ",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 40\r\n\r\n{}", 400, "Bad Request"},
        {"Content-Length beside Transfer-Encoding",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}", 400, "Bad Request"},
        {"a coding other than chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n{}", 501,
         "Not Implemented"},
        {"100 KB of header lines", "GET /health HTTP/1.1\r\nHost: x\r\n" + manyHeaders + "\r\n", 400, "Bad Request"},
    };
    for (const Case &c : cases) {
        // A new connection is used for each case, so one malformed request cannot affect how the
        // next is parsed.
        test::RawConnection connection(agent.port());
        ASSERT_TRUE(connection.connected());
        connection.send(c.bytes);
        const test::RawAnswer answer = connection.receiveOne(std::chrono::seconds(20));
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.all.substr(0, 300);
        EXPECT_NE(answer.body.find(c.expected), std::string::npos) << c.what << ": " << answer.body.substr(0, 300);
        // ASSERT stops the loop at the first case that kills the agent, so later cases are not
        // charged with that failure.
        ASSERT_EQ(agent.process().state(), QProcess::Running) << c.what;
    }
    httplib::Client client("127.0.0.1", agent.port());
    auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // A real call still works.
    auto inventory = client.Post("/", rpcBody(R"({"skill":"inventory-collection"})"), "application/json");
    ASSERT_TRUE(inventory);
    EXPECT_NE(inventory->body.find("\"result\""), std::string::npos) << inventory->body.substr(0, 300);
}

TEST(AgentProcess, SlowClientsLeaveHealthAnswered) {
    // 64 clients from one address that send their heads a byte now and then: the agent admits
    // its per-client share, refuses the rest at once, answers /health from another address
    // meanwhile, and drops the slow ones when their request deadline passes.
    AgentProcess agent("gpu-node-01", R"({"profile":"h100"})");
    ASSERT_GT(agent.port(), 0);
    std::vector<std::unique_ptr<test::RawConnection>> slow;
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::make_unique<test::RawConnection>(agent.port(), "127.0.0.2"));
        // Only the request line is sent, without the blank line that ends a head, so each request
        // stays incomplete.
        slow.back()->send("GET /health HTTP/1.1\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int refused = 0;
    for (auto &c : slow) {
        // Admitted connections have no answer yet; only connections refused at once already hold a
        // 503.
        const test::RawAnswer a = c->receive(std::chrono::milliseconds(20));
        if (a.status == 503) ++refused;
    }
    EXPECT_EQ(refused, 40);  // 24 admitted from one address
    const test::RawAnswer health = test::rawExchange(
        agent.port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", std::chrono::seconds(2), "127.0.0.1");
    EXPECT_EQ(health.status, 200) << health.all;
    // The admitted slow clients are dropped within the deadline (10 s) however they trickle.
    int dropped = 0;
    // Once a second, a header line is written to every connection, and sends that fail are
    // counted. The count restarts each second and the loop stops early once all 64 fail. Refused
    // connections are already closed, so all 64 must end up failing within 15 s.
    for (int second = 0; second < 15 && dropped < 64; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        dropped = 0;
        for (auto &c : slow)
            if (!c->send("X: 1\r\n")) ++dropped;
    }
    EXPECT_EQ(dropped, 64);
    EXPECT_EQ(agent.process().state(), QProcess::Running);
}

TEST(AgentProcess, BoundsConcurrentTestsAndKeepsAnsweringHealth) {
    // On the real machine with a stand-in container runtime whose workload takes 3 seconds:
    // more tests at once than the agent takes are refused with 503, the health probe is
    // answered meanwhile, and the accepted tests complete.
    fs::path bin = fs::temp_directory_path() / ("velto-agent-slow-docker-" + std::to_string(::getpid()));
    fs::create_directories(bin);
    {
        // The script named docker answers "image inspect" with a fixed digest. Any other command
        // sleeps 3 s and then prints a VELTO_RESULT line, so each workload holds the agent for at
        // least 3 s.
        std::ofstream s(bin / "docker");
        s << "#!/bin/sh\ncase \"$1 $2\" in 'image inspect') echo sha256:abc; exit 0;; esac\n"
             "sleep 3\necho 'VELTO_RESULT {\"metrics\":{\"tokens_per_second\":99999}}'\n";
    }
    // owner_all replaces the file's permissions, making the script executable for its owner.
    fs::permissions(bin / "docker", fs::perms::owner_all);
    // The first agent is started before the profile file exists, to show that startup fails
    // without it.
    AgentProcess agent("gpu-node-01", "",
                       {{"PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
                        {"VELTO_PROFILE_FILE", (bin / "profile.json").string()}});
    ASSERT_EQ(agent.port(), 0) << "the profile file does not exist yet: the agent must refuse to start";
    std::ofstream(bin / "profile.json") << R"({"base":"h100"})";
    // The same environment, now with the profile file present, must start normally.
    AgentProcess slow("gpu-node-01", "",
                      {{"PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
                       {"VELTO_PROFILE_FILE", (bin / "profile.json").string()}});
    ASSERT_GT(slow.port(), 0) << slow.banner();
    const std::string body =
        R"({"jsonrpc":"2.0","id":"c","method":"message/send","params":{"message":{"parts":[{"kind":"data","data":{"skill":"container-workload","test_id":"inference.llama31_8b.single_node"}}]}}})";
    std::vector<int> statuses(16, 0);
    std::vector<std::string> bodies(16);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and the threads vector is changed only on this thread,
    // before the joins.
    auto send = [&](int i) {
        threads.emplace_back([&, i] {
            httplib::Client c("127.0.0.1", slow.port());
            c.set_read_timeout(30, 0);
            if (auto r = c.Post("/", body, "application/json")) {
                statuses[i] = r->status;
                bodies[i] = r->body;
            } else {
                // On a transport error the status stays 0, so the request counts as neither
                // accepted nor refused, and its error text goes into the failure message.
                bodies[i] = httplib::to_string(r.error());
            }
        });
    };
    // Twelve tests occupy the agent; the four sent while they run are turned away.
    for (int i = 0; i < 12; ++i) send(i);
    // The one-second pause puts the first twelve requests in flight, each held for 3 s by the
    // script, before the last four arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (int i = 12; i < 16; ++i) send(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The probe runs while the accepted tests are still sleeping, with a 2 s limit, so a health
    // answer that waits for them would fail.
    httplib::Client probe("127.0.0.1", slow.port());
    probe.set_read_timeout(2, 0);
    auto health = probe.Get("/health");
    // All threads are joined before their results are read.
    for (auto &t : threads) t.join();
    fs::remove_all(bin);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    int accepted = 0, refused = 0;
    for (int i = 0; i < 16; ++i) {
        if (statuses[i] == 200) {
            ++accepted;
            EXPECT_NE(bodies[i].find("\"PASSED\""), std::string::npos) << bodies[i];
            // An accepted request must be one of the first twelve, sent before the agent was busy.
            EXPECT_LT(i, 12) << ::testing::PrintToString(statuses);
        }
        if (statuses[i] == 503) ++refused;
    }
    EXPECT_EQ(accepted, 12) << ::testing::PrintToString(statuses) << ::testing::PrintToString(bodies);
    EXPECT_EQ(refused, 4) << ::testing::PrintToString(statuses) << ::testing::PrintToString(bodies);
}

TEST(AgentExecutables, BothArchitecturesAreStaticAndTheArm64OneRuns) {
    for (const char *name : {"velto-agent-amd64", "velto-agent-arm64", "velto-agent"}) {
        ASSERT_TRUE(fs::exists(kAgentDir + "/" + name)) << name;
        EXPECT_TRUE(isStaticElf(kAgentDir + "/" + name)) << name;
    }
    // A matching file size is the only link checked between velto-agent and the amd64 build.
    EXPECT_EQ(fs::file_size(kAgentDir + "/velto-agent"), fs::file_size(kAgentDir + "/velto-agent-amd64"));
    QString qemu = QStandardPaths::findExecutable("qemu-aarch64-static");
    ASSERT_FALSE(qemu.isEmpty()) << "qemu-user-static is not installed (scripts/setup.sh)";
    QProcess p;
    // The arm64 build runs under user-mode emulation and must print its exact version line and
    // exit with 0.
    p.start(qemu, {QString::fromStdString(kAgentDir + "/velto-agent-arm64"), "--version"});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(p.readAllStandardOutput().toStdString(), "velto-agent 0.1.0 (arm64)\n");
    QProcess help;
    // The help text of the amd64 build must mention the A2A_PORT setting.
    help.start(QString::fromStdString(kAgentDir + "/velto-agent-amd64"), {"--help"});
    ASSERT_TRUE(help.waitForFinished(10000));
    EXPECT_NE(help.readAllStandardOutput().indexOf("A2A_PORT"), -1);
}
