/*
 * Tests CloudFennorApi, a facade that holds SSH settings, cluster IPs, worker URLs, agent cards,
 * its own session id, a CloudClient and an A2A client. The tests cover the empty starting state
 * and the refusal of node operations before any IPs are submitted. They also check that dispose
 * closes both clients and may be called twice, and which session id each session request names.
 * The rest check that the IP list survives a failed session creation and that wrongly typed
 * replies fail the operation. Session-service tests run against a LoopbackHttpServer and call
 * dispose at the end.
 */
#include <gtest/gtest.h>

#include "services/cloud/cloud_fennor_api.h"
#include "model/errors.h"
#include "support/loopback_http.h"
#include "support/run_task.h"

using namespace velto;
using velto::test::HttpRequest;
using velto::test::HttpResponse;
using velto::test::LoopbackHttpServer;
using velto::test::runTask;

TEST(CloudFennorApi, StartsWithEmptySettingsAndLists) {
    // The trailing slash is dropped, as the baseUrl check below shows.
    CloudFennorApi api(QStringLiteral("http://127.0.0.1:9/"));
    EXPECT_EQ(api.sshSettings().user, "");
    EXPECT_EQ(api.sshSettings().port, 0);
    EXPECT_FALSE(api.sshSettings().password.has_value());
    EXPECT_FALSE(api.sshSettings().keyFilePath.has_value());
    EXPECT_TRUE(api.clusterIps().empty());
    EXPECT_TRUE(api.workerUrls().empty());
    EXPECT_TRUE(api.agentCards().empty());
    EXPECT_EQ(api.cloudClient().baseUrl(), QStringLiteral("http://127.0.0.1:9"));
    // A session id exists from construction, before any session is created on the service.
    EXPECT_TRUE(api.sessionId().has_value());
}

TEST(CloudFennorApi, NodeOperationsNeedTheNodeList) {
    CloudFennorApi api(QStringLiteral("http://127.0.0.1:9"));
    // All four node operations give this same message while the IP list is empty.
    const std::string expected = "Bad state: No cluster IPs. Call submitClusterIps first.";
    EXPECT_EQ(runTask(api.testNodes()).error, expected);
    EXPECT_EQ(runTask(api.deployAgents()).error, expected);
    EXPECT_EQ(runTask(api.deployContainers("containers/dist")).error, expected);
    EXPECT_EQ(runTask(api.startAgents()).error, expected);
}

TEST(CloudFennorApi, DisposeClosesEverythingOnce) {
    CloudFennorApi api(QStringLiteral("http://127.0.0.1:9"));
    EXPECT_EQ(api.diagnosticExecutor(), nullptr);  // never ran a validation
    api.dispose();
    EXPECT_TRUE(api.isDisposed());
    // dispose closes both clients it holds; the second call below leaves the facade in the same
    // state.
    EXPECT_TRUE(api.a2aClient().isClosed());
    EXPECT_TRUE(api.cloudClient().isClosed());
    api.dispose();  // a second call is harmless
}

