/*
 * Tests the diagnostic executor against a loopback cloud and scripted worker agents: the cloud
 * serves a pending-request list and records every posted result. Each test builds the executor
 * from an A2A client, a cloud client aimed at the loopback server and a map from node id to agent
 * URL. It then either starts polling and spins the event loop until the expected POSTs arrive, or
 * calls execute directly through runTask. Checks use the path and exact JSON body of each POST,
 * the calls the agents received, and console lines caught from Qt's message handler.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "clients/a2a/a2a_client.h"
#include "clients/cloud/cloud_client.h"
#include "engine/diagnostic_executor.h"
#include "support/loopback_http.h"
#include "support/run_task.h"
#include "support/scripted_agents.h"

using namespace velto;
using velto::test::agentReply;
using velto::test::HttpRequest;
using velto::test::HttpResponse;
using velto::test::LoopbackHttpServer;
using velto::test::runTask;
using velto::test::ScriptedAgents;
using velto::test::spinUntil;

namespace {

// A cloud that lists `pending` on every poll and records submitted results.
struct DiagnosticsCloud {
    std::mutex mutex;
    // Served unchanged on every GET, so a request stays listed after its result is posted; tests
    // rely on this to see repeat polls of the same id.
    Json pending = Json::array();
    // Status for GET replies only; every other method gets 200 with an empty JSON object.
    int pollStatus = 200;
    // The handler runs on the server's thread, so it reads pending and pollStatus under the mutex,
    // and tests that change them take the same lock.
    LoopbackHttpServer server{[this](const HttpRequest &req) {
        std::lock_guard lock(mutex);
        HttpResponse r;
        if (req.method == "GET") {
            r.status = pollStatus;
            r.body = Json{{"requests", pending}}.dump();
        } else {
            r.body = "{}";
        }
        return r;
    }};
    void setPending(Json list) {
        std::lock_guard lock(mutex);
        pending = std::move(list);
    }
    // Filters everything the server has recorded by HTTP method; GETs are polls and POSTs are
    // submitted results.
    std::vector<HttpRequest> of(const std::string &method) const {
        std::vector<HttpRequest> out;
        for (auto &req : server.requests())
            if (req.method == method) out.push_back(req);
        return out;
    }
};

// Console lines written through Qt's message handler while an instance is alive.
struct ConsoleCapture {
    // A plain function pointer, because qInstallMessageHandler needs a captureless lambda that
    // cannot reach this instance; while it is set, only one capture can collect at a time.
    static inline std::vector<std::string> *lines = nullptr;
    std::vector<std::string> captured;
    QtMessageHandler previous;
    ConsoleCapture() {
        lines = &captured;
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            if (lines) lines->push_back(text.toStdString());
        });
    }
    // Restores the handler that was in place and clears the pointer, so messages logged after the
    // test reach no freed vector.
    ~ConsoleCapture() {
        qInstallMessageHandler(previous);
        lines = nullptr;
    }
    bool has(const std::string &line) const {
        return std::find(captured.begin(), captured.end(), line) != captured.end();
    }
};

}  // namespace

TEST(DiagnosticExecutor, RunsValidRequestsAndAnswersUnmappedNodesWithoutAnAgent) {
    ScriptedAgents agents(1, [](int, const Json &) {
        HttpResponse r;
        r.body = agentReply(Json{{"status", "PASSED"}, {"node_id", "agent-says"}, {"gpu_temp", 61}}, "text");
        return r;
    });
    DiagnosticsCloud cloud;
    // The first two entries have an empty or missing request_id; the test waits for just two POSTs
    // and checks only r-unmapped and r-ok.
    cloud.setPending(Json::parse(R"([{"request_id":"","node_id":"gpu-node-01"},{"node_id":"gpu-node-01"},
        {"request_id":"r-unmapped","node_id":"gpu-node-09"},{"request_id":"r-ok","node_id":"gpu-node-01"}])"));
    A2aClient a2a;
    CloudClient cloudClient(QString::fromStdString(cloud.server.url()));
    ConsoleCapture console;
    DiagnosticExecutor executor(a2a, cloudClient, {{"gpu-node-01", agents.urls()[0]}});
    executor.startPolling("S1");
    EXPECT_TRUE(executor.isPolling());
    // Polling runs on timers, so the event loop must spin; 20 seconds is only an upper bound.
    ASSERT_TRUE(spinUntil([&] { return cloud.of("POST").size() >= 2; }, std::chrono::seconds(20)));
    executor.stopPolling();
    const std::size_t polls = cloud.of("GET").size();

    std::map<std::string, std::string> results;  // path -> body
    for (const auto &req : cloud.of("POST")) results[req.path] = req.body;
    EXPECT_EQ(results["/api/v1/sessions/S1/diagnostics/r-unmapped/result"],
              R"({"result":{"node_id":"gpu-node-09","status":"error","error":"No worker URL mapped for node gpu-node-09"}})");
    // The agent's entries follow and replace the executor's own ("node_id" keeps its place).
    EXPECT_EQ(results["/api/v1/sessions/S1/diagnostics/r-ok/result"],
              R"({"result":{"node_id":"agent-says","status":"PASSED","gpu_temp":61}})");
    const auto calls = agents.calls();
    ASSERT_GE(calls.size(), 1u);
    // The request carried no kind, so this is what the executor sends the agent by default for a
    // mapped node.
    EXPECT_EQ(calls[0].values.dump(), R"({"skill":"host-check","test_id":"health.1.1","node_id":"gpu-node-01"})");
    EXPECT_TRUE(console.has("[diagnostic_executor] started polling for session S1"));
    EXPECT_TRUE(console.has("[diagnostic_executor] no worker URL for node gpu-node-09"));
    EXPECT_TRUE(console.has("[diagnostic_executor] completed r-ok for gpu-node-01"));
    EXPECT_TRUE(console.has("[diagnostic_executor] stopped polling"));
    EXPECT_EQ(cloud.of("GET")[0].path, "/api/v1/sessions/S1/diagnostics/pending");

    // Stopped: no further fetch.
    spinUntil([] { return false; }, std::chrono::milliseconds(4500));
    // After 4.5 seconds of spinning past stopPolling, the poll count is unchanged.
    EXPECT_EQ(cloud.of("GET").size(), polls);
    EXPECT_FALSE(executor.isPolling());
}

TEST(DiagnosticExecutor, RequestStillRunningIsNotStartedAgainAndSecondStartIsIgnored) {
    std::atomic<bool> release{false};
    struct Release {
        std::atomic<bool> &flag;
        ~Release() { flag = true; }  // never leave a server thread blocked
    };
    ScriptedAgents agents(1, [&](int, const Json &) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        HttpResponse r;
        r.body = agentReply(Json{{"ok", true}});
        return r;
    });
    // Declared after agents so its destructor runs first on the way out; the handler loop ends
    // even when an ASSERT returns early.
    Release releaseAtEnd{release};
    DiagnosticsCloud cloud;
    cloud.setPending(Json::parse(R"([{"request_id":"r1","node_id":"gpu-node-01"}])"));
    A2aClient a2a;
    CloudClient cloudClient(QString::fromStdString(cloud.server.url()));
    DiagnosticExecutor executor(a2a, cloudClient, {{"gpu-node-01", agents.urls()[0]}});
    executor.startPolling("S1");
    executor.startPolling("S2");  // already polling: changes nothing
    // Two polls after the execution started, while it is still running.
    ASSERT_TRUE(spinUntil([&] { return agents.calls().size() == 1; }, std::chrono::seconds(20)));
    // Counted once the agent is blocked; the two later polls still list r1, and the agent must not
    // be called a second time.
    const std::size_t pollsAtStart = cloud.of("GET").size();
    ASSERT_TRUE(spinUntil([&] { return cloud.of("GET").size() >= pollsAtStart + 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(agents.calls().size(), 1u);
    // r1 stays in the set until its result is posted.
    EXPECT_EQ(executor.inFlight(), std::set<std::string>{"r1"});
    release = true;
    ASSERT_TRUE(spinUntil([&] { return cloud.of("POST").size() == 1; }, std::chrono::seconds(20)));
    // Once finished, the id leaves the set and a request still listed runs again.
    ASSERT_TRUE(spinUntil([&] { return agents.calls().size() >= 2; }, std::chrono::seconds(20)));
    executor.stopPolling();
    // The ignored second start would have polled under S2; every poll path must name S1.
    for (const auto &req : cloud.of("GET")) EXPECT_EQ(req.path, "/api/v1/sessions/S1/diagnostics/pending");
}

TEST(DiagnosticExecutor, FailuresAreReportedAndPollErrorsLogged) {
    // Every agent call fails with HTTP 500.
    ScriptedAgents agents(1, [](int, const Json &) { return HttpResponse{500, "", "text/plain", -1}; });
    DiagnosticsCloud cloud;
    A2aClient a2a;
    CloudClient cloudClient(QString::fromStdString(cloud.server.url()));
    DiagnosticExecutor executor(a2a, cloudClient, {{"gpu-node-02", agents.urls()[0]}});

    // Called directly: the agent's failure becomes an error result.
    Json request = Json::parse(R"({"request_id":"r9","node_id":"gpu-node-02","kind":"nccl"})");
    ConsoleCapture console;
    // The task still completes successfully: the agent's failure is turned into an error result
    // posted to the cloud, not into a failed task.
    ASSERT_TRUE(runTask(executor.execute("S", request)).ok());
    auto posts = cloud.of("POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, "/api/v1/sessions/S/diagnostics/r9/result");
    EXPECT_EQ(posts[0].body,
              R"({"result":{"node_id":"gpu-node-02","status":"error","error":"A2aException: message/send failed: 500"}})");
    EXPECT_TRUE(console.has("[diagnostic_executor] error executing r9: A2aException: message/send failed: 500"));

    // A failing poll is logged and the next tick tries again.
    {
        // pollStatus is read on the server thread, so it is changed under the same mutex.
        std::lock_guard lock(cloud.mutex);
        cloud.pollStatus = 503;
    }
    executor.startPolling("S");
    // A second GET after a 503 shows that a failed poll does not stop the polling.
    ASSERT_TRUE(spinUntil([&] { return cloud.of("GET").size() >= 2; }, std::chrono::seconds(20)));
    executor.stopPolling();
    EXPECT_TRUE(console.has("[diagnostic_executor] poll error: CloudException: GET "
                            "/api/v1/sessions/S/diagnostics/pending failed: 503"));
}

// A request names the node id of its own round and the host it stood for then. After the list
// changed, the request runs on that host under its new id; a host that left is not examined in
// its stead.
TEST(DiagnosticExecutor, RunsARequestOnTheHostItWasMadeForAfterTheListChanged) {
    // Agent 0 serves gpu-node-01 and agent 1 serves gpu-node-02; the reply's agent field tells
    // which one ran the request.
    ScriptedAgents agents(2, [](int agent, const Json &) {
        HttpResponse r;
        r.body = agentReply(Json{{"status", "PASSED"}, {"agent", agent}}, "text");
        return r;
    });
    DiagnosticsCloud cloud;
    cloud.setPending(Json::parse(R"([{"request_id":"r-moved","node_id":"gpu-node-04","address":"node-4"},
        {"request_id":"r-gone","node_id":"gpu-node-03","address":"node-3"}])"));
    A2aClient a2a;
    CloudClient cloudClient(QString::fromStdString(cloud.server.url()));
    // Round 2's list: node-1 and node-4; node-4 is gpu-node-02 now, gpu-node-03 exists no more.
    DiagnosticExecutor executor(a2a, cloudClient, {{"gpu-node-01", agents.urls()[0]}, {"gpu-node-02", agents.urls()[1]}});
    // Maps the current ids to hosts; r-moved's address node-4 is found under gpu-node-02, and
    // node-3, named by r-gone, is absent.
    executor.setNodeAddresses({{"gpu-node-01", "node-1"}, {"gpu-node-02", "node-4"}});
    executor.startPolling("S1");
    ASSERT_TRUE(spinUntil([&] { return cloud.of("POST").size() >= 2; }, std::chrono::seconds(20)));
    executor.stopPolling();
    std::map<std::string, std::string> results;
    for (const auto &req : cloud.of("POST")) results[req.path] = req.body;
    EXPECT_EQ(results["/api/v1/sessions/S1/diagnostics/r-moved/result"],
              R"({"result":{"node_id":"gpu-node-02","status":"PASSED","agent":1}})");
    EXPECT_EQ(results["/api/v1/sessions/S1/diagnostics/r-gone/result"],
              R"({"result":{"node_id":"gpu-node-03","status":"error","error":"Host node-3 (gpu-node-03 when requested) is not in the current node list"}})");
    // Every agent call carries gpu-node-02, so r-moved ran under its new id and r-gone reached no
    // agent.
    for (const auto &call : agents.calls()) EXPECT_EQ(call.values["node_id"], "gpu-node-02");
}
