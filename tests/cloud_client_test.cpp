/*
 * Checks CloudClient's requests and replies against a loopback HTTP server. The tests cover each
 * operation's method, path, body and Content-Type, the escaping of ids into one path segment, how
 * failing statuses and malformed bodies turn into error text or zero values, and the report-only
 * time limit. RecordingCloud serves canned replies keyed by "METHOD path". Each test then compares
 * the server's requests() log, in call order, with what the client should have sent. runTask
 * drives each coroutine to the end and yields an outcome that holds either a value or an error
 * string.
 */
#include <gtest/gtest.h>

#include <thread>

#include "clients/cloud/cloud_client.h"
#include "support/loopback_http.h"
#include "support/run_task.h"

using namespace velto;
using velto::test::HttpRequest;
using velto::test::HttpResponse;
using velto::test::LoopbackHttpServer;
using velto::test::runTask;

namespace {

// Sets only status and body; every other HttpResponse field keeps its default, which the "dropped"
// case below overrides.
HttpResponse respond(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// A cloud service that answers every request with a reply picked by "METHOD path".
class RecordingCloud {
public:
    // The handler takes the same mutex as on(), so replies registered from the test thread never
    // race with lookups made while serving. Any "METHOD path" without an entry gets 200 with "{}".
    RecordingCloud()
        : server([this](const HttpRequest &req) {
              std::lock_guard lock(mutex);
              auto it = replies.find(req.method + " " + req.path);
              return it == replies.end() ? respond(200, "{}") : it->second;
          }) {}
    void on(const std::string &methodAndPath, HttpResponse reply) {
        std::lock_guard lock(mutex);
        replies[methodAndPath] = std::move(reply);
    }
    // These members are declared before server, so the mutex and map exist before the server can
    // call the handler, and they are destroyed only after it.
    std::mutex mutex;
    std::map<std::string, HttpResponse> replies;
    LoopbackHttpServer server;
};

}  // namespace

TEST(CloudRequests, EveryOperationSendsItsMethodPathAndBody) {
    RecordingCloud cloud;
    const std::string s = "/api/v1/sessions/S1";
    cloud.on("POST /api/v1/sessions", respond(200, R"({"session_id":"S1","ok":true,"n":[1]})"));
    cloud.on("GET " + s + "/steps/health.1/config", respond(200, R"({"step":"health.1","tests":["a"]})"));
    cloud.on("POST " + s + "/steps/R2/submit", respond(200, R"({"accepted":2})"));
    cloud.on("POST " + s + "/logs", respond(200, R"({"inserted":7})"));
    cloud.on("GET " + s + "/suggestions",
             respond(200, R"({"suggestions":[{"test_id":"t","node_id":"gpu-node-01","suggestion":"x"}]})"));
    cloud.on("DELETE " + s + "/suggestions", respond(200, R"({"cleared":3})"));
    cloud.on("GET " + s + "/diagnostics/pending",
             respond(200, R"({"requests":[{"request_id":"r1","node_id":"gpu-node-02"}]})"));
    cloud.on("POST " + s + "/reports/generate", respond(200, R"({"success":true,"markdown":"# R"})"));

    // The trailing slash given here is dropped: baseUrl() equals the bare server URL, and the
    // paths checked below start with a single slash.
    CloudClient client(QString::fromStdString(cloud.server.url() + "/"));
    EXPECT_EQ(client.baseUrl().toStdString(), cloud.server.url());

    EXPECT_EQ(runTask(client.createSession("S1", {"10.0.0.1", "10.0.0.2"})).value->dump(),
              R"({"session_id":"S1","ok":true,"n":[1]})");
    // getStepConfig takes only the session, yet the request names step health.1, as the expected
    // path shows.
    EXPECT_EQ(runTask(client.getStepConfig("S1")).value->dump(), R"({"step":"health.1","tests":["a"]})");
    // No reply is registered for /inventory, so this call gets the default "{}"; only success is
    // checked.
    EXPECT_TRUE(runTask(client.pushInventory("S1", Json{{"gpu-node-01", {{"gpus", 8}}}})).ok());
    EXPECT_EQ(runTask(client.submitStep("S1", "R2", 3, Json::array({{{"test_id", "t"}}}))).value->dump(),
              R"({"accepted":2})");
    // pushLogs yields the reply's "inserted" count as an integer, not the JSON object.
    EXPECT_EQ(runTask(client.pushLogs("S1", Json::array({{{"step", "R2"}}}))).value, 7);
    auto suggestions = runTask(client.getSuggestions("S1"));
    ASSERT_TRUE(suggestions.ok());
    ASSERT_EQ(suggestions.value->size(), 1u);
    EXPECT_EQ((*suggestions.value)[0]["suggestion"], "x");
    EXPECT_EQ(runTask(client.clearSuggestions("S1")).value, 3);
    auto pending = runTask(client.getPendingDiagnostics("S1"));
    ASSERT_TRUE(pending.ok());
    EXPECT_EQ((*pending.value)[0]["request_id"], "r1");
    EXPECT_TRUE(runTask(client.submitDiagnosticResult("S1", "r1", Json{{"node_id", "gpu-node-02"}, {"status", "completed"}})).ok());
    EXPECT_EQ(runTask(client.generateReport("S1")).value->dump(), R"({"success":true,"markdown":"# R"})");

    struct Expect {
        std::string method, path, body;
    };
    // Request log in call order. GET and DELETE send an empty body. generateReport posts "{}" even
    // though it takes no payload. The other POSTs wrap their argument under one key: inventory,
    // logs, result, or step/round/results for submitStep.
    const std::vector<Expect> expected = {
        {"POST", "/api/v1/sessions", R"({"session_id":"S1","cluster_ips":["10.0.0.1","10.0.0.2"]})"},
        {"GET", s + "/steps/health.1/config", ""},
        {"POST", s + "/inventory", R"({"inventory":{"gpu-node-01":{"gpus":8}}})"},
        {"POST", s + "/steps/R2/submit", R"({"step":"R2","round":3,"results":[{"test_id":"t"}]})"},
        {"POST", s + "/logs", R"({"logs":[{"step":"R2"}]})"},
        {"GET", s + "/suggestions", ""},
        {"DELETE", s + "/suggestions", ""},
        {"GET", s + "/diagnostics/pending", ""},
        {"POST", s + "/diagnostics/r1/result", R"({"result":{"node_id":"gpu-node-02","status":"completed"}})"},
        {"POST", s + "/reports/generate", "{}"},
    };
    const auto requests = cloud.server.requests();
    ASSERT_EQ(requests.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(requests[i].method, expected[i].method);
        EXPECT_EQ(requests[i].path, expected[i].path);
        EXPECT_EQ(requests[i].body, expected[i].body);
        // Content-Type is application/json only on POSTs; GET and DELETE carry none.
        EXPECT_EQ(requests[i].header("Content-Type"), expected[i].method == "POST" ? "application/json" : "");
    }
}

TEST(CloudRequests, IdsStayOnePathSegment) {
    RecordingCloud cloud;
    CloudClient client(QString::fromStdString(cloud.server.url()));
    // Space, slash, question mark and hash are percent-encoded, so "../a/b?c#d" stays a single
    // segment and cannot start a query or fragment.
    EXPECT_TRUE(runTask(client.submitDiagnosticResult("S 1", "../a/b?c#d", Json::object())).ok());
    // Dot segments would be resolved away by the URL layer: refused before anything is sent.
    EXPECT_TRUE(runTask(client.submitDiagnosticResult("S1", "..", Json::object())).error.has_value());
    EXPECT_TRUE(runTask(client.getSuggestions(".")).error.has_value());
    const auto requests = cloud.server.requests();
    // Only the first call reached the server; both refusals failed before sending.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/sessions/S%201/diagnostics/..%2Fa%2Fb%3Fc%23d/result");
}

TEST(CloudStatus, FailedPostsAndGetsCarryTheDetailRules) {
    struct Case {
        int status;
        std::string body;
        std::string postDetail;
    };
    // For the POST operations, the error is "CloudException: " plus the reply's "detail" when that
    // is a JSON string. In every other case it is "HTTP <status>". The 201 and 204 rows show that
    // these statuses count as failures too.
    const std::vector<Case> cases = {
        {201, R"({"detail":"created"})", "created"},
        {204, "", "HTTP 204"},
        {404, R"({"detail":"Session not found"})", "Session not found"},
        {422, R"({"detail":[{"loc":["body"],"msg":"field required"}]})", "HTTP 422"},
        {422, R"({"message":"no detail"})", "HTTP 422"},
        {500, "Internal Server Error", "HTTP 500"},
        {500, R"(["detail"])", "HTTP 500"},
        {503, R"({"detail":null})", "HTTP 503"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        LoopbackHttpServer cloud([&](const HttpRequest &) { return respond(c.status, c.body); });
        CloudClient client(QString::fromStdString(cloud.url()));
        const std::string expected = "CloudException: " + c.postDetail;
        EXPECT_EQ(runTask(client.createSession("S", {})).error, expected);
        EXPECT_EQ(runTask(client.pushLogs("S", Json::array())).error, expected);
        EXPECT_EQ(runTask(client.generateReport("S")).error, expected);
        // GET failures name the method, path and status and ignore the body.
        EXPECT_EQ(runTask(client.getSuggestions("S")).error,
                  "CloudException: GET /api/v1/sessions/S/suggestions failed: " + std::to_string(c.status));
        EXPECT_EQ(runTask(client.getPendingDiagnostics("S")).error,
                  "CloudException: GET /api/v1/sessions/S/diagnostics/pending failed: " +
                      std::to_string(c.status));
        // clearSuggestions yields 0 instead of an error for every status listed.
        EXPECT_EQ(runTask(client.clearSuggestions("S")).value, std::optional<std::int64_t>(0));
    }
}

TEST(CloudStatus, ExceptionKeepsDetailAndStatusCode) {
    // "detail" here is an array, so the detail falls back to "HTTP 422" while the status code is
    // still kept.
    LoopbackHttpServer cloud([](const HttpRequest &) { return respond(422, R"({"detail":[1]})"); });
    CloudClient client(QString::fromStdString(cloud.url()));
    // The exception is caught inside the coroutine, where the typed detail() and statusCode()
    // accessors are reachable; outside it, runTask only exposes an error string.
    auto probe = [](CloudClient *c) -> QCoro::Task<std::string> {
        try {
            co_await c->submitStep("S", "R1", 1, Json::array());
        } catch (const CloudException &e) {
            co_return e.detail() + "|" + std::to_string(e.statusCode());
        }
        co_return "no exception";
    };
    EXPECT_EQ(runTask(probe(&client)).value, std::optional<std::string>("HTTP 422|422"));
}

TEST(CloudReplies, MissingKeysGiveZeroOrEmptyAndMalformedRepliesFail) {
    struct Case {
        std::string name;
        HttpResponse reply;
        std::string logs;         // pushLogs: value or error prefix
        std::string suggestions;  // getSuggestions: count or error prefix
        std::string cleared;      // clearSuggestions
    };
    // Each column holds either the rendered value or an error prefix. Missing or null keys give 0
    // or an empty list, wrong JSON types give TypeError, unparseable bodies give FormatException,
    // and a connection cut after 1000 bytes of a 1 MiB body gives NetworkError.
    const std::vector<Case> cases = {
        {"empty object", respond(200, "{}"), "0", "0", "0"},
        {"nulls", respond(200, R"({"inserted":null,"suggestions":null,"cleared":null})"), "0", "0", "0"},
        {"values", respond(200, R"({"inserted":4,"suggestions":[{},{}],"cleared":9})"), "4", "2", "9"},
        {"wrong types", respond(200, R"({"inserted":"4","suggestions":{"a":1},"cleared":1.5})"),
         "TypeError: ", "TypeError: ", "TypeError: "},
        {"list of non-objects", respond(200, R"({"suggestions":[1]})"), "0", "TypeError: ", "0"},
        {"not json", respond(200, "<html>"), "FormatException: ", "FormatException: ", "FormatException: "},
        {"empty body", respond(200, ""), "FormatException: ", "FormatException: ", "FormatException: "},
        {"array", respond(200, "[]"), "TypeError: ", "TypeError: ", "TypeError: "},
        {"megabytes", respond(200, std::string(8 << 20, '7') + "x"), "FormatException: ",
         "FormatException: ", "FormatException: "},
        {"dropped", [] {
             HttpResponse r = respond(200, std::string(1 << 20, ' ') + "{}");
             r.dropAfterBytes = 1000;
             return r;
         }(),
         "NetworkError: ", "NetworkError: ", "NetworkError: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer cloud([&](const HttpRequest &) { return c.reply; });
        CloudClient client(QString::fromStdString(cloud.url()));
        // A successful outcome must render exactly to the expected text. A failed one must start
        // with it: rfind(expected, 0) == 0 is a prefix test.
        auto check = [](auto outcome, const std::string &expected, auto render) {
            if (outcome.ok()) {
                EXPECT_EQ(render(*outcome.value), expected);
            } else {
                EXPECT_EQ(outcome.error->rfind(expected, 0), 0u) << *outcome.error << " vs " << expected;
                // An expectation that is empty or starts with a digit is a value, so the call
                // failing in that case is itself an error.
                EXPECT_FALSE(expected.empty() || std::isdigit(static_cast<unsigned char>(expected[0])))
                    << *outcome.error;
            }
        };
        check(runTask(client.pushLogs("S", Json::array())), c.logs, [](std::int64_t v) { return std::to_string(v); });
        check(runTask(client.getSuggestions("S")), c.suggestions,
              [](const std::vector<Json> &v) { return std::to_string(v.size()); });
        check(runTask(client.clearSuggestions("S")), c.cleared, [](std::int64_t v) { return std::to_string(v); });
    }
}

TEST(CloudTimeLimit, OnlyReportGenerationIsLimited) {
    LoopbackHttpServer cloud([](const HttpRequest &req) {
        // Report paths take 3000 ms and every other path 1200 ms, both longer than the 300 ms
        // limit set below.
        std::this_thread::sleep_for(std::chrono::milliseconds(req.path.find("reports") != std::string::npos ? 3000 : 1200));
        return respond(200, "{}");
    });
    // The default limit is 120 seconds; the test lowers it to keep the run short.
    EXPECT_EQ(CloudClient::reportTimeLimit, std::chrono::seconds(120));
    CloudClient client(QString::fromStdString(cloud.url()));
    client.setReportTimeLimit(std::chrono::milliseconds(300));
    auto report = runTask(client.generateReport("S"));
    // value_or("") makes a successful report fail this check, because rfind on an empty string
    // returns npos.
    EXPECT_EQ(report.error.value_or("").rfind("TimeoutError: ", 0), 0u) << report.error.value_or("<ok>");
    // Slower than the report's limit, yet answered: no other request carries a limit.
    EXPECT_TRUE(runTask(client.createSession("S", {"a"})).ok());
    EXPECT_TRUE(runTask(client.getSuggestions("S")).ok());
}