// The session operations against a session service on loopback: which session each request
// names, what comes back, and replies of the wrong shape.
TEST(CloudFennorApi, SessionRequestsNameTheFacadesSessionExceptForSuggestions) {
    // Replies are routed by path. Any path not matched above, such as the report request, gets the
    // report body.
    LoopbackHttpServer cloud([](const HttpRequest &r) {
        if (r.path == "/api/v1/sessions") return HttpResponse{200, R"({"status":"created","session_id":"from-service"})"};
        if (r.path.find("/steps/health.1/config") != std::string::npos)
            return HttpResponse{200, R"({"step":"health.1","tests":["health.1.1","health.1.2"]})"};
        if (r.path.find("/suggestions") != std::string::npos) return HttpResponse{200, R"({"suggestions":[]})"};
        return HttpResponse{200, R"({"report_id":"r-1","markdown":"# Report"})"};
    });
    CloudFennorApi api(QString::fromStdString(cloud.url()));
    // The facade's own id, read before submitClusterIps.
    const std::string own = api.sessionId().value();

    auto created = runTask(api.submitClusterIps({"10.0.0.2", "10.0.0.1"}));
    ASSERT_TRUE(created.ok()) << *created.error;
    // The service's reply is returned as-is, but its session_id "from-service" does not replace
    // the facade's own id; the later request paths still use own.
    EXPECT_EQ(created.value->toJson().dump(), R"({"status":"created","session_id":"from-service"})");
    // The IPs are kept in submitted order, not sorted.
    EXPECT_EQ(api.clusterIps(), (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));

    // The first argument, "caller", does not appear in the request path; the facade's own session
    // is used.
    auto config = runTask(api.getStepConfig("caller", "health.1"));
    ASSERT_TRUE(config.ok()) << *config.error;
    EXPECT_EQ(config.value->tests, (std::vector<std::string>{"health.1.1", "health.1.2"}));
    ASSERT_TRUE(runTask(api.getSuggestions("caller")).ok());
    auto report = runTask(api.generateReport("caller"));
    ASSERT_TRUE(report.ok()) << *report.error;
    EXPECT_TRUE(report.value->success);  // absent counts as true
    EXPECT_EQ(report.value->markdown, std::optional<std::string>("# Report"));

    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 4u);
    // Create, step config and report name own, while getSuggestions alone uses the id the caller
    // passed.
    EXPECT_EQ(Json::parse(requests[0].body)["session_id"], own);
    EXPECT_EQ(requests[1].path, "/api/v1/sessions/" + own + "/steps/health.1/config");
    EXPECT_EQ(requests[2].path, "/api/v1/sessions/caller/suggestions");
    EXPECT_EQ(requests[3].path, "/api/v1/sessions/" + own + "/reports/generate");
    api.dispose();
}

TEST(CloudFennorApi, NodeListStaysWhenTheSessionServiceFails) {
    LoopbackHttpServer cloud([](const HttpRequest &) { return HttpResponse{500, R"({"detail":"down"})"}; });
    CloudFennorApi api(QString::fromStdString(cloud.url()));
    auto created = runTask(api.submitClusterIps({"10.0.0.7"}));
    EXPECT_FALSE(created.ok());
    // The IPs are stored even though the session service answered 500.
    EXPECT_EQ(api.clusterIps(), (std::vector<std::string>{"10.0.0.7"}));
    api.dispose();
}

TEST(CloudFennorApi, RepliesOfTheWrongShapeFailTheOperation) {
    struct Case {
        const char *name;
        const char *reply;
        bool report;  // else the step configuration
        bool ok;
    };
    // A report may say success false and still parse, but markdown must be text, success a boolean
    // and report_id text. A step config needs a step and a tests list made only of strings.
    const Case cases[] = {
        {"report says no", R"({"success":false})", true, true},
        {"markdown a number", R"({"success":true,"markdown":5})", true, false},
        {"success a text", R"({"success":"yes"})", true, false},
        {"report id a number", R"({"report_id":7})", true, false},
        {"a test id a number", R"({"step":"health.1","tests":["health.1.1",2]})", false, false},
        {"tests missing", R"({"step":"health.1"})", false, false},
        {"step missing", R"({"tests":[]})", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = c.reply;
        // body is captured by value, so each server owns its reply for the whole iteration.
        LoopbackHttpServer cloud([body](const HttpRequest &) { return HttpResponse{200, body}; });
        CloudFennorApi api(QString::fromStdString(cloud.url()));
        if (c.report) {
            auto report = runTask(api.generateReport("s"));
            EXPECT_EQ(report.ok(), c.ok) << report.error.value_or("");
            // The only report case that parses is "report says no", so success must be false.
            if (report.ok()) EXPECT_FALSE(report.value->success);
        } else {
            EXPECT_EQ(runTask(api.getStepConfig("s", "health.1")).ok(), c.ok);
        }
        api.dispose();
    }
}
