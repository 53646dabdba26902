/*
 * Checks the validation coordinator end to end against scripted loopback agents and a recording
 * cloud server, and checks its static helpers on their own. Each run test builds ScriptedAgents,
 * whose handler maps a worker index and the call's values to an HTTP reply. It hands their URLs to
 * a ValidationCoordinator along with an Env's A2A and cloud clients, and drains execute()'s event
 * stream into a RunLog through runAll. Assertions then read the events, the calls the agents
 * recorded and the requests the cloud recorded. PassingRun runs once per suite and its tests share
 * the result; the isolation tests add a rendezvous that the agents' multi-node tests must
 * complete.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <condition_variable>
#include <thread>

#include "clients/a2a/a2a_client.h"
#include "clients/cloud/cloud_client.h"
#include "engine/coordinator.h"
#include "model/settings.h"
#include "support/loopback_http.h"
#include "support/run_task.h"
#include "support/scripted_agents.h"

using namespace velto;
using velto::test::agentReply;
using velto::test::AgentCall;
using velto::test::HttpRequest;
using velto::test::HttpResponse;
using velto::test::LoopbackHttpServer;
using velto::test::runTask;
using velto::test::ScriptedAgents;

namespace {

// Lists the object's keys in iteration order; the expectations name keys out of alphabetical
// order, so comparing with them checks the order in which the coordinator built each object.
std::vector<std::string> keysOf(const Json &object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Wraps data as a scripted agent's reply body with a text part of "out" by default, which surfaces
// as raw_output in results; passing nullopt gives a reply without that text part.
HttpResponse reply(const Json &data, std::optional<std::string> text = std::string("out")) {
    HttpResponse r;
    r.body = agentReply(data, text);
    return r;
}

// A cloud service that records every request and answers 200 {} (or `status` when set).
struct RecordingCloud {
    // The status every request gets; the handler reads it per request, so a test can change it
    // after the server is up.
    int status = 200;
    // The handler captures this, so a RecordingCloud must stay where it was built; Env holds one
    // as a member, and tests keep Env in place or behind a unique_ptr.
    LoopbackHttpServer server{[this](const HttpRequest &) {
        HttpResponse r;
        r.status = status;
        r.body = "{}";
        return r;
    }};
};

// Runs a coordinator to the end; the events that arrived and the error that ended it, if any.
struct RunLog {
    std::vector<ValidationEvent> events;
    std::optional<std::string> error;

    // Filters the events by type, given as the type's text name and turned into an EventType
    // through eventTypeOf.
    std::vector<ValidationEvent> ofType(const std::string &type) const {
        std::vector<ValidationEvent> out;
        for (const auto &e : events)
            if (e.type == eventTypeOf(type)) out.push_back(e);
        return out;
    }
    // Messages of the bisection events of a step.
    std::vector<std::string> bisection(const std::string &step) const {
        std::vector<std::string> out;
        // Keeps event order, so tests can compare a step's whole sequence of bisection messages.
        for (const auto &e : events)
            if (e.type == EventType::bisection && e.step == step) out.push_back(e.message);
        return out;
    }
};

// Iterates execute()'s asynchronous stream, awaiting begin() and each increment, and stores every
// event; an exception thrown by the stream ends the coroutine and becomes the task's error.
QCoro::Task<void> drain(ValidationCoordinator *coordinator, std::vector<ValidationEvent> *out) {
    auto events = coordinator->execute();
    auto it = co_await events.begin();
    while (it != events.end()) {
        out->push_back(*it);
        co_await ++it;
    }
}

// Drives drain for up to 240 seconds; the events received before any error stay in the log, and
// error holds what ended the stream early, or nothing.
RunLog runAll(ValidationCoordinator &coordinator) {
    RunLog run;
    run.error = runTask(drain(&coordinator, &run.events), std::chrono::seconds(240)).error;
    return run;
}

struct Env {
    A2aClient a2a;
    RecordingCloud cloud;
    // Members are built in declaration order, so cloud's server is running and has a URL before
    // this initializer reads it; declaring cloudClient first would read an unbuilt server.
    CloudClient cloudClient{QString::fromStdString(cloud.server.url())};
};

// An agent's failed result carrying message as its error_message, the first place extractIssues
// looks for error text.
Json failedData(const std::string &message) { return Json{{"status", "FAILED"}, {"error_message", message}}; }

}  // namespace

// nodeId pads the number to two digits and keeps longer ones whole. Each worker plans 45 checks,
// so three workers plan 135. progressForChecks divides completed checks by the total, gives 0 for
// a zero total and caps at 1: 1 of 4 is 0.25, 9 of 4 is 1.0.
TEST(CoordinatorHelpers, NodeIdsProgressAndPlannedChecks) {
    EXPECT_EQ(ValidationCoordinator::nodeId(1), "gpu-node-01");
    EXPECT_EQ(ValidationCoordinator::nodeId(9), "gpu-node-09");
    EXPECT_EQ(ValidationCoordinator::nodeId(10), "gpu-node-10");
    EXPECT_EQ(ValidationCoordinator::nodeId(100), "gpu-node-100");
    EXPECT_EQ(ValidationCoordinator::totalChecksPlanned(1), 45);
    EXPECT_EQ(ValidationCoordinator::totalChecksPlanned(3), 135);
    EXPECT_EQ(ValidationCoordinator::progressForChecks(5, 0), 0.0);
    EXPECT_EQ(ValidationCoordinator::progressForChecks(1, 4), 0.25);
    EXPECT_EQ(ValidationCoordinator::progressForChecks(9, 4), 1.0);
}

// The cases show the order resolveMasterAddr tries: the first cluster IP that is not loopback,
// trimmed; else the first URL host that is not loopback; else the first cluster IP exactly as
// stored; else the first URL's host; else empty. Empty entries and localhost in any letter case
// are passed over in the first two tries.
TEST(CoordinatorHelpers, RendezvousAddress) {
    A2aClient a2a;
    CloudClient cloud(QStringLiteral("http://127.0.0.1:9"));
    const std::vector<std::string> loopUrls = {"http://localhost:4001/", "http://127.0.0.1:4002/"};
    struct Case {
        std::vector<std::string> clusterIps;
        std::vector<std::string> urls;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"127.0.0.1", "  10.0.0.7 \t"}, loopUrls, "10.0.0.7"},
        {{" 127.0.0.1", "localhost"}, loopUrls, " 127.0.0.1"},  // all loopback: first as stored
        {{"", "LOCALHOST", "::1"}, {"http://localhost:1/", "http://node-b:9200/"}, "node-b"},
        {{}, loopUrls, "localhost"},
        {{}, {"http://[::1]:5/", "http://10.1.1.1:9200/"}, "10.1.1.1"},
        {{}, {}, ""},
    };
    for (const auto &c : cases) {
        // The coordinator is built only to ask resolveMasterAddr, with no agent URLs of its own;
        // the URLs are handed to the call instead.
        ValidationCoordinator coordinator(a2a, cloud, 1, "S", c.clusterIps, {});
        EXPECT_EQ(coordinator.resolveMasterAddr(c.urls), c.expected);
    }
    EXPECT_EQ(ValidationCoordinator::extractHost("http://10.2.3.4:9200/"), "10.2.3.4");
    EXPECT_EQ(ValidationCoordinator::extractHost("not a url"), "");
    EXPECT_TRUE(ValidationCoordinator::isLoopbackHost(" LocalHost "));
    EXPECT_TRUE(ValidationCoordinator::isLoopbackHost("::1"));
    EXPECT_FALSE(ValidationCoordinator::isLoopbackHost("127.0.0.2"));
}

// With no metrics every figure is 0.0. In the second list a null tflops value is skipped, leaving
// 7 rather than 3.5, and both bus bandwidth keys count, so 10 and 20.5 give 15.25; the tokens
// figures shown come to a throughput of 200.
TEST(RunResults, AveragesIssuesAndLogs) {
    auto result = [](const std::string &test, const std::string &node, Json data) {
        return Json{{"test_id", test}, {"node", node}, {"data", std::move(data)}};
    };
    EXPECT_EQ(ValidationCoordinator::aggregateMetrics({result("a", "n", Json::object())}).dump(),
              R"({"throughput":0.0,"tflops":0.0,"networkBandwidth":0.0})");
    const std::vector<Json> metrics = {
        result("a", "n", {{"metrics", {{"throughput_tokens_per_sec", 100}, {"tokens_per_second", 200}}}}),
        result("b", "n", {{"metrics", {{"tokens_per_second", 300}, {"tflops_avg", nullptr}}}}),
        result("c", "n", {{"metrics", {{"bus_bandwidth_gbps", 10}, {"bus_bandwidth_gbps_avg", 20.5}, {"tflops_avg", 7}}}}),
    };
    EXPECT_EQ(ValidationCoordinator::aggregateMetrics(metrics).dump(),
              R"({"throughput":200.0,"tflops":7.0,"networkBandwidth":15.25})");

    // Only FAILED and ERROR results become issues, in input order; WARN results and results
    // without a status do not. The error text is error_message when non-empty, else the error
    // field or the metrics' detail, whichever the result has, else a sentence naming test, node
    // and status. A result with no test or node gets nulls and "Unknown test" and "unknown node".
    const std::vector<Json> results = {
        result("t1", "gpu-node-01", {{"status", "FAILED"}, {"error_message", "boom"}, {"error", "x"}}),
        result("t2", "gpu-node-02", {{"status", "ERROR"}, {"error", "err"}}),
        result("t3", "gpu-node-01", {{"status", "WARN"}, {"error", "ignored"}}),
        result("t4", "gpu-node-01", Json::object()),
        result("t5", "gpu-node-02", {{"status", "FAILED"}, {"error_message", ""}, {"metrics", {{"detail", "ECC"}}}}),
        result("t6", "gpu-node-03", {{"status", "FAILED"}, {"error_message", ""}}),
        Json{{"data", {{"status", "ERROR"}}}},
        result("t7", "gpu-node-01", {{"status", "FAILED"}, {"error", "A2aException: message/send failed: 503"}, {"exit_code", 1}}),
    };
    EXPECT_EQ(ValidationCoordinator::extractIssues(results).dump(),
              R"([{"node":"gpu-node-01","test_id":"t1","error":"boom"},)"
              R"({"node":"gpu-node-02","test_id":"t2","error":"err"},)"
              R"({"node":"gpu-node-02","test_id":"t5","error":"ECC"},)"
              R"J({"node":"gpu-node-03","test_id":"t6","error":"t6 failed on gpu-node-03 (status: FAILED)"},)J"
              R"J({"node":null,"test_id":null,"error":"Unknown test failed on unknown node (status: ERROR)"},)J"
              R"({"node":"gpu-node-01","test_id":"t7","error":"A2aException: message/send failed: 503"}])");

    // Makes one log row per result, tagged with the step. raw_output comes from stdout ahead of
    // the result's own raw_output, a missing status becomes PASSED, error becomes error_message,
    // metrics default to an empty object and absent fields to null.
    const std::vector<Json> logged = {
        result("t1", "gpu-node-01",
               {{"stdout", "text part"}, {"exit_code", 0}, {"raw_output", "agent raw"}, {"status", "PASSED"},
                {"metrics", {{"tflops_avg", 1}}}, {"duration_seconds", 2.5}}),
        result("t2", "gpu-node-02", {{"status", "FAILED"}, {"error", "e"}, {"exit_code", 1}}),
        result("t3", "gpu-node-03", Json::object()),
    };
    EXPECT_EQ(ValidationCoordinator::toLogs("R2", logged).dump(),
              R"([{"step":"R2","node_id":"gpu-node-01","test_id":"t1","status":"PASSED","raw_output":"text part",)"
              R"("metrics":{"tflops_avg":1},"error_message":null,"duration_seconds":2.5},)"
              R"({"step":"R2","node_id":"gpu-node-02","test_id":"t2","status":"FAILED","raw_output":null,)"
              R"("metrics":{},"error_message":"e","duration_seconds":null},)"
              R"({"step":"R2","node_id":"gpu-node-03","test_id":"t3","status":"PASSED","raw_output":null,)"
              R"("metrics":{},"error_message":null,"duration_seconds":null}])");
}

// One passing run of three workers, shared by the tests below (each checks one behaviour of
// it). On the first test the first worker answers last and the third first.
class PassingRun : public ::testing::Test {
protected:
    // Holds everything the suite's single run leaves behind: answer counts per test and the tests
    // sent too early, used by the ordering test, plus the agents, the clients, the event log and
    // the cloud's requests. It lives on the heap for the whole suite, so each TEST_F reads the
    // same run.
    struct Shared {
        std::map<std::string, int> answered;
        std::string previousTest;
        std::vector<std::string> overlaps;
        std::unique_ptr<ScriptedAgents> agents;
        std::unique_ptr<Env> env;
        RunLog run;
        std::vector<HttpRequest> requests;
    };
    static inline Shared *shared = nullptr;

    static void SetUpTestSuite() {
        shared = new Shared;
        Shared &s = *shared;
        // Worker 1 (gpu-node-02) answers the inventory without a data part, which shows up as an
        // empty inventory entry. On health.1.1, worker w sleeps 250 × (2 − w) ms, that is 500, 250
        // and 0, so answers arrive third worker first. tflops_avg is 10, 20 and 30 by worker,
        // stress.gemm is SKIPPED on the third worker, and health.1.2 has no status.
        s.agents = std::make_unique<ScriptedAgents>(3, [](int worker, const Json &values) {
            if (values["skill"] == "inventory-collection") {
                if (worker == 1) return HttpResponse{200, agentReply(std::nullopt), "application/json", -1};  // no part
                return reply({{"gpus", 8}, {"node", values["node_id"]}}, std::nullopt);
            }
            if (values["test_id"] == "health.1.1")
                std::this_thread::sleep_for(std::chrono::milliseconds(250 * (2 - worker)));
            Json data = {{"status", worker == 2 && values["test_id"] == "stress.gemm" ? "SKIPPED" : "PASSED"},
                         {"metrics", {{"tflops_avg", 10.0 * (worker + 1)}, {"tokens_per_second", 100}}}};
            if (values["test_id"] == "health.1.2") data.erase("status");  // no status: passes
            return reply(data);
        });
        // Runs as each test call arrives: when a new test id first appears, the previous test must
        // already have all three answers, or the new test is recorded as an overlap.
        s.agents->onCall = [&s](const AgentCall &call) {
            if (call.skill == "inventory-collection") return;
            const std::string test = call.values["test_id"];
            if (test != s.previousTest) {
                if (!s.previousTest.empty() && s.answered[s.previousTest] != 3) s.overlaps.push_back(test);
                s.previousTest = test;
            }
        };
        // Counts answers per test id, skipping the inventory.
        s.agents->onAnswer = [&s](const AgentCall &call) {
            if (call.skill != "inventory-collection") ++s.answered[call.values["test_id"].get<std::string>()];
        };
        s.env = std::make_unique<Env>();
        // Round 4, session sess-1; the first cluster IP is loopback and the second is padded, so
        // MASTER_ADDR resolves to the trimmed 10.1.2.3.
        ValidationCoordinator coordinator(s.env->a2a, s.env->cloudClient, 4, "sess-1",
                                          {"127.0.0.1", " 10.1.2.3 ", "10.1.2.4"}, s.agents->urls());
        s.run = runAll(coordinator);
        s.requests = s.env->cloud.server.requests();
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }
    // Every test of the suite stops at once if the shared run ended in an error.
    void SetUp() override { ASSERT_FALSE(shared->run.error) << *shared->run.error; }

    const RunLog &run() const { return shared->run; }
};

TEST_F(PassingRun, SendsATestOnlyOnceThePreviousOneIsAnsweredByEveryWorker) {
    EXPECT_TRUE(shared->overlaps.empty())
        << "test sent before the previous one was fully answered: " << shared->overlaps.front();
}

TEST_F(PassingRun, OpensWithTheInventoryAndTheFirstStep) {
    // Event sequence: inventory start/result, then per step start, results, result; completion.
    ASSERT_EQ(run().events.size(), 2u + 5 * 2 + 135 + 1);
    EXPECT_EQ(run().events[0].message, "Collecting Hardware Inventory");
    EXPECT_EQ(run().events[0].data.dump(), R"({"progress":0.0})");
    EXPECT_EQ(run().events[1].message, "Hardware Inventory Collected");
    EXPECT_EQ(run().events[1].status, std::optional<std::string>("pass"));
    // 78 is 26 health checks × 3 workers; total_checks covers the whole run.
    EXPECT_EQ(run().events[2].message, "Cluster Health Check (78 checks)");
    EXPECT_EQ(run().events[2].data.dump(),
              R"({"progress":0.0,"completed_checks":0,"total_checks":135,"step_planned_checks":78})");
}

TEST_F(PassingRun, RunsTheFiveStepsInOrderEachTestOnceOnItsStepsSkill) {
    // The first worker's calls in arrival order: every test of the catalogue once, step by step.
    std::vector<std::string> tests;
    std::vector<std::string> skills;
    for (const AgentCall &call : shared->agents->calls()) {
        if (call.worker != 0 || call.skill == "inventory-collection") continue;
        tests.push_back(call.values["test_id"].get<std::string>());
        skills.push_back(call.skill);
    }
    ASSERT_EQ(tests.size(), 45u);
    EXPECT_EQ(std::set<std::string>(tests.begin(), tests.end()).size(), 45u) << "a test was sent twice";
    // 26 health checks on the host-check skill, then 5 inference, 4 training, 7 stress and 3
    // burn-in tests on the workload skill.
    EXPECT_EQ(tests[0], "health.1.1");
    EXPECT_EQ(tests[2], "health.1.3");
    EXPECT_EQ(tests[25], "health.1.26");
    EXPECT_EQ(tests[26 + 2], "inference.llama2_70b.multi_node");
    EXPECT_EQ(tests[26 + 5 + 4 + 6], "stress.ecc_delta");
    EXPECT_EQ(tests[44], "burn_in.gpudirect_rdma");
    for (std::size_t i = 0; i < skills.size(); ++i)
        EXPECT_EQ(skills[i], i < 26 ? "host-check" : "container-workload") << tests[i];
    // Each step opens with its name and the checks it plans on the three workers.
    std::vector<std::string> starts;
    for (const auto &e : run().ofType("step_start")) starts.push_back(e.message);
    // Planned checks per step are its test count × 3: 26, 5, 4, 7 and 3 tests give 78, 15, 12, 21
    // and 9.
    EXPECT_EQ(starts, (std::vector<std::string>{"Collecting Hardware Inventory", "Cluster Health Check (78 checks)",
                                                "Full Cluster Inference (15 checks)",
                                                "Full Cluster Training (12 checks)", "Single IP Stress (21 checks)",
                                                "Network Stress (Burn-in) (9 checks)"}));
}

TEST_F(PassingRun, ReportsTestResultsInAnswerOrderWithRunWideMetrics) {
    ASSERT_GT(run().events.size(), 5u);
    // Answer order on the first test: the third worker first.
    EXPECT_EQ(run().events[3].message, "health.1.1 on gpu-node-03 PASSED");
    EXPECT_EQ(run().events[4].data["node"], "gpu-node-02");
    EXPECT_EQ(run().events[5].data["node"], "gpu-node-01");
    // The first result's running figures cover only itself, so tflops is the third worker's 30.0
    // and completed_checks is 1; raw_output is the reply's default text part.
    const ValidationEvent &first = run().events[3];
    EXPECT_EQ(first.type, EventType::testResult);
    EXPECT_EQ(first.testId, std::optional<std::string>("health.1.1"));
    // The result data starts with progress and the run-wide averages, then the agent's node, test,
    // status and metrics, then raw_output and the check counts.
    EXPECT_EQ(keysOf(first.data), (std::vector<std::string>{"progress", "throughput", "tflops", "networkBandwidth",
                                                            "node", "test_id", "status", "metrics", "raw_output",
                                                            "completed_checks", "total_checks"}));
    EXPECT_EQ(first.data["tflops"], 30.0);
    EXPECT_EQ(first.data["raw_output"], "out");
    EXPECT_EQ(first.data["completed_checks"], 1);
}

// health.1.2's replies carry no status, yet each of the three results reports PASSED.
TEST_F(PassingRun, ResultWithoutStatusCountsAsPassed) {
    int seen = 0;
    for (const auto &e : run().ofType("test_result"))
        if (e.testId == "health.1.2") {
            ++seen;
            EXPECT_EQ(e.data["status"], "PASSED");
        }
    EXPECT_EQ(seen, 3);
}

TEST_F(PassingRun, ClosesEveryStepWithItsResult) {
    // Six step results: the inventory's and one for each of the five steps.
    const auto stepResults = run().ofType("step_result");
    ASSERT_EQ(stepResults.size(), 6u);
    EXPECT_EQ(stepResults[1].message, "Cluster Health Check PASSED");
    EXPECT_EQ(keysOf(stepResults[1].data),
              (std::vector<std::string>{"progress", "throughput", "tflops", "networkBandwidth", "completed_checks",
                                        "total_checks", "step_completed_checks", "step_planned_checks"}));
    EXPECT_EQ(stepResults[5].message, "Network Stress (Burn-in) PASSED");
}

TEST_F(PassingRun, EndsWithAPassedCompletionCarryingTheInventory) {
    ASSERT_FALSE(run().events.empty());
    // The completion has no step and averages over the whole run, so tflops of 10, 20 and 30 gives
    // 20. It carries the inventory keyed by node id, with gpu-node-02's entry empty because its
    // reply had no data part.
    const ValidationEvent &done = run().events.back();
    EXPECT_EQ(done.type, EventType::validationComplete);
    EXPECT_FALSE(done.step.has_value());
    EXPECT_EQ(done.status, std::optional<std::string>("pass"));
    EXPECT_EQ(done.message, "All validation steps passed (135/135 checks).");
    EXPECT_EQ(keysOf(done.data), (std::vector<std::string>{"progress", "throughput", "tflops", "networkBandwidth",
                                                           "completed_checks", "total_checks", "inventory"}));
    EXPECT_EQ(done.data["progress"], 1.0);
    EXPECT_EQ(done.data["tflops"], 20.0);
    EXPECT_EQ(done.data["throughput"], 100.0);
    EXPECT_EQ(done.data["inventory"].dump(),
              R"({"gpu-node-01":{"gpus":8,"node":"gpu-node-01"},"gpu-node-02":{},"gpu-node-03":{"gpus":8,"node":"gpu-node-03"}})");
}

TEST_F(PassingRun, SendsRendezvousValuesToRendezvousTestsOnly) {
    // Tests for which takesRendezvous holds get the resolved MASTER_ADDR, WORLD_SIZE equal to the
    // worker count and RANK equal to the worker index; other tests get only skill, test and node
    // id. Every call's node_id is nodeId of the worker index plus one.
    for (const auto &call : shared->agents->callsOf("container-workload")) {
        const std::string test = call.values["test_id"];
        if (takesRendezvous(test)) {
            EXPECT_EQ(keysOf(call.values), (std::vector<std::string>{"skill", "test_id", "node_id", "MASTER_ADDR",
                                                                     "WORLD_SIZE", "RANK"}));
            EXPECT_EQ(call.values["MASTER_ADDR"], "10.1.2.3");
            EXPECT_EQ(call.values["WORLD_SIZE"], 3);
            EXPECT_EQ(call.values["RANK"], call.worker);
        } else {
            EXPECT_EQ(keysOf(call.values), (std::vector<std::string>{"skill", "test_id", "node_id"}));
        }
        EXPECT_EQ(call.values["node_id"], ValidationCoordinator::nodeId(call.worker + 1));
    }
    // 78 host-check calls: 26 health tests on each of three workers.
    EXPECT_EQ(shared->agents->callsOf("host-check").size(), 78u);
}

TEST_F(PassingRun, SendsTheInventoryThenEachStepsResultsAndLogsToTheCloud) {
    // 11 requests: the inventory, then for each of the five steps a submit followed by its logs.
    const auto &requests = shared->requests;
    ASSERT_EQ(requests.size(), 1u + 5 * 2);
    ASSERT_FALSE(run().events.empty());
    EXPECT_EQ(requests[0].path, "/api/v1/sessions/sess-1/inventory");
    EXPECT_EQ(Json::parse(requests[0].body)["inventory"], run().events.back().data["inventory"]);
    const char *steps[] = {"R1", "R2", "R3", "R4", "R5"};
    for (int s = 0; s < 5; ++s) {
        SCOPED_TRACE(steps[s]);
        const auto &submit = requests[1 + 2 * s];
        const auto &logs = requests[2 + 2 * s];
        EXPECT_EQ(submit.path, std::string("/api/v1/sessions/sess-1/steps/") + steps[s] + "/submit");
        EXPECT_EQ(logs.path, "/api/v1/sessions/sess-1/logs");
        const Json body = Json::parse(submit.body);
        // round is the 4 given to the coordinator; results hold each test of the step from each of
        // the three workers, and the agent's text part is stored first, as stdout.
        EXPECT_EQ(keysOf(body), (std::vector<std::string>{"step", "round", "results"}));
        EXPECT_EQ(body["step"], steps[s]);
        EXPECT_EQ(body["round"], 4);
        EXPECT_EQ(body["results"].size(), 3 * reverseSteps()[s].tests.size());
        EXPECT_EQ(keysOf(body["results"][0]), (std::vector<std::string>{"test_id", "node", "data"}));
        EXPECT_EQ(keysOf(body["results"][0]["data"]).front(), "stdout");
        const Json logBody = Json::parse(logs.body);
        ASSERT_EQ(logBody["logs"].size(), body["results"].size());
        EXPECT_EQ(keysOf(logBody["logs"][0]),
                  (std::vector<std::string>{"step", "node_id", "test_id", "status", "raw_output", "metrics",
                                            "error_message", "duration_seconds"}));
        EXPECT_EQ(logBody["logs"][0]["step"], steps[s]);
    }
}

// Four workers, with stress.gemm failing a different way on each, and the fourth worker's
// inventory call answering HTTP 500. The cloud answers 500 to everything, and the run must still
// finish without error.
TEST(CoordinatorRun, WorkerFailuresBecomeFailedResultsAndCloudFailuresAreIgnored) {
    ScriptedAgents agents(4, [](int worker, const Json &values) {
        if (values["skill"] == "inventory-collection") {
            if (worker == 3) return HttpResponse{500, "", "text/plain", -1};
            return reply({{"gpus", 8}});
        }
        if (values["test_id"] != "stress.gemm") return reply({{"status", "PASSED"}});
        switch (worker) {
        // HTTP 500 becomes an A2aException naming the status.
        case 0: return HttpResponse{500, "boom", "text/plain", -1};
        // A JSON-RPC error reply becomes an A2aException carrying the error's message.
        case 1: return HttpResponse{200, R"({"jsonrpc":"2.0","id":"1","error":{"code":-1,"message":"GPU fell off the bus"}})",
                                    "application/json", -1};
        // This reply ends as a NetworkError, as checked below.
        case 2: return HttpResponse{200, agentReply(Json{{"status", "PASSED"}, {"pad", std::string(4096, 'x')}}),
                                    "application/json", 10};
        // A WARN status with an error fails the result but keeps status and error as sent.
        default: return reply({{"status", "WARN"}, {"error", "throttled"}});
        }
    });
    Env env;
    env.cloud.status = 500;  // every cloud call fails; the run must not care
    ValidationCoordinator coordinator(env.a2a, env.cloudClient, 1, "S", {}, agents.urls());
    const RunLog run = runAll(coordinator);
    ASSERT_FALSE(run.error) << *run.error;

    std::map<std::string, ValidationEvent> gemm;
    for (const auto &e : run.ofType("test_result"))
        if (e.testId == "stress.gemm") gemm[e.data["node"]] = e;
    ASSERT_EQ(gemm.size(), 4u);
    EXPECT_EQ(gemm["gpu-node-01"].data["error"], "A2aException: message/send failed: 500");
    EXPECT_EQ(gemm["gpu-node-01"].data["status"], "FAILED");
    EXPECT_EQ(gemm["gpu-node-01"].message, "stress.gemm on gpu-node-01 FAILED");
    EXPECT_EQ(gemm["gpu-node-02"].data["error"], "A2aException: GPU fell off the bus");
    EXPECT_EQ(gemm["gpu-node-03"].data["error"].get<std::string>().rfind("NetworkError: ", 0), 0u);
    // WARN maps to event status fail, while data.status stays WARN.
    EXPECT_EQ(gemm["gpu-node-04"].status, std::optional<std::string>("fail"));
    EXPECT_EQ(gemm["gpu-node-04"].data["status"], "WARN");
    EXPECT_EQ(gemm["gpu-node-04"].data["error"], "throttled");

    const auto stepResults = run.ofType("step_result");
    EXPECT_EQ(stepResults[4].message, "Single IP Stress FAILED");
    EXPECT_EQ(stepResults[5].message, "Network Stress (Burn-in) PASSED");  // the run went on
    EXPECT_TRUE(run.ofType("bisection").empty());
    const ValidationEvent &done = run.events.back();
    // 180 checks: 45 tests × 4 workers, with every failure still counted.
    EXPECT_EQ(done.message, "Validation completed with failures (180/180 checks).");
    EXPECT_EQ(done.status, std::optional<std::string>("fail"));
    // The unknown status fails the step but raises no issue.
    ASSERT_EQ(done.data["issues"].size(), 3u);
    EXPECT_EQ(keysOf(done.data).back(), "inventory");
    // A worker whose inventory call failed gets an error entry in place of its inventory.
    EXPECT_EQ(done.data["inventory"]["gpu-node-04"].dump(), R"({"error":"collection failed"})");
    // All 11 requests were still made and recorded, although each got 500.
    EXPECT_EQ(env.cloud.server.requestCount(), 11u);
}

// Worker 1 fails health.1.5 in R1, a gating step, so the run stops after R1. No container-workload
// call is made, the completion counts 26 × 2 = 52 of 45 × 2 = 90 planned checks, and the cloud
// sees only the inventory and R1's submit and logs.
TEST(CoordinatorRun, FailedGatingStepStopsTheRunAfterR1) {
    ScriptedAgents agents(2, [](int worker, const Json &values) {
        if (worker == 1 && values["test_id"] == "health.1.5") return reply(failedData("disk full"));
        return reply({{"status", "PASSED"}});
    });
    Env env;
    ValidationCoordinator coordinator(env.a2a, env.cloudClient, 1, "S", {}, agents.urls());
    const RunLog run = runAll(coordinator);
    ASSERT_FALSE(run.error) << *run.error;
    EXPECT_EQ(run.ofType("step_start").size(), 2u);  // inventory and R1 only
    EXPECT_TRUE(agents.callsOf("container-workload").empty());
    const ValidationEvent &done = run.events.back();
    EXPECT_EQ(done.message, "R1 is gating \u2014 validation stopped (52/90 checks).");
    EXPECT_EQ(keysOf(done.data), (std::vector<std::string>{"progress", "throughput", "tflops", "networkBandwidth",
                                                           "completed_checks", "total_checks", "issues", "inventory"}));
    EXPECT_EQ(done.data["completed_checks"], 52);
    EXPECT_EQ(done.data["total_checks"], 90);
    EXPECT_EQ(done.data["issues"].dump(), R"([{"node":"gpu-node-02","test_id":"health.1.5","error":"disk full"}])");
    const auto requests = env.cloud.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].path, "/api/v1/sessions/S/steps/R1/submit");
    EXPECT_EQ(requests[2].path, "/api/v1/sessions/S/logs");
}

// With no agent URLs the run emits a single completion holding zeroed figures and one controller
// issue, and sends nothing to the cloud, not even the inventory.
TEST(CoordinatorRun, NoWorkersGiveOneEventAndNoRequest) {
    Env env;
    ValidationCoordinator coordinator(env.a2a, env.cloudClient, 1, "S", {"10.0.0.1"}, {});
    const RunLog run = runAll(coordinator);
    ASSERT_FALSE(run.error);
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.events[0].type, EventType::validationComplete);
    EXPECT_EQ(run.events[0].message, "Validation stopped: no active workers discovered. Start agents and retry.");
    EXPECT_EQ(run.events[0].data.dump(),
              R"({"progress":0.0,"throughput":0.0,"tflops":0.0,"networkBandwidth":0.0,"completed_checks":0,)"
              R"("total_checks":0,"issues":[{"node":"controller","test_id":"validation.preflight.workers",)"
              R"("error":"No worker URLs configured; no checks were executed."}]})");
    EXPECT_EQ(env.cloud.server.requestCount(), 0u);
}

// A metric that is a string makes the stream throw a TypeError on health.1.3, the third test: the
// two earlier results were emitted, the failing one was not, and no completion follows.
TEST(CoordinatorRun, MetricThatIsNotANumberEndsTheStreamWithAnError) {
    ScriptedAgents agents(1, [](int, const Json &values) {
        if (values["test_id"] == "health.1.3") return reply({{"metrics", {{"tflops_avg", "fast"}}}});
        return reply({{"status", "PASSED"}});
    });
    Env env;
    ValidationCoordinator coordinator(env.a2a, env.cloudClient, 1, "S", {}, agents.urls());
    const RunLog run = runAll(coordinator);
    ASSERT_TRUE(run.error.has_value());
    EXPECT_EQ(run.error->rfind("TypeError: ", 0), 0u) << *run.error;
    EXPECT_TRUE(run.ofType("validation_complete").empty());
    EXPECT_EQ(run.ofType("test_result").size(), 2u);
}

// Leaving the stream after the first test result must stop the coordinator from sending further
// tests.
TEST(CoordinatorRun, LeavingTheLoopStopsTheRun) {
    ScriptedAgents agents(2);
    Env env;
    ValidationCoordinator coordinator(env.a2a, env.cloudClient, 1, "S", {}, agents.urls());
    // Returns the first test result's message as soon as it appears; returning destroys the event
    // stream mid-run.
    auto firstResult = [](ValidationCoordinator *c) -> QCoro::Task<std::string> {
        auto events = c->execute();
        auto it = co_await events.begin();
        while (it != events.end()) {
            if ((*it).type == EventType::testResult) co_return (*it).message;
            co_await ++it;
        }
        co_return std::string();
    };
    auto out = runTask(firstResult(&coordinator));
    ASSERT_TRUE(out.ok()) << *out.error;
    EXPECT_EQ(out.value->rfind("health.1.1 on gpu-node-0", 0), 0u);
    // An always-false predicate just spins the event loop for 500 ms, time enough for any further
    // test to have been sent.
    velto::test::spinUntil([] { return false; }, std::chrono::milliseconds(500));
    // 2 calls: health.1.1 to each of the two workers, and nothing after it.
    EXPECT_EQ(agents.callsOf("host-check").size(), 2u) << "no further test after the listener left";
}

// The single-node inference test of R2 fails on chosen workers in each case; attempt 0 is the main
// run and later attempts are bisection re-runs. A group of n splits into n/2 rounded down and the
// rest, and the failing half is split again. Findings name workers by their position in the full
// list: five split as 2 and 3, then the second half as 1 and 2.
TEST(CoordinatorBisection, IsolatesFailingWorkersByPositionInTheFullList) {
    struct Case {
        std::string name;
        int workers;
        std::function<bool(int worker, int attempt)> fails;  // attempt: 0 = main run
        std::vector<std::string> messages;
    };
    const std::string split2 = "Bisecting 2 IPs into groups of 1 and 1";
    const std::vector<Case> cases = {
        {"one worker", 1, [](int, int) { return true; }, {"Isolated failing IP: gpu-node-01"}},
        {"two failing", 2, [](int, int) { return true; },
         {split2, "Both halves failed \u2014 issues in multiple IPs", "Isolated failing IP: gpu-node-01",
          "Isolated failing IP: gpu-node-02"}},
        {"third of four", 4, [](int w, int) { return w == 2; },
         {"Bisecting 4 IPs into groups of 2 and 2", "Second half failed, drilling down...", split2,
          "First half failed, drilling down...", "Isolated failing IP: gpu-node-03"}},
        {"fourth of five", 5, [](int w, int) { return w == 3; },
         {"Bisecting 5 IPs into groups of 2 and 3", "Second half failed, drilling down...",
          "Bisecting 3 IPs into groups of 1 and 2", "Second half failed, drilling down...", split2,
          "First half failed, drilling down...", "Isolated failing IP: gpu-node-04"}},
        {"first of five", 5, [](int w, int) { return w == 0; },
         {"Bisecting 5 IPs into groups of 2 and 3", "First half failed, drilling down...", split2,
          "First half failed, drilling down...", "Isolated failing IP: gpu-node-01"}},
        {"does not recur", 2, [](int, int attempt) { return attempt == 0; },
         {split2, "Both halves pass individually \u2014 possible network issue between groups"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::map<int, int> attempts;  // per worker: how often the failing test was run
        ScriptedAgents agents(c.workers, [&](int worker, const Json &values) {
            if (values["test_id"] != "inference.llama31_8b.single_node") return reply({{"status", "PASSED"}});
            int attempt;
            {
                // The handler may run for several workers at once, so the attempt counter is
                // bumped under a mutex.
                static std::mutex m;
                std::lock_guard lock(m);
                attempt = attempts[worker]++;
            }
            return reply(c.fails(worker, attempt) ? failedData("bad") : Json{{"status", "PASSED"}});
        });
        Env env;
        ValidationCoordinator coordinator(env.a2a, env.cloudClient, 1, "S", {}, agents.urls());
        const RunLog run = runAll(coordinator);
        ASSERT_FALSE(run.error) << *run.error;
        EXPECT_EQ(run.bisection("R2"), c.messages);
        EXPECT_TRUE(run.bisection("R3").empty());
        // Bisection events carry no status or test id. A finding's data names the isolated node,
        // taken after the 21 characters of "Isolated failing IP: ", and every other bisection
        // event has empty data.
        for (const auto &e : run.ofType("bisection")) {
            EXPECT_FALSE(e.status.has_value());
            EXPECT_FALSE(e.testId.has_value());
            if (e.message.rfind("Isolated", 0) == 0)
                EXPECT_EQ(e.data.dump(), (Json{{"isolated_node", e.message.substr(21)}}.dump()));
            else
                EXPECT_TRUE(e.data.empty());
        }
        // Bisection re-runs are neither counted, reported nor sent to the cloud.
        const ValidationEvent &done = run.events.back();
        // Counts and results are exactly those of the main run, 45 × workers, and the 11 cloud
        // requests are those of a run without bisection.
        EXPECT_EQ(done.data["completed_checks"], 45 * c.workers);
        EXPECT_EQ(run.ofType("test_result").size(), static_cast<std::size_t>(45 * c.workers));
        EXPECT_EQ(env.cloud.server.requestCount(), 11u);
        // Bisection events sit between R2's result and R3's start.
        std::size_t r2Result = 0, r3Start = 0, lastBisection = 0;
        // Records the last index of each marker, to check that the whole search sits after R2's
        // result and right before R3's start.
        for (std::size_t i = 0; i < run.events.size(); ++i) {
            const auto &e = run.events[i];
            if (e.type == EventType::stepResult && e.step == "R2") r2Result = i;
            if (e.type == EventType::stepStart && e.step == "R3") r3Start = i;
            if (e.type == EventType::bisection) lastBisection = i;
        }
        EXPECT_LT(r2Result, lastBisection);
        EXPECT_EQ(lastBisection + 1, r3Start);
        // Worker 2 in the third-of-four case runs the multi-node test three times: in the main
        // run, in the second half, then alone, with ids and ranks counted from each group's start.
        if (c.name == "third of four") {
            // Inside a half, node ids and ranks count from the half's start.
            // Without cluster addresses WORLD_SIZE is the size of the group: 4, then 2, then 1.
            std::vector<std::string> seen;
            for (const auto &call : agents.callsOf("container-workload"))
                if (call.worker == 2 && call.values["test_id"] == "inference.llama2_70b.multi_node")
                    seen.push_back(call.values["node_id"].get<std::string>() + " rank " + call.values["RANK"].dump() +
                                   " of " + call.values["WORLD_SIZE"].dump());
            EXPECT_EQ(seen, (std::vector<std::string>{"gpu-node-03 rank 2 of 4", "gpu-node-01 rank 0 of 2",
                                                      "gpu-node-01 rank 0 of 1"}));
        }
    }
}

namespace {

// A rendezvous like the one a multi-node workload's launcher makes: the ranks that name the
// same MASTER_ADDR and WORLD_SIZE wait for each other; it completes when WORLD_SIZE distinct
// ranks have arrived, and a rank that waited `limit` in vain gives up.
class Rendezvous {
public:
    // Adds rank to the group keyed by master and world size and waits up to limit for the group to
    // fill. The group is shared, so waiters still hold it after the last rank erases it from
    // m_forming; a rank that times out removes itself, so a group never counts it as having
    // arrived. Returns whether the group completed.
    bool join(const std::string &master, std::int64_t worldSize, std::int64_t rank, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        const std::string key = master + "/" + std::to_string(worldSize);
        auto &slot = m_forming[key];
        if (!slot) slot = std::make_shared<Group>();
        std::shared_ptr<Group> group = slot;
        group->ranks.insert(rank);
        if (static_cast<std::int64_t>(group->ranks.size()) == worldSize) {
            group->complete = true;
            m_forming.erase(key);
            m_changed.notify_all();
        }
        // wait_for with a predicate returns false only when the limit passed with the group still
        // incomplete.
        if (!m_changed.wait_for(lock, limit, [&] { return group->complete; })) group->ranks.erase(rank);
        return group->complete;
    }

private:
    // Holds the distinct ranks that have arrived and whether the group reached its world size.
    struct Group {
        std::set<std::int64_t> ranks;
        bool complete = false;
    };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Groups still forming, keyed by master and world size; a completed group is removed so the
    // same key can form a new group later.
    std::map<std::string, std::shared_ptr<Group>> m_forming;
};

}  // namespace

TEST(CoordinatorBisection, LeavesAFailedBurnInAlone) {
    // The halving searches the inference and training steps only; a failed burn-in is recorded
    // and the run goes on (the adaptive mode searches it too, see below).
    ScriptedAgents agents(4, [&](int worker, const Json &values) {
        // Only the second worker fails burn_in.alltoall; in the default bisection mode no search
        // runs, the run ends failed, and every test's result is still reported.
        return reply(values["test_id"] == "burn_in.alltoall" && worker == 1 ? failedData("slow link")
                                                                            : Json{{"status", "PASSED"}});
    });
    Env env;
    ValidationCoordinator coordinator(env.a2a, env.cloudClient, 1, "S", {}, agents.urls());
    const RunLog run = runAll(coordinator);
    ASSERT_FALSE(run.error) << *run.error;
    EXPECT_TRUE(run.ofType("bisection").empty());
    EXPECT_EQ(run.events.back().status, std::optional<std::string>("fail"));
    EXPECT_EQ(run.ofType("test_result").size(), 45u * 4u);
}

TEST(CoordinatorBisection, HalvesRendezvousAmongThemselves) {
    // Four nodes with their cluster addresses; the third one computes wrong results but takes
    // part in every rendezvous. Each half must meet at its own first node and wait for its own
    // size only: otherwise no half ever completes and every node is blamed.
    const std::string test = "inference.llama2_70b.multi_node";
    // Shared by all four workers' handlers, which run at once and block in join until their group
    // forms or 3 s pass.
    Rendezvous rendezvous;
    ScriptedAgents agents(4, [&](int worker, const Json &values) {
        if (values["test_id"] != test) return reply({{"status", "PASSED"}});
        // A worker whose group never fills fails with a rendezvous error, so halves that waited
        // for the full world size would all fail.
        if (!rendezvous.join(values["MASTER_ADDR"], values["WORLD_SIZE"], values["RANK"], std::chrono::milliseconds(3000)))
            return reply(failedData("rendezvous did not complete"));
        return reply(worker == 2 ? failedData("wrong results") : Json{{"status", "PASSED"}});
    });
    Env env;
    ValidationCoordinator coordinator(env.a2a, env.cloudClient, 1, "S", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"},
                                      agents.urls());
    const RunLog run = runAll(coordinator);
    ASSERT_FALSE(run.error) << *run.error;
    EXPECT_EQ(run.bisection("R2"),
              (std::vector<std::string>{"Bisecting 4 IPs into groups of 2 and 2", "Second half failed, drilling down...",
                                        "Bisecting 2 IPs into groups of 1 and 1", "First half failed, drilling down...",
                                        "Isolated failing IP: gpu-node-03"}));
    std::map<int, std::vector<std::string>> seen;  // per worker: master, rank of size, per run
    for (const auto &call : agents.callsOf("container-workload"))
        if (call.values["test_id"] == test)
            seen[call.worker].push_back(call.values["MASTER_ADDR"].get<std::string>() + " rank " +
                                        call.values["RANK"].dump() + " of " + call.values["WORLD_SIZE"].dump());
    // Workers 0 and 1 run twice: in the whole group, then in the first half, which passes and ends
    // their part.
    EXPECT_EQ(seen[0], (std::vector<std::string>{"10.0.0.1 rank 0 of 4", "10.0.0.1 rank 0 of 2"}));
    EXPECT_EQ(seen[1], (std::vector<std::string>{"10.0.0.1 rank 1 of 4", "10.0.0.1 rank 1 of 2"}));
    EXPECT_EQ(seen[2], (std::vector<std::string>{"10.0.0.1 rank 2 of 4", "10.0.0.3 rank 0 of 2", "10.0.0.3 rank 0 of 1"}));
    EXPECT_EQ(seen[3], (std::vector<std::string>{"10.0.0.1 rank 3 of 4", "10.0.0.3 rank 1 of 2", "10.0.0.4 rank 0 of 1"}));
}

TEST(CoordinatorAdaptiveIsolation, IsolatesPlantedFaultsOverLoopbackAgents) {
    // Eight agents; the multi-node test of R2 meets in a rendezvous and fails when its group
    // holds a bad node or both nodes of a bad pair. A flaky node fails its first runs only, an
    // erring node answers status "ERROR".
    struct Case {
        std::string name;
        std::set<int> bad;
        std::vector<std::pair<int, int>> pairs;
        // flaky and erring are worker indexes, or -1 for none; flakyRuns is how many meetings that
        // include the flaky worker fail.
        int flaky = -1, flakyRuns = 0, erring = -1;
        std::vector<std::string> findings;  // the finding events' messages, in order
        std::string evidence;               // of the first finding
        bool failsAlone = false;            // the bad nodes fail the single-node tests too
        std::size_t rounds = 0;             // when not 0: the rounds it takes
        std::string failing = "inference.llama2_70b.multi_node";  // the test the faults fail
    };
    const std::vector<Case> cases = {
        // Four groups, the failing group's two nodes alone, the confirmation, the other seven
        // together.
        {"one bad node", {5}, {}, -1, 0, -1, {"Isolated failing IP: gpu-node-06"},
         "failed alone, and failed again with gpu-node-01", false, 4},
        // Known from its single-node test: the other seven in four groups beside it, the
        // confirmation, the seven together.
        {"one bad node failing alone", {5}, {}, -1, 0, -1, {"Isolated failing IP: gpu-node-06"},
         "failed alone, and failed again with gpu-node-01", true, 3},
        // The pair of the bad node's group and the next is found once the bad node is named.
        {"a pair behind a bad node", {0}, {{1, 2}}, -1, 0, -1,
         {"Isolated failing IP: gpu-node-01", "Isolated failing pair: gpu-node-02 and gpu-node-03"},
         "failed alone, and failed again with gpu-node-02"},
        {"a bad pair", {}, {{1, 6}}, -1, 0, -1, {"Isolated failing pair: gpu-node-02 and gpu-node-07"},
         "gpu-node-02 and gpu-node-07 fail together; each passes alone, gpu-node-02 with gpu-node-01 and "
         "gpu-node-07 with gpu-node-03"},
        // Two pairs in first groups of their own; the first node of one with the second of
        // the other is found by a run of the rest that leaves out the other two.
        {"a pair across two named pairs", {}, {{0, 1}, {2, 3}, {0, 3}}, -1, 0, -1,
         {"Isolated failing pair: gpu-node-01 and gpu-node-02", "Isolated failing pair: gpu-node-03 and gpu-node-04",
          "Isolated failing pair: gpu-node-01 and gpu-node-04"},
         "gpu-node-01 and gpu-node-02 fail together; each passes alone, gpu-node-01 with gpu-node-05 and "
         "gpu-node-02 with gpu-node-06"},
        // The main run, its group of two and the run alone fail; the run with a partner passes.
        {"a flaky node", {}, {}, 3, 3, -1,
         {"Marginal IP, failed once and passed when run again: gpu-node-04"},
         "failed alone once, then passed with gpu-node-01"},
        {"an erring node", {}, {}, -1, 0, 2, {"Isolated failing IP: gpu-node-03"},
         "errored alone, and errored again with gpu-node-01"},
        {"every node", {0, 1, 2, 3, 4, 5, 6, 7}, {}, -1, 0, -1,
         {"Isolated failing IP: gpu-node-01", "Isolated failing IP: gpu-node-02", "Isolated failing IP: gpu-node-03",
          "Isolated failing IP: gpu-node-04", "Isolated failing IP: gpu-node-05", "Isolated failing IP: gpu-node-06",
          "Isolated failing IP: gpu-node-07", "Isolated failing IP: gpu-node-08"},
         "failed with its group and again alone; no node passed to confirm it with"},
        // A slow link shows in the network burn-in only: that step is searched too.
        {"a slow link in the burn-in", {}, {{2, 5}}, -1, 0, -1, {"Isolated failing pair: gpu-node-03 and gpu-node-06"},
         "gpu-node-03 and gpu-node-06 fail together; each passes alone, gpu-node-03 with gpu-node-01 and "
         "gpu-node-06 with gpu-node-02",
         false, 0, "burn_in.allreduce"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex m;
        std::condition_variable changed;
        std::map<std::string, std::set<int>> forming;  // MASTER_ADDR/WORLD_SIZE: members so far
        // Counts completed meetings per key, so a waiter can tell that its own meeting completed
        // even when the same key forms again at once.
        std::map<std::string, int> generation;
        std::map<std::string, std::set<int>> met;      // the members of the last completed meeting
        int flakyLeft = c.flakyRuns;
        ScriptedAgents agents(8, [&](int worker, const Json &values) {
            if (c.failsAlone && values["test_id"] == "inference.llama31_8b.single_node" && c.bad.count(worker))
                return reply(failedData("wrong results"));
            if (values["test_id"] != c.failing) return reply({{"status", "PASSED"}});
            // The erring worker answers ERROR at once without joining, so the rest of its group
            // waits out the 5 s and fails.
            if (worker == c.erring) return reply({{"status", "ERROR"}, {"error", "no GPU visible"}});
            const std::string key = values["MASTER_ADDR"].get<std::string>() + "/" + values["WORLD_SIZE"].dump();
            std::set<int> members;
            {
                std::unique_lock lock(m);
                forming[key].insert(worker);
                // mine is the number of the meeting this call joined; the wait ends once that
                // meeting completes.
                const int mine = generation[key];
                if (static_cast<std::int64_t>(forming[key].size()) == values["WORLD_SIZE"].get<std::int64_t>()) {
                    met[key] = std::move(forming[key]);
                    forming.erase(key);
                    ++generation[key];
                    // While flaky runs remain, a meeting holding the flaky worker is marked with
                    // -1, which turns every member's reply into a failure.
                    if (c.flaky >= 0 && met[key].count(c.flaky) && flakyLeft > 0) --flakyLeft, met[key].insert(-1);
                    changed.notify_all();
                }
                // After 5 s without the meeting completing, the call fails as a launcher's
                // rendezvous would.
                if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return generation[key] != mine; }))
                    return reply(failedData("rendezvous did not complete"));
                members = met[key];
            }
            bool fails = members.count(-1) > 0;  // the flaky node's failing run
            for (int b : c.bad) fails = fails || members.count(b) > 0;
            // A pair fails only when both its members sit in the same meeting.
            for (const auto &[a, b] : c.pairs) fails = fails || (members.count(a) && members.count(b));
            return reply(fails ? failedData("wrong results") : Json{{"status", "PASSED"}});
        });
        Env env;
        std::vector<std::string> ips;
        // Eight distinct cluster addresses, so each group meets at its own first member's address.
        for (int i = 1; i <= 8; ++i) ips.push_back("10.0.0." + std::to_string(i));
        ValidationCoordinator coordinator(env.a2a, env.cloudClient, 1, "S", ips, agents.urls());
        // Adaptive isolation, with 4 for both option values.
        coordinator.setIsolation(isolation::Mode::adaptive, isolation::Options{4, 4});
        const RunLog run = runAll(coordinator);
        ASSERT_FALSE(run.error) << *run.error;

        // Faults in a burn-in test are searched in R5 and all others in R2; no other step may show
        // search events.
        const std::string searched = c.failing.starts_with("burn_in.") ? "R5" : "R2";
        std::vector<ValidationEvent> bisection;
        for (const auto &e : run.ofType("bisection"))
            if (e.step == searched) bisection.push_back(e);
        ASSERT_GE(bisection.size(), 3u);
        EXPECT_EQ(run.ofType("bisection").size(), bisection.size());
        // The forecast first, then one event per round, the findings, the figures last.
        const ValidationEvent &first = bisection.front(), &last = bisection.back();
        EXPECT_EQ(first.message.rfind("Isolating failures among 8 IPs: forecast ", 0), 0u) << first.message;
        EXPECT_EQ(first.data["forecast"]["mode"], "adaptive");
        EXPECT_GE(first.data["forecast"]["rounds"].get<int>(), 2);
        // (The burn-in's tests answer at once here: its step can take under 0.05 s.)
        EXPECT_GE(first.data["forecast"]["step_seconds"].get<double>(), searched == "R2" ? 0.1 : 0.0);
        std::vector<std::string> findings;
        std::size_t rounds = 0;
        std::string evidence;
        for (const auto &e : bisection) {
            // Round events are those whose data has round, and finding events are those with
            // evidence; the first finding's evidence is checked against the case.
            if (e.data.contains("round")) ++rounds;
            if (e.data.contains("evidence")) {
                findings.push_back(e.message);
                if (evidence.empty()) evidence = e.data["evidence"];
            }
            if (e.message.rfind("Isolated failing IP: ", 0) == 0) EXPECT_EQ(e.data["isolated_node"], e.message.substr(21));
        }
        EXPECT_EQ(findings, c.findings);
        EXPECT_EQ(evidence, c.evidence);
        if (c.rounds > 0) EXPECT_EQ(rounds, c.rounds);
        // The closing event's actual round count must equal the round events counted, and it
        // repeats the opening forecast unchanged.
        EXPECT_EQ(last.data["actual"]["rounds"], rounds);
        EXPECT_EQ(last.data["forecast"], first.data["forecast"]);
        EXPECT_GT(last.data["actual"]["group_runs"].get<int>(), 0);
        EXPECT_EQ(last.message.rfind("Isolation done in " + std::to_string(rounds) + " rounds", 0), 0u) << last.message;
        // The figures of a fault between IPs are forecast beside the others; the actual goes
        // against those of the course the search took.
        const bool between = !c.pairs.empty();
        // The forecast for a fault between IPs takes more rounds than the plain forecast, and the
        // opening message gives both.
        EXPECT_GT(first.data["forecast"]["pair_rounds"].get<int>(), first.data["forecast"]["rounds"].get<int>());
        EXPECT_NE(first.message.find(" rounds, about "), std::string::npos);
        EXPECT_NE(first.message.find(" min if the fault lies between IPs"), std::string::npos) << first.message;
        // actual.between is true exactly when the case plants pairs, and only then does the
        // closing message mention "between IPs".
        EXPECT_EQ(last.data["actual"].value("between", false), between);
        // That figure holds for one pair, also found behind a bad node (10 rounds here).
        if (c.pairs.size() == 1) EXPECT_LE(rounds, first.data["forecast"]["pair_rounds"].get<std::size_t>());
        EXPECT_EQ(last.message.find("between IPs)") != std::string::npos, between) << last.message;
        // Re-runs are neither counted nor reported as results.
        EXPECT_EQ(run.ofType("test_result").size(), 45u * 8u);
        EXPECT_EQ(env.cloud.server.requestCount(), 11u);
    }
}

// The isolation mode comes from VELTO_ISOLATION: "adaptive" selects adaptive, and anything else,
// or no value, gives bisection.
TEST(CoordinatorAdaptiveIsolation, ModeComesFromTheSettingUnlessSet) {
    Env env;
    ValidationCoordinator plain(env.a2a, env.cloudClient, 1, "S", {}, {});
    EXPECT_EQ(plain.isolationMode(), isolation::Mode::bisection);
    qputenv("VELTO_ISOLATION", "adaptive");
    ValidationCoordinator fromSetting(env.a2a, env.cloudClient, 1, "S", {}, {});
    EXPECT_EQ(fromSetting.isolationMode(), isolation::Mode::adaptive);
    qputenv("VELTO_ISOLATION", "something else");
    ValidationCoordinator unknown(env.a2a, env.cloudClient, 1, "S", {}, {});
    EXPECT_EQ(unknown.isolationMode(), isolation::Mode::bisection);
    qunsetenv("VELTO_ISOLATION");
    // The number of groups at once: 16 unless the setting gives 1 to 1024; the override wins.
    EXPECT_EQ(plain.isolationOptions().maxConcurrentGroups, 16u);
    // VELTO_ISOLATION_GROUPS must be a whole number from 1 to 1024, surrounding spaces allowed;
    // zero, values out of range, negatives or trailing text fall back to 16. The value sets both
    // maxConcurrentGroups and firstGroups.
    for (const auto &[text, groups] : std::vector<std::pair<const char *, std::size_t>>{
             {"4", 4}, {" 1024 ", 1024}, {"0", 16}, {"1025", 16}, {"-3", 16}, {"8 groups", 16}}) {
        SCOPED_TRACE(text);
        qputenv("VELTO_ISOLATION_GROUPS", text);
        ValidationCoordinator fromGroups(env.a2a, env.cloudClient, 1, "S", {}, {});
        EXPECT_EQ(fromGroups.isolationOptions().maxConcurrentGroups, groups);
        EXPECT_EQ(fromGroups.isolationOptions().firstGroups, groups);
    }
    // settings::setIsolationGroups takes precedence over the variable, which still holds "8
    // groups" here.
    velto::settings::setIsolationGroups(2);
    ValidationCoordinator overridden(env.a2a, env.cloudClient, 1, "S", {}, {});
    EXPECT_EQ(overridden.isolationOptions().maxConcurrentGroups, 2u);
    // The override is set to 0 and the variable cleared before the test ends, so later tests do
    // not start from these values.
    velto::settings::setIsolationGroups(0);
    qunsetenv("VELTO_ISOLATION_GROUPS");
}
