/*
 * Drives the session service end to end. Each parameterized test starts an EmbeddedSessionService,
 * either on a fresh SQLite file or on one PostgreSQL server shared by the whole test program. The
 * test talks to it through CloudClient or raw HTTP, then reads the database back through a
 * SessionStore of its own to check what was stored. The parameterized tests cover the full request
 * sequence, refusals, retries, clients at once, tokens, and how the markdown report follows hosts
 * across rounds and changing address lists. The plain tests cover two services on one database,
 * the provider that embeds the service, the standalone program and CLI, model refinement against a
 * loopback server, and schema migration.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <QTest>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "clients/cloud/cloud_client.h"
#include "services/api_provider.h"
#include "services/cloud/cloud_fennor_api.h"
#include "session/embedded_session.h"
#include "session/session_store.h"
#include "support/env_guard.h"
#include "support/loopback_http.h"
#include "support/postgres_fixture.h"
#include "support/raw_http.h"
#include "support/run_task.h"

using namespace velto;
using velto::session::EmbeddedSessionService;
using velto::session::ServiceOptions;
using velto::test::EnvGuard;
using velto::test::runTask;

namespace {

// Adds the first 12 hex digits of a random UUID (Id128 has no braces or dashes) to the prefix.
// Session ids must differ because the PostgreSQL server, and everything written to it, is shared
// by all tests of the program.
std::string uniqueId(const char *prefix) {
    return prefix + QUuid::createUuid().toString(QUuid::Id128).left(12).toStdString();
}

// status stays 0 when no HTTP answer arrived at all, which no expected status matches.
struct RawReply {
    int status = 0;
    Json body;
};

// A request as any HTTP client could send it, with the body exactly as given.
RawReply raw(const EmbeddedSessionService &service, const std::string &method, const std::string &path,
             const std::string &body = {}, std::optional<std::string> token = std::nullopt) {
    httplib::Client client(service.url().toStdString());
    client.set_read_timeout(30, 0);
    httplib::Headers headers;
    // With no token given, the service's own token is sent. An empty string sends no Authorization
    // header, and any other string is sent as it is, such as "wrong" for the 401 check.
    const std::string bearer = token ? *token : service.token().toStdString();
    if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
    // Every method other than GET and DELETE goes out as a POST with a JSON content type.
    httplib::Result r = method == "GET"      ? client.Get(path, headers)
                        : method == "DELETE" ? client.Delete(path, headers)
                                             : client.Post(path, headers, body, "application/json");
    RawReply out;
    if (!r) return out;
    out.status = r->status;
    // The third argument asks the parser not to throw, so a reply that is not JSON fails the
    // test's later checks instead of aborting it.
    out.body = Json::parse(r->body, nullptr, false);
    return out;
}

// Extra keys are merged into data after status and may replace it. For example,
// result("health.1.1", "gpu-node-01", "FAILED") gives
// {"test_id":"health.1.1","node":"gpu-node-01","data":{"status":"FAILED"}}.
Json result(const std::string &test, const std::string &node, const std::string &status, Json extra = Json::object()) {
    Json data = {{"status", status}};
    for (auto &[k, v] : extra.items()) data[k] = v;
    return {{"test_id", test}, {"node", node}, {"data", data}};
}

// The client gets the service's own address and token, so requests take the same path as those of
// the application.
std::unique_ptr<CloudClient> clientFor(const EmbeddedSessionService &service) {
    auto client = std::make_unique<CloudClient>(service.url());
    client->setBearerToken(QString::fromLatin1(service.token()));
    return client;
}

// The storage behind a service, read by a connection of the test's own.
Json stored(const QString &database, const std::string &sessionId) {
    // A second SessionStore on the same database URL. Its reportData gives the fields the tests
    // read: results, submissions, suggestions, log_records (a count), inventory, nodes and
    // diagnostics.
    session::SessionStore store(session::DatabaseUrl::parse(database));
    return store.reportData(sessionId);
}

// One server for the whole program, created on the first call and kept in a function-local static.
// Callers check failure() themselves, so a server that could not start fails each PostgreSQL test
// with its message.
test::PostgresServer *sharedPostgres() {
    static std::unique_ptr<test::PostgresServer> server = std::make_unique<test::PostgresServer>();
    return server.get();
}

// Every behaviour below runs on both databases through the same code.
class SessionServiceTest : public ::testing::TestWithParam<std::string> {
protected:
    // SQLite gets a new file in this test's own directory. PostgreSQL reuses the shared server,
    // where rows of earlier tests remain.
    void SetUp() override {
        if (GetParam() == "sqlite") {
            ASSERT_TRUE(m_dir.isValid());
            m_database = m_dir.filePath(QStringLiteral("sessions.sqlite"));
        } else {
            test::PostgresServer *pg = sharedPostgres();
            ASSERT_TRUE(pg->failure().empty()) << pg->failure();
            m_database = QString::fromStdString(pg->url());
        }
    }
    // A maxBody of 0 leaves the service's default body limit in place.
    std::unique_ptr<EmbeddedSessionService> start(qint64 maxBody = 0) {
        ServiceOptions options;
        options.database = m_database;
        if (maxBody > 0) options.maxBodyBytes = maxBody;
        return std::make_unique<EmbeddedSessionService>(options);
    }
    // The directory is a fixture member, so it lives until after the test body and the service it
    // started are gone.
    QTemporaryDir m_dir;
    QString m_database;
};

}  // namespace

TEST_P(SessionServiceTest, CloudClientRunsAllTenRequests) {
    auto service = start();
    auto client = clientFor(*service);
    const std::string s = uniqueId("S-");

    // Node ids follow the position in cluster_ips, so the second address becomes gpu-node-02.
    auto created = runTask(client->createSession(s, {"10.0.0.1", "10.0.0.2"}));
    ASSERT_TRUE(created.ok()) << *created.error;
    EXPECT_EQ((*created.value)["session_id"], s);
    EXPECT_EQ((*created.value)["nodes"][1]["node_id"], "gpu-node-02");

    auto config = runTask(client->getStepConfig(s));
    ASSERT_TRUE(config.ok()) << *config.error;
    EXPECT_EQ((*config.value)["step"], "health.1");
    // Zero-based, so index 15 is the sixteenth of the 26 tests.
    ASSERT_EQ((*config.value)["tests"].size(), 26u);
    EXPECT_EQ((*config.value)["tests"][15], "health.1.16");

    // The two nodes report different drivers, which the report later lists as "driver differs".
    ASSERT_TRUE(runTask(client->pushInventory(s, {{"gpu-node-01", {{"gpu_model", "H100"}, {"driver", "550.54"}}},
                                                  {"gpu-node-02", {{"gpu_model", "H100"}, {"driver", "535.10"}}}}))
                    .ok());

    Json r1 = Json::array({result("health.1.1", "gpu-node-01", "PASSED"),
                           result("health.1.16", "gpu-node-02", "FAILED",
                                  {{"error_message", "NVRM: Xid (PCI:0000:1b:00): 79, pid=1, GPU has fallen off the bus"}}),
                           result("health.1.4", "gpu-node-01", "SKIPPED")});
    // accepted counts all three results, the SKIPPED one included, while failed counts only the
    // one FAILED result.
    auto submitted = runTask(client->submitStep(s, "R1", 1, r1));
    ASSERT_TRUE(submitted.ok()) << *submitted.error;
    EXPECT_EQ((*submitted.value)["accepted"], 3);
    EXPECT_EQ((*submitted.value)["failed"], 1);

    auto inserted = runTask(client->pushLogs(s, Json::array({{{"step", "R1"}, {"node_id", "gpu-node-02"},
                                                              {"test_id", "health.1.16"}, {"status", "FAILED"}},
                                                             {{"step", "R1"}, {"node_id", "gpu-node-01"},
                                                              {"test_id", "health.1.1"}, {"status", "PASSED"}}})));
    EXPECT_EQ(inserted.value, 2);

    auto suggestions = runTask(client->getSuggestions(s));
    ASSERT_TRUE(suggestions.ok()) << *suggestions.error;
    // Only the failed result leads to a suggestion; the PASSED and SKIPPED ones give none.
    ASSERT_EQ(suggestions.value->size(), 1u);
    const Json &sg = (*suggestions.value)[0];
    EXPECT_EQ(sg["test_id"], "health.1.16");
    EXPECT_EQ(sg["node_id"], "gpu-node-02");
    EXPECT_NE(sg["suggestion"].get<std::string>().find("Xid 79"), std::string::npos) << sg.dump();
    EXPECT_EQ(sg["confidence"], "high");

    auto pending = runTask(client->getPendingDiagnostics(s));
    ASSERT_TRUE(pending.ok()) << *pending.error;
    ASSERT_EQ(pending.value->size(), 1u);
    // The pending request for the failed node carries the address that id held in its round and
    // the failing check first.
    const Json request = (*pending.value)[0];
    EXPECT_EQ(request["node_id"], "gpu-node-02");
    EXPECT_EQ(request["address"], "10.0.0.2");  // the host the id stood for in its round
    EXPECT_EQ(request["checks"][0], "health.1.16");
    EXPECT_GT(request["checks"].size(), 1u);  // the related checks follow

    const Json diagnostic = {{"node_id", "gpu-node-02"}, {"status", "completed"}, {"detail", "Xid 79 again"}};
    ASSERT_TRUE(runTask(client->submitDiagnosticResult(s, request["request_id"], diagnostic)).ok());
    // A retry of the same result is accepted once more; the request is no longer pending.
    ASSERT_TRUE(runTask(client->submitDiagnosticResult(s, request["request_id"], diagnostic)).ok());
    EXPECT_TRUE(runTask(client->getPendingDiagnostics(s)).value->empty());

    // The report comes after the diagnostic result, so its markdown can show "completed
    // (completed)".
    auto report = runTask(client->generateReport(s));
    ASSERT_TRUE(report.ok()) << *report.error;
    EXPECT_EQ((*report.value)["success"], true);
    const std::string markdown = (*report.value)["markdown"];
    EXPECT_NE(markdown.find("### health.1.16 on 10.0.0.2 (gpu-node-02)"), std::string::npos) << markdown;
    EXPECT_NE(markdown.find("Xid 79"), std::string::npos);
    EXPECT_NE(markdown.find("driver differs"), std::string::npos);
    EXPECT_NE(markdown.find("completed (completed)"), std::string::npos);
    // Listing reports has no client call, so it goes through raw HTTP.
    const Json listed = raw(*service, "GET", "/api/v1/sessions/" + s + "/reports").body;
    ASSERT_EQ(listed["reports"].size(), 1u);
    EXPECT_EQ(listed["reports"][0]["report_id"], (*report.value)["report_id"]);

    // clearSuggestions answers how many it cleared: 1 the first time, 0 for the repeat. Cleared
    // suggestions stay stored with cleared set.
    EXPECT_EQ(runTask(client->clearSuggestions(s)).value, 1);
    EXPECT_TRUE(runTask(client->getSuggestions(s)).value->empty());
    EXPECT_EQ(runTask(client->clearSuggestions(s)).value, 0);

    // Everything above is in the database, seen through a connection of its own.
    const Json data = stored(m_database, s);
    // Three results from the one submission, two log records, the cleared suggestion, and the
    // diagnostic with its stored detail.
    EXPECT_EQ(data["results"].size(), 3u);
    EXPECT_EQ(data["log_records"], 2);
    EXPECT_EQ(data["suggestions"][0]["cleared"], true);
    EXPECT_EQ(data["diagnostics"][0]["result"]["detail"], "Xid 79 again");
}

TEST_P(SessionServiceTest, RefusalsAnswerADetailAndStoreNothing) {
    // A 64 KiB body limit, so the "too large" case of about 70 KiB is refused with 413.
    auto service = start(64 * 1024);
    const std::string s = uniqueId("S-");
    ASSERT_EQ(raw(*service, "POST", "/api/v1/sessions", Json{{"session_id", s}, {"cluster_ips", {"10.0.0.1"}}}.dump()).status, 200);
    const std::string base = "/api/v1/sessions/" + s;
    // The first result is complete; the second has only a test_id. The whole submission must be
    // refused, so nothing of the first is stored either.
    const Json half = {{"step", "R1"},
                       {"round", 1},
                       {"results", Json::array({result("health.1.1", "gpu-node-01", "FAILED"), {{"test_id", "health.1.2"}}})}};
    struct Case {
        const char *what;
        std::string method, path, body;
        int status;
        const char *detail;
    };
    // Each case gives the method, path, raw body, the status expected and words that the answer's
    // detail must contain.
    const std::vector<Case> cases = {
        {"not JSON", "POST", "/api/v1/sessions", "{nope", 422, "not JSON"},
        {"not an object", "POST", "/api/v1/sessions", "[1]", 422, "JSON object"},
        {"id with a path", "POST", "/api/v1/sessions", R"({"session_id":"a/../b","cluster_ips":[]})", 422, "invalid session id"},
        {"id with SQL", "POST", "/api/v1/sessions", R"({"session_id":"x' OR '1'='1","cluster_ips":[]})", 422, "invalid session id"},
        {"ips not a list", "POST", "/api/v1/sessions", R"({"session_id":"ok","cluster_ips":"10.0.0.1"})", 422, "cluster_ips"},
        {"encoded slash in the path", "GET", "/api/v1/sessions/a%2Fb/suggestions", "", 422, "invalid session id"},
        {"unknown session", "POST", "/api/v1/sessions/nobody-here/logs", R"({"logs":[]})", 404, "unknown session"},
        {"unknown step", "POST", base + "/steps/R9/submit", R"({"step":"R9","round":1,"results":[]})", 404, "unknown step"},
        {"step differs from path", "POST", base + "/steps/R2/submit", R"({"step":"R3","round":1,"results":[]})", 422, "step"},
        {"round zero", "POST", base + "/steps/R1/submit", R"({"step":"R1","round":0,"results":[]})", 422, "round"},
        {"round as text", "POST", base + "/steps/R1/submit", R"({"step":"R1","round":"1","results":[]})", 422, "round"},
        {"half a good list", "POST", base + "/steps/R1/submit", half.dump(), 422, "test_id"},
        {"logs not objects", "POST", base + "/logs", R"({"logs":[{"step":"R1"},3]})", 422, "object"},
        {"inventory not a map", "POST", base + "/inventory", R"({"inventory":[1]})", 422, "inventory"},
        {"unknown diagnostic", "POST", base + "/diagnostics/no-such/result", R"({"result":{}})", 404, "unknown diagnostic"},
        {"wrong method", "GET", base + "/logs", "", 405, "method"},
        {"unknown request", "GET", "/api/v1/elsewhere", "", 404, "no such request"},
        {"too large", "POST", base + "/logs", "{\"logs\":[\"" + std::string(70 * 1024, 'x') + "\"]}", 413, "larger"},
        // Hostile input: refused before it is built or stored, alike on both databases.
        {"nested 20,000 deep, then another key", "POST", "/api/v1/sessions",
         "{\"cluster_ips\":" + std::string(20000, '[') + std::string(20000, ']') + ",\"session_id\":\"deep\"}", 422,
         "nested deeper than 64"},
        {"round 10^7", "POST", base + "/steps/R1/submit", R"({"step":"R1","round":10000000,"results":[]})", 422,
         "from 1 to 1000"},
        {"round 2^63-1", "POST", base + "/steps/R1/submit", R"({"step":"R1","round":9223372036854775807,"results":[]})",
         422, "from 1 to 1000"},
        {"round 2^64-1", "POST", base + "/steps/R1/submit", R"({"step":"R1","round":18446744073709551615,"results":[]})",
         422, "round"},
        {"NUL in a result", "POST", base + "/steps/R1/submit",
         Json{{"step", "R1"}, {"round", 1}, {"results", Json::array({result("health.1.1", std::string("gpu\0x", 5), "FAILED")})}}.dump(),
         422, "NUL"},
        {"NUL in a log key", "POST", base + "/logs", Json{{"logs", Json::array({{{std::string("st\0ep", 5), "R1"}}})}}.dump(), 422,
         "NUL"},
        {"a node name of 300 characters", "POST", base + "/steps/R1/submit",
         Json{{"step", "R1"}, {"round", 1}, {"results", Json::array({result("health.1.1", std::string(300, 'n'), "FAILED")})}}.dump(),
         422, "at most 256"},
        {"NUL in the path", "GET", "/api/v1/sessions/" + s + "/reports/a%00b", "", 422, "NUL"},
    };
    // Every refusal must come as a JSON object with a string detail, whatever the status.
    for (const Case &c : cases) {
        const RawReply reply = raw(*service, c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.what;
        ASSERT_TRUE(reply.body.is_object() && reply.body["detail"].is_string()) << c.what << ": " << reply.body.dump();
        EXPECT_NE(reply.body["detail"].get<std::string>().find(c.detail), std::string::npos)
            << c.what << ": " << reply.body["detail"];
    }
    // A submission whose length could be read two ways is refused before it is read.
    const int port = QUrl(service->url()).port();
    const std::string submission = R"({"step":"R1","round":1,"results":[]})";
    // The two headers give different lengths (the submission's size and 2), so either reading
    // would take a different body. The service must answer 400 before storing anything.
    const test::RawAnswer conflicting = test::rawExchange(
        port, "POST " + base + "/steps/R1/submit HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + service->token().toStdString() +
                  "\r\nContent-Length: " + std::to_string(submission.size()) + "\r\nContent-Length: 2\r\n\r\n" + submission);
    EXPECT_EQ(conflicting.status, 400) << conflicting.all;
    // Only the session itself was created. Every refused request must have left results,
    // submissions, suggestions, logs and inventory empty.
    const Json data = stored(m_database, s);
    EXPECT_TRUE(data["results"].empty());
    EXPECT_TRUE(data["submissions"].empty());
    EXPECT_TRUE(data["suggestions"].empty());
    EXPECT_EQ(data["log_records"], 0);
    EXPECT_TRUE(data["inventory"].empty());
}

TEST_P(SessionServiceTest, StepsAndRoundsInOrderAndRetriesStoredOnce) {
    auto service = start();
    auto client = clientFor(*service);
    const std::string s = uniqueId("S-");
    ASSERT_TRUE(runTask(client->createSession(s, {"10.0.0.1"})).ok());
    const Json r1 = Json::array({result("health.1.4", "gpu-node-01", "FAILED", {{"error", "SwapTotal 8 GiB"}})});
    const Json r3 = Json::array({result("training.llama31_8b.single_node", "gpu-node-01", "PASSED")});
    ASSERT_TRUE(runTask(client->submitStep(s, "R1", 1, r1)).ok());
    // The identical resubmission is answered like the first, with the same failed count, but is
    // marked as a duplicate.
    auto again = runTask(client->submitStep(s, "R1", 1, r1));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again.value)["duplicate"], true);
    EXPECT_EQ((*again.value)["failed"], 1);
    // The same step and round with other (here no) results is refused rather than taken as a
    // retry.
    auto other = runTask(client->submitStep(s, "R1", 1, Json::array()));
    ASSERT_FALSE(other.ok());
    EXPECT_NE(other.error->find("already submitted with other results"), std::string::npos) << *other.error;

    ASSERT_TRUE(runTask(client->submitStep(s, "R3", 1, r3)).ok());
    // After R3 of round 1, an earlier step of the same round is refused.
    auto backwards = runTask(client->submitStep(s, "R2", 1, Json::array()));
    ASSERT_FALSE(backwards.ok());
    EXPECT_NE(backwards.error->find("comes before step R3"), std::string::npos) << *backwards.error;

    const Json logs = Json::array({{{"step", "R1"}, {"node_id", "gpu-node-01"}, {"test_id", "health.1.4"}}});
    EXPECT_EQ(runTask(client->pushLogs(s, logs)).value, 1);
    // The same log batch sent again inserts nothing.
    EXPECT_EQ(runTask(client->pushLogs(s, logs)).value, 0);  // a retry of the same batch

    // Round 2 repeats R1 with the same results: they belong to the new round and are kept.
    ASSERT_TRUE(runTask(client->submitStep(s, "R1", 2, r1)).ok());
    // In round 2 the same log batch counts as new and inserts one record again.
    EXPECT_EQ(runTask(client->pushLogs(s, logs)).value, 1);
    // Once round 2 has begun, any step of round 1 is refused.
    auto late = runTask(client->submitStep(s, "R4", 1, Json::array()));
    ASSERT_FALSE(late.ok());
    EXPECT_NE(late.error->find("round 1 comes after round 2"), std::string::npos) << *late.error;

    const Json data = stored(m_database, s);
    // One result row per accepted submission (R1 of round 1, R3 of round 1, R1 of round 2), and
    // one suggestion for each round's failed health.1.4.
    EXPECT_EQ(data["results"].size(), 3u);  // R1 r1, R3 r1, R1 r2
    EXPECT_EQ(data["log_records"], 2);
    EXPECT_EQ(data["suggestions"].size(), 2u);
    EXPECT_EQ(data["submissions"].size(), 3u);
}

// Results and records are stored as the text the client sent, and a retry is known by its
// content, not by its spacing or escapes; other results are still refused.
TEST_P(SessionServiceTest, RetriesInAnotherSpellingAreStoredOnce) {
    auto service = start();
    const std::string s = uniqueId("S-");
    ASSERT_EQ(raw(*service, "POST", "/api/v1/sessions", Json{{"session_id", s}, {"cluster_ips", {"10.0.0.1"}}}.dump()).status, 200);
    const std::string base = "/api/v1/sessions/" + s;
    const Json data = {{"status", "FAILED"}, {"error_message", "Xid 79 \xC3\xA9"}, {"metrics", {{"tflops", 1.5}}}};
    const Json results = Json::array({{{"test_id", "health.1.4"}, {"node", "gpu-node-01"}, {"data", data}},
                                      {{"test_id", "health.1.5"}, {"node", "gpu-node-01"}, {"data", nullptr}}});
    // dump(2) sends the first submission indented, so the stored text cannot simply be the bytes
    // received.
    const RawReply first = raw(*service, "POST", base + "/steps/R1/submit",
                               Json{{"step", "R1"}, {"round", 1}, {"results", results}}.dump(2));
    ASSERT_EQ(first.status, 200) << first.body.dump();
    EXPECT_EQ(first.body["failed"], 1);
    EXPECT_EQ(first.body["duplicate"], false);
    const std::string respelled =
        R"({"round":1,"results":[{"test_id":"health.1.\u0034","node":"gpu-node-01","data":{"status":"FAILED",)"
        R"("error_message":"Xid 79 \u00e9","metrics":{"tflops":1.50}}},{"test_id":"health.1.5","node":"gpu-node-01",)"
        R"("data":null}],"step":"R1"})";
    const RawReply again = raw(*service, "POST", base + "/steps/R1/submit", respelled);
    ASSERT_EQ(again.status, 200) << again.body.dump();
    EXPECT_EQ(again.body["duplicate"], true);
    // Only the second result's data changes, from null to an object, and that is enough for a 409.
    Json changed = results;
    changed[1]["data"] = {{"status", "FAILED"}};
    EXPECT_EQ(raw(*service, "POST", base + "/steps/R1/submit",
                  Json{{"step", "R1"}, {"round", 1}, {"results", changed}}.dump()).status,
              409);

    const Json logs = Json::array({{{"step", "R1"}, {"node_id", "gpu-node-01"}, {"test_id", "health.1.4"},
                                    {"status", nullptr}, {"raw_output", "line 1\nline 2"}}});
    EXPECT_EQ(raw(*service, "POST", base + "/logs", Json{{"logs", logs}}.dump()).body["inserted"], 1);
    // The same record indented by 4 spaces is still a retry and inserts nothing.
    EXPECT_EQ(raw(*service, "POST", base + "/logs", Json{{"logs", logs}}.dump(4)).body["inserted"], 0);

    // What is stored: the data and the record as their compact JSON, one row each.
    const session::DatabaseUrl url = session::DatabaseUrl::parse(m_database);
    {
        // Host, port, user and password are set for either kind of database; only the driver and
        // the database name differ by kind.
        QSqlDatabase db = QSqlDatabase::addDatabase(url.kind == session::DatabaseUrl::Kind::sqlite ? "QSQLITE" : "QPSQL",
                                                    "spelling-check");
        db.setDatabaseName(url.kind == session::DatabaseUrl::Kind::sqlite ? url.path : url.database);
        db.setHostName(url.host);
        db.setPort(url.port);
        db.setUserName(url.user);
        db.setPassword(url.password);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QString("SELECT data, status, error FROM step_results WHERE session_id = '%1' ORDER BY seq")
                               .arg(QString::fromStdString(s))));
        std::vector<std::string> rows;
        while (q.next())
            rows.push_back(q.value(0).toString().toStdString() + " | " + q.value(1).toString().toStdString() + " | " +
                           q.value(2).toString().toStdString());
        // The data is stored as its compact dump and the error_message lands in the error column.
        // A null data reads back as {} with status PASSED and no error.
        EXPECT_EQ(rows, (std::vector<std::string>{data.dump() + " | FAILED | Xid 79 \xC3\xA9", "{} | PASSED | "}));
        ASSERT_TRUE(q.exec(QString("SELECT record, step, status FROM log_records WHERE session_id = '%1'")
                               .arg(QString::fromStdString(s))));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toString().toStdString(), logs[0].dump());
        EXPECT_EQ(q.value(1).toString(), "R1");
        // The record's null status reads back as an empty string.
        EXPECT_EQ(q.value(2).toString(), "");
        EXPECT_FALSE(q.next());
    }
    QSqlDatabase::removeDatabase("spelling-check");
}

// Requests of several clients at once go to several workers, each with its own connection:
// the same submission sent by four clients at once is stored once (one answer says so, the
// others are retries), two sessions are written side by side, and reports asked for meanwhile
// are answered (on SQLite a writer that read first could not take the write lock later).
TEST_P(SessionServiceTest, ClientsAtOnceStoreEachSubmissionOnce) {
    auto service = start();
    const std::string sessions[] = {uniqueId("S-"), uniqueId("S-")};
    Json results = Json::array();
    // Every thirtieth node fails, so 10 of the 300 results (30, 60, …, 300) are failures.
    for (int n = 1; n <= 300; ++n)
        results.push_back(result("health.1.4", "gpu-node-" + std::to_string(n), n % 30 == 0 ? "FAILED" : "PASSED"));
    const std::string body = Json{{"step", "R1"}, {"round", 1}, {"results", results}}.dump();
    for (const std::string &s : sessions)
        ASSERT_EQ(raw(*service, "POST", "/api/v1/sessions", Json{{"session_id", s}, {"cluster_ips", {"10.0.0.1"}}}.dump())
                      .status,
                  200);
    // The 8 submitters and 4 report requests alternate between the two sessions by i % 2, so each
    // session gets four identical submissions and two report requests.
    std::vector<RawReply> submits(8), reports(4);
    // Every thread yields until go is raised, so all twelve requests start as close together as
    // possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            submits[i] = raw(*service, "POST", "/api/v1/sessions/" + sessions[i % 2] + "/steps/R1/submit", body);
        });
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            reports[i] = raw(*service, "POST", "/api/v1/sessions/" + sessions[i % 2] + "/reports/generate", "{}");
        });
    go = true;
    for (std::thread &t : clients) t.join();
    int firsts[2] = {0, 0};
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(submits[i].status, 200) << submits[i].body.dump();
        EXPECT_EQ(submits[i].body["accepted"], 300);
        EXPECT_EQ(submits[i].body["failed"], 10);
        // Each session must have exactly one answer that was not a duplicate; the other three
        // count as retries.
        if (submits[i].body["duplicate"] == false) ++firsts[i % 2];
    }
    EXPECT_EQ(firsts[0], 1);
    EXPECT_EQ(firsts[1], 1);
    for (const RawReply &r : reports) EXPECT_EQ(r.status, 200) << r.body.dump();
    for (const std::string &s : sessions) {
        const Json data = stored(m_database, s);
        EXPECT_EQ(data["results"].size(), 300u);
        EXPECT_EQ(data["submissions"].size(), 1u);
        // One suggestion per failure, stored once although the submission arrived four times.
        EXPECT_EQ(data["suggestions"].size(), 10u);
    }
}

TEST_P(SessionServiceTest, EveryRequestNeedsTheToken) {
    auto service = start();
    const std::string s = uniqueId("S-");
    CloudClient bare(service->url());
    // An empty token leaves the client without one, and the request must fail with the exact
    // message below.
    bare.setBearerToken({});
    auto refused = runTask(bare.createSession(s, {"10.0.0.1"}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(*refused.error, "CloudException: a valid access token is required");
    EXPECT_EQ(raw(*service, "GET", "/api/v1/sessions/" + s + "/suggestions", {}, std::string("wrong")).status, 401);
    // An empty string sends no Authorization header at all. Even the health path then answers 401,
    // while the service's own token gets 200.
    EXPECT_EQ(raw(*service, "GET", "/api/v1/health", {}, std::string()).status, 401);
    EXPECT_EQ(raw(*service, "GET", "/api/v1/health").status, 200);
}

TEST_P(SessionServiceTest, ReportTellsHardFromMarginalAcrossRounds) {
    auto service = start();
    auto client = clientFor(*service);
    const std::string s = uniqueId("S-");
    ASSERT_TRUE(runTask(client->createSession(s, {"10.0.0.1", "10.0.0.2"})).ok());
    // 8 GPUs on the first node and 7 on the second, which the report lists as "gpu_count differs".
    ASSERT_TRUE(runTask(client->pushInventory(s, {{"gpu-node-01", {{"gpu_count", 8}}}, {"gpu-node-02", {{"gpu_count", 7}}}})).ok());
    // Round 1: node 1 loses a GPU, node 2's clock is off. Round 2: node 2 passes.
    ASSERT_TRUE(runTask(client->submitStep(s, "R1", 1, Json::array({
        result("health.1.10", "gpu-node-01", "FAILED", {{"error_message", "lspci 8, driver 7"}}),
        result("health.1.6", "gpu-node-02", "FAILED", {{"error_message", "offset 250 ms"}})}))).ok());
    // Round 1's suggestions are cleared, so the "- Suggestion:" line checked later must come from
    // round 2.
    ASSERT_TRUE(runTask(client->clearSuggestions(s)).ok());
    ASSERT_TRUE(runTask(client->submitStep(s, "R1", 2, Json::array({
        result("health.1.10", "gpu-node-01", "FAILED", {{"error_message", "lspci 8, driver 7"}}),
        result("health.1.6", "gpu-node-02", "PASSED")}))).ok());
    auto report = runTask(client->generateReport(s));
    ASSERT_TRUE(report.ok()) << *report.error;
    const std::string md = (*report.value)["markdown"];
    const auto has = [&](const std::string &text) { return md.find(text) != std::string::npos; };
    // The latest round decides the result: in round 2, health.1.6 passed and health.1.10 failed.
    EXPECT_TRUE(has("Result of round 2: **FAILED**. 1 of 2 checks passed, 1 failed")) << md;
    // One row per round: round, step, title, 2 checks, then the number failed (2 in round 1, 1 in
    // round 2), then the outcome.
    EXPECT_TRUE(has("| 1 | R1 | Cluster Health Check | 2 | 2 | FAILED |")) << md;
    EXPECT_TRUE(has("| 2 | R1 | Cluster Health Check | 2 | 1 | FAILED |")) << md;
    // The verdicts follow historyVerdict: failed in both rounds is hard, and failed then passed is
    // marginal.
    EXPECT_TRUE(has("| gpu-node-01 | 10.0.0.1 | 0/1 passed | 0/1 passed | hard failure |")) << md;
    EXPECT_TRUE(has("| gpu-node-02 | 10.0.0.2 | 0/1 passed | 1/1 passed | marginal |")) << md;
    EXPECT_TRUE(has("- 10.0.0.1 health.1.10: hard failure (round 1 failed, round 2 failed)")) << md;
    EXPECT_TRUE(has("- 10.0.0.2 health.1.6: marginal (failed, then passed) (round 1 failed, round 2 passed)")) << md;
    // Only the latest round's failure is an open issue, with the suggestion of that round.
    EXPECT_TRUE(has("### health.1.10 on 10.0.0.1 (gpu-node-01)")) << md;
    // health.1.6 passed in the latest round, so it is no open issue.
    EXPECT_FALSE(has("### health.1.6 on")) << md;
    EXPECT_TRUE(has("- Suggestion: Fewer GPUs")) << md;
    EXPECT_TRUE(has("- gpu_count differs: 7 on 1 node(s) (10.0.0.2); 8 on 1 node(s) (10.0.0.1);")) << md;
    // Reports are kept: a second one is listed beside the first.
    ASSERT_TRUE(runTask(client->generateReport(s)).ok());
    // The second report is kept beside the first, and the first can still be fetched by its id
    // with its markdown unchanged.
    EXPECT_EQ(raw(*service, "GET", "/api/v1/sessions/" + s + "/reports").body["reports"].size(), 2u);
    const std::string id = (*report.value)["report_id"];
    EXPECT_EQ(raw(*service, "GET", "/api/v1/sessions/" + s + "/reports/" + id).body["markdown"], md);
}

// The report's rows, one per host: "| ids | address | round 1 | ... | verdict |".
std::map<std::string, std::string> nodeRows(const std::string &md) {
    std::map<std::string, std::string> rows;
    // Only the text between "## Nodes" and "## Issues" is searched, so issue lines are never taken
    // for node rows.
    const auto from = md.find("## Nodes"), to = md.find("## Issues");
    std::istringstream lines(md.substr(from, to - from));
    std::string line;
    while (std::getline(lines, line)) {
        // Keeps lines starting with "| " and skips the header that starts "| Node |".
        if (line.rfind("| ", 0) != 0 || line.rfind("| Node |", 0) == 0) continue;
        // The key is the second cell, the address. For example, "| gpu-node-01 | node-1 | ..." is
        // stored under "node-1".
        const auto a = line.find(" | ") + 3;
        rows[line.substr(a, line.find(" | ", a) - a)] = line;
    }
    return rows;
}

// A node id names a position in its round's list; the report speaks of hosts by address.
TEST_P(SessionServiceTest, ReportKeepsEveryHostsResultsUnderItsOwnAddressWhenTheListChanges) {
    auto service = start();
    auto client = clientFor(*service);
    const std::string s = uniqueId("S-");
    auto round = [&](std::int64_t n, const std::vector<std::pair<std::string, std::string>> &statuses) {
        Json results = Json::array();
        for (const auto &[node, status] : statuses) {
            // Each node gets two results with the same status, so a passing node shows 2/2 passed
            // per round.
            results.push_back(result("health.1.10", node, status, {{"error_message", "Xid 79 on GPU 3"}}));
            results.push_back(result("health.1.16", node, status, {{"error_message", "GPU 3 fell off the bus"}}));
        }
        // Every round is the R1 step, told apart only by its round number.
        return runTask(client->submitStep(s, "R1", n, results)).ok();
    };
    // Round 1 on four hosts: the third fails. The operator drops it from the list; round 2
    // passes on the three others, the fourth host now being gpu-node-03.
    ASSERT_TRUE(runTask(client->createSession(s, {"node-1", "node-2", "node-3", "node-4"})).ok());
    // Round 1's inventory: 7 GPUs for the third host (gpu-node-03) and 8 for the fourth.
    ASSERT_TRUE(runTask(client->pushInventory(s, {{"gpu-node-03", {{"gpus", 7}}}, {"gpu-node-04", {{"gpus", 8}}}})).ok());
    ASSERT_TRUE(round(1, {{"gpu-node-01", "PASSED"}, {"gpu-node-02", "PASSED"}, {"gpu-node-03", "FAILED"},
                          {"gpu-node-04", "PASSED"}}));
    // Creating the session again with its id replaces the address list. Ids are given again by
    // position, so node-4 becomes gpu-node-03.
    auto updated = runTask(client->createSession(s, {"node-1", "node-2", "node-4"}));
    ASSERT_TRUE(updated.ok());
    // This inventory, sent under gpu-node-03 in round 2, belongs to node-4 and must not replace
    // node-3's.
    ASSERT_TRUE(runTask(client->pushInventory(s, {{"gpu-node-03", {{"gpus", 8}}}})).ok());
    ASSERT_TRUE(round(2, {{"gpu-node-01", "PASSED"}, {"gpu-node-02", "PASSED"}, {"gpu-node-03", "PASSED"}}));
    auto report = runTask(client->generateReport(s));
    ASSERT_TRUE(report.ok()) << *report.error;
    const std::string md = (*report.value)["markdown"];
    const auto rows = nodeRows(md);
    EXPECT_EQ(rows.size(), 4u) << md;
    // node-1 held gpu-node-01 in both rounds and passed both checks each time.
    EXPECT_EQ(rows.at("node-1"), "| gpu-node-01 | node-1 | 2/2 passed | 2/2 passed | passed |") << md;
    // node-3 is missing from round 2, shown as "–", and its only round failed, which makes it a
    // hard failure.
    EXPECT_EQ(rows.at("node-3"), "| gpu-node-03 | node-3 | 0/2 passed | – | hard failure |") << md;
    // node-4 held gpu-node-04 in round 1 and gpu-node-03 in round 2, and both ids are listed.
    EXPECT_EQ(rows.at("node-4"), "| gpu-node-04, gpu-node-03 | node-4 | 2/2 passed | 2/2 passed | passed |") << md;
    EXPECT_NE(md.find("- node-3 health.1.16: hard failure (round 1 failed)"), std::string::npos) << md;
    EXPECT_EQ(md.find("node-4 health"), std::string::npos) << md;
    // The inventory is each host's own: node-3's seven GPUs were not overwritten by node-4's.
    EXPECT_NE(md.find("- gpus differs: 7 on 1 node(s) (node-3); 8 on 1 node(s) (node-4);"), std::string::npos) << md;
    // The diagnostic row names the host by address, with the id it held when it failed.
    EXPECT_NE(md.find("| node-3 (gpu-node-03) | health.1.10 |"), std::string::npos) << md;  // its diagnostic
}

// A list reordered between rounds, a host added and a host moved: rows follow the addresses.
TEST_P(SessionServiceTest, ReportFollowsHostsThroughReorderedAndGrowingLists) {
    auto service = start();
    auto client = clientFor(*service);
    const std::string s = uniqueId("S-");
    ASSERT_TRUE(runTask(client->createSession(s, {"a.example", "b.example"})).ok());
    ASSERT_TRUE(runTask(client->submitStep(s, "R1", 1, Json::array({
        result("health.1.6", "gpu-node-01", "FAILED", {{"error_message", "offset 250 ms"}}),
        result("health.1.6", "gpu-node-02", "PASSED")}))).ok());
    // Round 2: c added in front, a moved to the end.
    ASSERT_TRUE(runTask(client->createSession(s, {"c.example", "b.example", "a.example"})).ok());
    // Round 2 ids by position: gpu-node-01 is c, gpu-node-02 is b and gpu-node-03 is a.
    ASSERT_TRUE(runTask(client->submitStep(s, "R1", 2, Json::array({
        result("health.1.6", "gpu-node-01", "FAILED", {{"error_message", "offset 900 ms"}}),
        result("health.1.6", "gpu-node-02", "PASSED"),
        result("health.1.6", "gpu-node-03", "PASSED")}))).ok());
    auto report = runTask(client->generateReport(s));
    ASSERT_TRUE(report.ok()) << *report.error;
    const std::string md = (*report.value)["markdown"];
    const auto rows = nodeRows(md);
    // a failed in round 1 as gpu-node-01 and passed in round 2 as gpu-node-03, so it is marginal.
    EXPECT_EQ(rows.at("a.example"), "| gpu-node-01, gpu-node-03 | a.example | 0/1 passed | 1/1 passed | marginal |") << md;
    EXPECT_EQ(rows.at("b.example"), "| gpu-node-02 | b.example | 1/1 passed | 1/1 passed | passed |") << md;
    // c exists only in round 2, where it failed, so it is a hard failure with "–" for round 1.
    EXPECT_EQ(rows.at("c.example"), "| gpu-node-01 | c.example | – | 0/1 passed | hard failure |") << md;
    // The open issue names the host that failed in round 2, with the id it held then.
    EXPECT_NE(md.find("### health.1.6 on c.example (gpu-node-01)"), std::string::npos) << md;
    // a passed the latest round, so the report gives it no open issue.
    EXPECT_EQ(md.find("### health.1.6 on a.example"), std::string::npos) << md;
}

INSTANTIATE_TEST_SUITE_P(Databases, SessionServiceTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto &info) { return info.param; });

TEST(SessionPostgres, TwoServicesWriteOneSessionAtOnce) {
    test::PostgresServer *pg = sharedPostgres();
    ASSERT_TRUE(pg->failure().empty()) << pg->failure();
    ServiceOptions options;
    options.database = QString::fromStdString(pg->url());
    // Two workstations: two services, each with its own connection, on one database.
    EmbeddedSessionService a(options), b(options);
    const std::string s = uniqueId("S-");
    // Each writer sends 40 single-record log batches, then one inventory.
    constexpr int kBatches = 40;
    auto writer = [&](const EmbeddedSessionService &service, const char *who, int *acknowledged) {
        // Both writers create the same session with the same list. The answer is not checked,
        // because one of the two may find the session already there.
        raw(service, "POST", "/api/v1/sessions", Json{{"session_id", s}, {"cluster_ips", {"10.0.0.1", "10.0.0.2"}}}.dump());
        for (int i = 0; i < kBatches; ++i) {
            // The writer's node id and the batch index make all 2 × 40 records distinct, so no
            // record may be taken for a retry of another.
            const Json body = {{"logs", Json::array({{{"step", "R1"}, {"node_id", who}, {"test_id", std::to_string(i)}}})}};
            const RawReply r = raw(service, "POST", "/api/v1/sessions/" + s + "/logs", body.dump());
            if (r.status == 200 && r.body["inserted"] == 1) ++*acknowledged;
        }
        // Each writer stores inventory under its own node id, so both entries must survive.
        const Json inv = {{"inventory", {{who, {{"writer", who}}}}}};
        if (raw(service, "POST", "/api/v1/sessions/" + s + "/inventory", inv.dump()).status == 200) ++*acknowledged;
    };
    int ackA = 0, ackB = 0;
    std::thread ta(writer, std::cref(a), "gpu-node-01", &ackA);
    std::thread tb(writer, std::cref(b), "gpu-node-02", &ackB);
    ta.join();
    tb.join();
    // 40 log inserts plus the inventory give 41 acknowledgements per writer.
    EXPECT_EQ(ackA, kBatches + 1);
    EXPECT_EQ(ackB, kBatches + 1);
    const Json data = stored(options.database, s);
    EXPECT_EQ(data["log_records"], 2 * kBatches);
    EXPECT_EQ(data["inventory"].size(), 2u);
    // Two nodes from the two-address list, although both services created the session.
    EXPECT_EQ(data["nodes"].size(), 2u);
}

TEST(SessionEmbedded, ProviderStartsAndStopsTheEmbeddedService) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // The guards restore both variables when the test ends. Unsetting them makes the provider
    // embed the service.
    EnvGuard url("VELTO_CLOUD_URL");
    EnvGuard token("VELTO_CLOUD_TOKEN");
    qunsetenv("VELTO_CLOUD_URL");
    qunsetenv("VELTO_CLOUD_TOKEN");
    // XDG_DATA_HOME points to the temporary directory, so the database file is created as
    // velto-fennor/sessions.sqlite under it.
    EnvGuard data("XDG_DATA_HOME", home.path().toUtf8());
    QString address;
    {
        ApiProvider provider;
        ASSERT_TRUE(provider.embedsSessionService());
        address = provider.api().cloudBaseUrl();
        EXPECT_TRUE(address.startsWith(QStringLiteral("http://127.0.0.1:"))) << address.toStdString();
        auto &cloud = dynamic_cast<CloudFennorApi &>(provider.api()).cloudClient();
        EXPECT_TRUE(cloud.hasBearerToken());
        auto created = runTask(cloud.createSession("S-embedded", {"10.0.0.1"}));
        ASSERT_TRUE(created.ok()) << *created.error;
        EXPECT_TRUE(QFileInfo::exists(home.filePath(QStringLiteral("velto-fennor/sessions.sqlite"))));
        // toInt() & 0x0077 keeps Qt's group (0x0070) and other (0x0007) permission bits. 0 means
        // neither group nor others have any access.
        EXPECT_EQ(QFileInfo(home.filePath(QStringLiteral("velto-fennor"))).permissions().toInt() & 0x0077, 0)
            << "the session directory is open to other users";
        // A client without the process's token is refused: another local user cannot write.
        CloudClient stranger(address);
        // No token is set on this client, so the service must answer 401.
        auto refused = runTask(stranger.getSuggestions("S-embedded"));
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(refused.error->find("401"), std::string::npos) << *refused.error;
        // A second provider of the same process shares the running service.
        ApiProvider second;
        // A second provider in the same process gets the address of the service already running.
        EXPECT_EQ(second.api().cloudBaseUrl(), address);
    }
    // Gone with the last provider: the port no longer answers.
    httplib::Client probe(address.toStdString());
    // After both providers are gone the service is stopped. The short connection timeout keeps the
    // failed probe quick, and the Get must yield no result.
    probe.set_connection_timeout(2, 0);
    EXPECT_FALSE(probe.Get("/api/v1/health"));
    // The sessions stay in the file for the next start.
    EXPECT_EQ(stored(home.filePath(QStringLiteral("velto-fennor/sessions.sqlite")), "S-embedded")["nodes"].size(), 1u);
}

TEST(SessionEmbedded, ConfiguredAddressAndTokenWinOverTheEmbeddedService) {
    // With both variables set, the provider must connect to this address instead of embedding a
    // service.
    EnvGuard url("VELTO_CLOUD_URL", "http://127.0.0.1:9/");
    EnvGuard token("VELTO_CLOUD_TOKEN", "team-secret");
    ApiProvider provider;
    EXPECT_FALSE(provider.embedsSessionService());
    // The trailing slash of the configured URL is dropped.
    EXPECT_EQ(provider.api().cloudBaseUrl(), QStringLiteral("http://127.0.0.1:9"));
    EXPECT_TRUE(dynamic_cast<CloudFennorApi &>(provider.api()).cloudClient().hasBearerToken());
}

TEST(SessionProgram, OutsideLoopbackItNeedsAToken) {
    const QString program = qEnvironmentVariable("VELTO_BUILD_DIR") + QStringLiteral("/src/session/fennor-session");
    // The program must be built in VELTO_BUILD_DIR, or the test stops here.
    ASSERT_TRUE(QFileInfo::exists(program)) << program.toStdString();
    QTemporaryDir dir;
    QProcess refused;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("VELTO_SESSION_TOKEN"));
    refused.setProcessEnvironment(env);
    // Output and errors share one channel, so the message naming VELTO_SESSION_TOKEN is found
    // whichever stream the program writes it to.
    refused.setProcessChannelMode(QProcess::MergedChannels);
    refused.start(program, {QStringLiteral("--listen"), QStringLiteral("0.0.0.0:0"), QStringLiteral("--db"),
                            dir.filePath(QStringLiteral("a.sqlite"))});
    ASSERT_TRUE(refused.waitForFinished(20000));
    // Listening on every interface without a token makes the program exit with code 2.
    EXPECT_EQ(refused.exitCode(), 2);
    EXPECT_TRUE(refused.readAll().contains("VELTO_SESSION_TOKEN"));
    // The refusal comes before the database is opened, so the file is never created.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("a.sqlite"))));

    // With a token set, every request must carry it, on loopback too.
    QProcess served;
    // Only the token is added to the environment; the listen address is now loopback.
    env.insert(QStringLiteral("VELTO_SESSION_TOKEN"), QStringLiteral("team-secret"));
    served.setProcessEnvironment(env);
    served.start(program, {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--db"),
                           dir.filePath(QStringLiteral("b.sqlite"))});
    ASSERT_TRUE(served.waitForReadyRead(20000));
    const QString line = QString::fromUtf8(served.readLine());
    // The fourth space-separated word of the first output line is the address the program listens
    // on.
    const QString address = line.section(' ', 3, 3);
    ASSERT_TRUE(address.startsWith(QStringLiteral("http://127.0.0.1:"))) << line.toStdString();
    httplib::Client client(address.toStdString());
    auto anonymous = client.Get("/api/v1/health");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 401);
    auto allowed = client.Get("/api/v1/health", {{"Authorization", "Bearer team-secret"}});
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, 200);
    // terminate sends SIGTERM on Unix, and the program must end on it with exit code 0.
    served.terminate();
    EXPECT_TRUE(served.waitForFinished(20000));
    EXPECT_EQ(served.exitCode(), 0);
}

// The rule text is refined by an OpenAI-compatible endpoint when one is configured, and kept
// when the endpoint fails or hangs.
TEST(SessionRefinement, ModelAnswersFailsAndHangs) {
    std::atomic<int> hanging{0};
    // The fake model chooses its answer by the test named in the prompt: health.1.4 gets an
    // answer, health.1.6 gets a 500, and any other test waits 1500 ms.
    test::LoopbackHttpServer model([&](const test::HttpRequest &request) {
        test::HttpResponse response;
        if (request.body.find("health.1.4 on") != std::string::npos) {
            // The answer is padded with spaces, and the stored suggestion must be trimmed.
            response.body = Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", "  Swap is on: turn it off.  "}}}}}}}.dump();
        } else if (request.body.find("health.1.6 on") != std::string::npos) {
            response.status = 500;
            response.body = R"({"error":"overloaded"})";
        } else {
            ++hanging;
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            response.body = Json{{"choices", {{{"message", {{"content", "too late"}}}}}}}.dump();
        }
        return response;
    });
    QTemporaryDir dir;
    ServiceOptions options;
    options.database = dir.filePath(QStringLiteral("s.sqlite"));
    // Requests go to this base plus /chat/completions, which the path check at the end expects.
    options.llm.url = QString::fromStdString(model.url() + "/v1");
    options.llm.model = QStringLiteral("local-model");
    options.llm.apiKey = "llm-key";
    // 300 ms is far below the fake model's 1500 ms wait, so the third request always times out.
    options.llm.timeoutMs = 300;
    EmbeddedSessionService service(options);
    auto client = clientFor(service);
    ASSERT_TRUE(runTask(client->createSession("S-llm", {"10.0.0.1"})).ok());
    ASSERT_TRUE(runTask(client->submitStep("S-llm", "R1", 1, Json::array({
        result("health.1.4", "gpu-node-01", "FAILED", {{"error", "SwapTotal 8 GiB"}}),
        result("health.1.6", "gpu-node-01", "FAILED", {{"error", "offset 250 ms"}}),
        result("health.1.7", "gpu-node-01", "FAILED", {{"error", "memlock 64 KiB"}})}))).ok());
    std::map<std::string, Json> byTest;
    const auto fetch = [&] {
        byTest.clear();
        auto listed = runTask(client->getSuggestions("S-llm"));
        if (listed.ok())
            for (const Json &sg : *listed.value) byTest[sg["test_id"]] = sg;
    };
    // Refinement happens after the submit has been answered, so the suggestions are polled until
    // health.1.4's source turns to "llm".
    ASSERT_TRUE(test::spinUntil([&] {
        fetch();
        return byTest["health.1.4"]["source"] == "llm";
    }));
    EXPECT_EQ(byTest["health.1.4"]["suggestion"], "Swap is on: turn it off.");
    // Past the time-out of the hanging request, both others still carry the rule text.
    ASSERT_TRUE(test::spinUntil([&] { return hanging > 0; }));
    QTest::qWait(1000);  // past the hanging request's time-out: the others must not change
    fetch();
    for (const char *id : {"health.1.6", "health.1.7"}) {
        EXPECT_EQ(byTest[id]["source"], "rule") << id;
        EXPECT_NE(byTest[id]["suggestion"].get<std::string>().find("Next step: "), std::string::npos) << id;
    }
    // Exactly three requests, one for each failed result, with the configured model name and key.
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer llm-key");
    EXPECT_EQ(Json::parse(requests[0].body)["model"], "local-model");
}

TEST(SessionProgram, CliValidateStartsTheEmbeddedServiceWithoutACloudAddress) {
    const QString cli = qEnvironmentVariable("VELTO_BUILD_DIR") + QStringLiteral("/src/cli/fennor-cli");
    // The CLI is optional in the build, so its absence skips the test rather than failing it.
    if (!QFileInfo::exists(cli)) GTEST_SKIP() << "fennor-cli is not built";
    QTemporaryDir home;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("VELTO_CLOUD_URL"));
    // No cloud address and a temporary data home, so the CLI must start the embedded service with
    // its file under that home.
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.path());
    process.setProcessEnvironment(env);
    process.start(cli, {QStringLiteral("validate"), QStringLiteral("--session"), QStringLiteral("S-cli")});
    ASSERT_TRUE(process.waitForFinished(60000));
    // No workers: the round fails at once, but the embedded service was up for it.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    // The output must say there are no workers, and the database file must exist, showing the
    // service ran.
    EXPECT_TRUE(process.readAllStandardOutput().contains("no active workers"));
    EXPECT_TRUE(QFileInfo::exists(home.filePath(QStringLiteral("velto-fennor/sessions.sqlite"))));
}

TEST(SessionSchema, MigratesOnceAndRefusesANewerSchema) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("s.sqlite"));
    const auto url = session::DatabaseUrl::parse(QStringLiteral("sqlite:") + path);
    int version = 0;
    {
        session::SessionStore store(url);
        // The version reached after the first open, which must be at least 1.
        version = store.schemaVersion();
        EXPECT_GE(version, 1);
    }
    {
        // Opening again applies nothing twice.
        session::SessionStore store(url);
        // Opening a second time must leave the version as it was.
        EXPECT_EQ(store.schemaVersion(), version);
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("schema-check"));
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery insert(db);
        // A row one version above the current one, as a newer service would leave it.
        ASSERT_TRUE(insert.exec(QStringLiteral("INSERT INTO schema_migrations (version, applied_at) VALUES (%1, 'later')")
                                    .arg(version + 1)));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("schema-check"));
    // A service older than its database does not write into it.
    try {
        // Opening must throw. Reaching the next line means the newer schema was accepted.
        session::SessionStore store(url);
        ADD_FAILURE() << "a newer schema was accepted";
    } catch (const std::exception &e) {
        EXPECT_NE(std::string(e.what()).find("newer than this service knows"), std::string::npos) << e.what();
    }
}

// A database of the first schema, whose inventory was kept per node id, gets it per address.
TEST(SessionSchema, InventoryOfAnEarlierSchemaMovesToTheAddresses) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("old.sqlite"));
    const auto url = session::DatabaseUrl::parse(QStringLiteral("sqlite:") + path);
    { session::SessionStore store(url); }
    {
        // Back to the first schema, with a session of two nodes and their inventory.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("schema-v1"));
        // The store was opened once above to create the current schema. This connection then takes
        // it back to version 1.
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery sql(db);
        // Drops the newer tables, removes every migration above 1 and recreates the inventory
        // table keyed by node id. It then adds session S with two nodes, plus inventory for
        // gpu-node-02 and for gpu-node-09, which has no node row.
        for (const char *statement : {
                 "DROP TABLE round_nodes", "DROP TABLE node_inventory", "DELETE FROM schema_migrations WHERE version > 1",
                 "CREATE TABLE inventory (session_id TEXT NOT NULL REFERENCES sessions(id), node_id TEXT NOT NULL, "
                 "data TEXT NOT NULL, received_at TEXT NOT NULL, PRIMARY KEY (session_id, node_id))",
                 "INSERT INTO sessions VALUES ('S', 'then', 'then', '[\"10.0.0.1\",\"10.0.0.2\"]')",
                 "INSERT INTO nodes VALUES ('S', 'gpu-node-01', 1, '10.0.0.1'), ('S', 'gpu-node-02', 2, '10.0.0.2')",
                 "INSERT INTO inventory VALUES ('S', 'gpu-node-02', '{\"gpus\":7}', 'then'), "
                 "('S', 'gpu-node-09', '{\"gpus\":8}', 'then')"})
            ASSERT_TRUE(sql.exec(QString::fromLatin1(statement))) << statement;
    }
    // Removed before the store opens the file, once the connection's handle has gone out of scope.
    QSqlDatabase::removeDatabase(QStringLiteral("schema-v1"));
    session::SessionStore store(url);
    EXPECT_EQ(store.schemaVersion(), 2);
    // A node id without an address keeps its id.
    EXPECT_EQ(store.reportData("S")["inventory"].dump(), R"({"10.0.0.2":{"gpus":7},"gpu-node-09":{"gpus":8}})");
}
