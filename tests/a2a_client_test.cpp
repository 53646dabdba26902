/*
 * These tests run the A2A client against in-process loopback HTTP servers and check what it sends
 * and how it reads replies. They cover the JSON-RPC envelope, agent card discovery, how statuses
 * and malformed bodies become error kinds, many requests in flight on one client, plain GET probes
 * and close. Each test gives a LoopbackHttpServer a handler that returns a canned HttpResponse. It
 * then drives a client coroutine with runTask, which yields either a value or an error string that
 * starts with a kind such as "NetworkError: ". Finally it inspects the error text or the requests
 * the server recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include <QUuid>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "clients/a2a/a2a_client.h"
#include "model/net_errors.h"
#include "support/loopback_http.h"
#include "support/run_task.h"

using namespace velto;
using velto::test::HttpRequest;
using velto::test::HttpResponse;
using velto::test::LoopbackHttpServer;
using velto::test::runTask;

namespace {

// Iteration order is kept, so the envelope test can check the order in which keys were serialized,
// not only that they are present.
std::vector<std::string> keysOf(const Json &object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Builds the smallest reply that sendMessage accepts as success: a JSON-RPC result with an agent
// role and the given parts.
std::string okReply(const Json &parts) {
    return Json{{"jsonrpc", "2.0"}, {"id", "x"}, {"result", {{"role", "agent"}, {"parts", parts}}}}
        .dump();
}

HttpResponse respond(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// A port on which nothing listens: bound by a server that is then shut down.
int closedPort() {
    int port;
    {
        LoopbackHttpServer gone([](const HttpRequest &) { return HttpResponse{}; }, 1);
        port = gone.port();
    }
    return port;
}

}  // namespace

// Two identical sends are checked field by field: method, path, content type, key order at every
// level, and a single data part. In that part the skill comes first, ahead of the caller's values
// in the order they were set.
TEST(A2aEnvelope, KeysInWireOrderWithFreshDistinctIds) {
    LoopbackHttpServer agent([](const HttpRequest &) {
        return respond(200, okReply(Json::array({{{"kind", "text"}, {"text", "out"}}})));
    });
    A2aClient client;
    Json values = Json::object();
    values["test_id"] = "health.1.1";
    values["node_id"] = "gpu-node-01";
    values["RANK"] = 3;
    ASSERT_TRUE(runTask(client.sendMessage(agent.url() + "/", values, "host-check")).ok());
    ASSERT_TRUE(runTask(client.sendMessage(agent.url() + "/", values, "host-check")).ok());

    const auto requests = agent.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::set<std::string> ids;
    for (const auto &req : requests) {
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.path, "/");  // the endpoint is the base URL itself
        EXPECT_EQ(req.header("Content-Type"), "application/json");
        const Json env = Json::parse(req.body);
        EXPECT_EQ(keysOf(env), (std::vector<std::string>{"jsonrpc", "id", "method", "params"}));
        EXPECT_EQ(env["jsonrpc"], "2.0");
        EXPECT_EQ(env["method"], "message/send");
        EXPECT_EQ(keysOf(env["params"]), std::vector<std::string>{"message"});
        const Json &msg = env["params"]["message"];
        EXPECT_EQ(keysOf(msg), (std::vector<std::string>{"messageId", "role", "parts"}));
        EXPECT_EQ(msg["role"], "user");
        ASSERT_EQ(msg["parts"].size(), 1u);
        EXPECT_EQ(keysOf(msg["parts"][0]), (std::vector<std::string>{"type", "data"}));
        EXPECT_EQ(msg["parts"][0]["type"], "data");
        // The dump fixes both content and order: "skill" first, then test_id, node_id and RANK as
        // inserted.
        EXPECT_EQ(msg["parts"][0]["data"].dump(),
                  R"({"skill":"host-check","test_id":"health.1.1","node_id":"gpu-node-01","RANK":3})");
        // In each request both the envelope id and the message id must parse as random (version 4)
        // UUIDs.
        for (const Json *id : {&env["id"], &msg["messageId"]}) {
            const std::string text = id->get<std::string>();
            EXPECT_EQ(QUuid::fromString(QString::fromStdString(text)).version(), QUuid::Random) << text;
            ids.insert(text);
        }
    }
    // Two requests with two ids each give four; a set of size four means no value repeated within
    // or across requests.
    EXPECT_EQ(ids.size(), 4u) << "no id or messageId is ever repeated";
}

// buildJsonRpc is called directly. A "skill" key among the values replaces the skill argument's
// value but stays in first position, so the data becomes {"skill":"override","a":1}.
TEST(A2aEnvelope, SkillEntryAmongValuesReplacesTheSkillInFirstPlace) {
    const Json env = A2aClient::buildJsonRpc("host-check", Json{{"a", 1}, {"skill", "override"}});
    EXPECT_EQ(env["params"]["message"]["parts"][0]["data"].dump(), R"({"skill":"override","a":1})");
}

// The card is fetched from /.well-known/agent.json under the base URL. A trailing slash on the
// base is not doubled, and a base with a path such as /agent keeps that path in front.
TEST(A2aDiscover, CardUrlWithAndWithoutTrailingSlashAndParsedCard) {
    const Json card = {{"name", "worker"},
                       {"description", "GPU worker"},
                       {"url", "http://node:9200/"},
                       {"version", "1.2.0"},
                       {"capabilities", {{"streaming", false}}},
                       {"skills",
                        Json::array({{{"id", "host-check"},
                                      {"name", "Host check"},
                                      {"description", "d"},
                                      {"tags", {"health"}}}})}};
    LoopbackHttpServer agent([&](const HttpRequest &req) {
        // Any other path gets 404, so a wrongly built card URL would fail discovery instead of
        // passing silently.
        if (req.path.find("/.well-known/agent.json") == std::string::npos) return respond(404, "");
        return respond(200, card.dump());
    });
    A2aClient client;
    // Two discoveries here plus the /agent one below account for the three recorded requests.
    for (const std::string base : {agent.url(), agent.url() + "/"}) {
        auto out = runTask(client.discover(base));
        ASSERT_TRUE(out.ok()) << *out.error;
        EXPECT_EQ(out.value->name, "worker");
        EXPECT_EQ(out.value->version, "1.2.0");
        EXPECT_EQ(out.value->streaming, std::optional<bool>(false));
        ASSERT_EQ(out.value->skills.size(), 1u);
        EXPECT_EQ(out.value->skills[0].id, "host-check");
        EXPECT_EQ(out.value->skills[0].tags, std::vector<std::string>{"health"});
        // An absent "examples" key stays an empty optional, not an empty list.
        EXPECT_FALSE(out.value->skills[0].examples.has_value());
    }
    ASSERT_TRUE(runTask(client.discover(agent.url() + "/agent")).ok());
    const auto requests = agent.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/.well-known/agent.json");
    EXPECT_EQ(requests[1].path, "/.well-known/agent.json");
    EXPECT_EQ(requests[2].path, "/agent/.well-known/agent.json");
    EXPECT_EQ(requests[0].method, "GET");
}

// Only status 200 counts as success for both calls; 201, 204, 302 and errors fail with the status
// in the message. On a 200 reply, a JSON-RPC error object fails the send with its message, or with
// "Unknown A2A error" when the message is missing. The error wins even when a result is also
// present.
TEST(A2aStatus, OnlyTwoHundredCountsAndErrorObjectsBecomeA2aExceptions) {
    struct Case {
        int status;
        std::string body;
        std::string sendError;      // "" = success
        std::string discoverError;  // for the same reply to a card fetch
    };
    const std::string card = R"({"name":"n","description":"d","url":"u","version":"v","skills":[]})";
    const std::vector<Case> cases = {
        {200, okReply(Json::array()), "", "TypeError"},
        {201, okReply(Json::array()), "A2aException: message/send failed: 201",
         "A2aException: Agent card fetch failed: 201"},
        {204, "", "A2aException: message/send failed: 204", "A2aException: Agent card fetch failed: 204"},
        {404, card, "A2aException: message/send failed: 404", "A2aException: Agent card fetch failed: 404"},
        {422, R"({"detail":"bad"})", "A2aException: message/send failed: 422",
         "A2aException: Agent card fetch failed: 422"},
        {500, "oops", "A2aException: message/send failed: 500", "A2aException: Agent card fetch failed: 500"},
        {302, "", "A2aException: message/send failed: 302", "A2aException: Agent card fetch failed: 302"},
        {200, R"({"jsonrpc":"2.0","id":"1","error":{"code":-32000}})", "A2aException: Unknown A2A error", ""},
        {200, R"({"jsonrpc":"2.0","id":"1","error":{}})", "A2aException: Unknown A2A error", ""},
        {200, R"({"jsonrpc":"2.0","id":"1","error":{"code":-32601,"message":"Method not found"}})",
         "A2aException: Method not found", ""},
        {200, R"({"error":{"message":"busy"},"result":{"parts":[]}})", "A2aException: busy", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        LoopbackHttpServer agent([&](const HttpRequest &req) {
            // When discovery should succeed, the card path gets a valid card. Otherwise it gets
            // the same reply as the send, so one reply is checked against both calls. For the
            // first case that reply is a message, not a card, hence TypeError.
            if (req.path == "/.well-known/agent.json" && c.discoverError.empty())
                return respond(c.status, card);
            HttpResponse r = respond(c.status, c.body);
            // The redirect carries an empty plain-text body; both calls must still fail naming
            // 302.
            if (c.status == 302) r.body = "", r.contentType = "text/plain";
            return r;
        });
        A2aClient client;
        auto sent = runTask(client.sendMessage(agent.url() + "/", Json::object(), "host-check"));
        if (c.sendError.empty()) {
            EXPECT_TRUE(sent.ok()) << *sent.error;
        } else {
            // value_or("<success>") makes an unexpected success show up in the failure text
            // instead of dereferencing an empty error.
            EXPECT_EQ(sent.error.value_or("<success>"), c.sendError);
        }
        auto found = runTask(client.discover(agent.url()));
        if (c.discoverError.empty()) {
            EXPECT_TRUE(found.ok()) << *found.error;
        } else {
            // rfind(prefix, 0) == 0 is a starts-with test; the discovery error may carry more text
            // after the status.
            EXPECT_EQ(found.error.value_or("<success>").rfind(c.discoverError, 0), 0u) << *found.error;
        }
    }
}

// Bodies that are not JSON end as FormatException. JSON of the wrong shape ends as TypeError, and
// a connection cut mid-body ends as NetworkError. A 6 MiB text part still succeeds, so size alone
// is not rejected.
TEST(A2aMalformedReplies, EndAsFormatTypeOrNetworkErrors) {
    const std::string bigText(6 * 1024 * 1024, 'x');
    struct Case {
        std::string name;
        HttpResponse reply;
        std::string errorPrefix;  // "" = success
    };
    HttpResponse dropped = respond(200, okReply(Json::array({{{"kind", "text"}, {"text", bigText}}})));
    // The server closes the connection after 100 bytes of a body several megabytes long, so the
    // client sees a truncated transfer rather than a complete bad body.
    dropped.dropAfterBytes = 100;
    const std::vector<Case> cases = {
        {"not json", respond(200, "<html>hello</html>"), "FormatException: "},
        {"empty body", respond(200, ""), "FormatException: "},
        {"truncated json", respond(200, R"({"result":{"parts":[)"), "FormatException: "},
        {"megabytes of garbage", respond(200, std::string(8 * 1024 * 1024, '#')), "FormatException: "},
        {"deeply nested", respond(200, std::string(2 * 1024 * 1024, '[')), "FormatException: "},
        {"array at top", respond(200, "[1,2]"), "TypeError: "},
        {"no result", respond(200, R"({"jsonrpc":"2.0"})"), "TypeError: "},
        {"result not object", respond(200, R"({"result":"done"})"), "TypeError: "},
        {"parts not list", respond(200, R"({"result":{"parts":{"kind":"text"}}})"), "TypeError: "},
        {"part not object", respond(200, R"({"result":{"parts":[7]}})"), "TypeError: "},
        {"data not object", respond(200, R"({"result":{"parts":[{"kind":"data","data":[1]}]}})"), "TypeError: "},
        {"data missing", respond(200, R"({"result":{"parts":[{"type":"data"}]}})"), "TypeError: "},
        {"text a number", respond(200, R"({"result":{"parts":[{"text":5}]}})"), "TypeError: "},
        {"kind a number", respond(200, R"({"result":{"parts":[{"kind":1}]}})"), "TypeError: "},
        {"role a list", respond(200, R"({"result":{"role":[],"parts":[]}})"), "TypeError: "},
        {"error message a number", respond(200, R"({"error":{"message":3}})"), "TypeError: "},
        {"error a string", respond(200, R"({"error":"bad"})"), "TypeError: "},
        {"dropped mid reply", dropped, "NetworkError: "},
        {"megabytes of valid text", respond(200, okReply(Json::array({{{"kind", "text"}, {"text", bigText}}}))), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer agent([&](const HttpRequest &) { return c.reply; });
        A2aClient client;
        auto out = runTask(client.sendMessage(agent.url() + "/", Json::object(), "host-check"));
        if (c.errorPrefix.empty()) {
            ASSERT_TRUE(out.ok()) << *out.error;
            // Only the large-text case reaches here. Comparing sizes keeps a 6 MiB string out of
            // any failure output.
            EXPECT_EQ(out.value->firstText()->size(), bigText.size());
        } else {
            EXPECT_EQ(out.error.value_or("<success>").rfind(c.errorPrefix, 0), 0u)
                << out.error.value_or("<success>");
        }
    }
}

// Each bad card changes one field of a valid card to the wrong type, or removes a required key.
// Every variant must fail discovery with TypeError or FormatException. Optional parts, such as
// capabilities and a skill's tags, may be absent.
TEST(A2aMalformedReplies, CardsOfTheWrongShapeFailDiscovery) {
    const Json good = Json::parse(
        R"({"name":"n","description":"d","url":"u","version":"v","capabilities":{"streaming":true},)"
        R"("skills":[{"id":"i","name":"n","description":"d","tags":["a"],"examples":["e"]}]})");
    // Sets the value at a JSON pointer, e.g. "/skills/0/id" becomes 5 while the rest of the card
    // stays valid.
    auto with = [&](const std::string &pointer, Json value) {
        Json card = good;
        card[Json::json_pointer(pointer)] = std::move(value);
        return card.dump();
    };
    auto without = [&](const std::string &key) {
        Json card = good;
        card.erase(key);
        return card.dump();
    };
    const std::vector<std::string> bad = {
        with("/name", 1),           with("/url", nullptr),        with("/version", Json::array()),
        with("/skills", "none"),    with("/skills/0", "skill"),   with("/skills/0/id", 5),
        with("/skills/0/tags", "a"), with("/skills/0/examples/0", 1), with("/capabilities", "yes"),
        with("/capabilities/streaming", "yes"), without("description"), without("skills"),
        "[]", "not json", "",
    };
    std::size_t index = 0;
    // The handler reads index by reference. Each discover completes before the loop advances
    // index, so every request is answered with the current bad body.
    LoopbackHttpServer agent([&](const HttpRequest &) { return respond(200, bad[index]); });
    A2aClient client;
    for (; index < bad.size(); ++index) {
        SCOPED_TRACE(bad[index]);
        auto out = runTask(client.discover(agent.url()));
        ASSERT_TRUE(out.error.has_value());
        EXPECT_TRUE(out.error->rfind("TypeError: ", 0) == 0 || out.error->rfind("FormatException: ", 0) == 0)
            << *out.error;
    }
    // The same card without the optional parts parses.
    Json minimal = good;
    minimal.erase("capabilities");
    minimal["skills"][0].erase("tags");
    // Parsed directly without a server; removing tags leaves examples intact, and a missing
    // capabilities object leaves streaming unset.
    auto card = AgentCard::fromJson(minimal);
    EXPECT_FALSE(card.streaming.has_value());
    EXPECT_FALSE(card.skills[0].tags.has_value());
    EXPECT_EQ(card.skills[0].examples, std::vector<std::string>{"e"});
}

// A part counts as data when its kind, or lacking a kind its type, is "data". kind "text"
// overrides type "data", and a part with neither field reads as empty text. firstText and
// firstData return the first match of each and ignore later parts; with no parts both are empty.
TEST(A2aMessageModel, PartKindsAndFirstAccessors) {
    struct Case {
        const char *result;
        std::optional<std::string> firstText;
        std::optional<std::string> firstData;  // dumped
    };
    const Case cases[] = {
        {R"({"parts":[{"kind":"data","data":{"a":1}}]})", std::nullopt, R"({"a":1})"},
        {R"({"parts":[{"type":"data","data":{"b":2}}]})", std::nullopt, R"({"b":2})"},
        {R"({"parts":[{"kind":"text","type":"data","text":"k"}]})", "k", std::nullopt},
        {R"({"parts":[{}]})", "", std::nullopt},
        {R"({"parts":[{"kind":"file","text":"t"}]})", "t", std::nullopt},
        {R"({"role":"agent"})", std::nullopt, std::nullopt},
        {R"({"parts":[{"text":"one"},{"kind":"data","data":{"z":0,"a":1}},{"text":"two"},)"
         R"({"kind":"data","data":{}}]})",
         "one", R"({"z":0,"a":1})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        const A2aMessage msg = A2aMessage::fromJsonRpcResult(Json::parse(c.result));
        EXPECT_EQ(msg.firstText(), c.firstText);
        const auto data = msg.firstData();
        // Data is compared by its dump, so the key order {"z":0,"a":1} from the reply must
        // survive.
        EXPECT_EQ(data ? std::optional<std::string>(data->dump()) : std::nullopt, c.firstData);
    }
}

TEST(A2aConcurrency, ManyRequestsInFlightOnOneClientAnsweredOutOfOrder) {
    // Four agents; each holds its first six requests until all six have arrived (so they are in
    // flight together on the one client) and then answers them in reverse order of arrival.
    constexpr int kPerAgent = 6;
    struct Agent {
        std::mutex mutex;
        std::condition_variable cv;
        int arrived = 0;
        std::unique_ptr<LoopbackHttpServer> server;
    };
    std::vector<std::unique_ptr<Agent>> agents;
    for (int a = 0; a < 4; ++a) {
        auto agent = std::make_unique<Agent>();
        // Each request takes the lock, records its arrival position and wakes the others. It then
        // waits until six have arrived; if that takes more than 30 s, it answers 503 and the
        // client records a failure.
        agent->server = std::make_unique<LoopbackHttpServer>([raw = agent.get()](const HttpRequest &req) {
            const Json data = Json::parse(req.body)["params"]["message"]["parts"][0]["data"];
            int position;
            {
                std::unique_lock lock(raw->mutex);
                position = raw->arrived++;
                raw->cv.notify_all();
                if (!raw->cv.wait_for(lock, std::chrono::seconds(30), [&] { return raw->arrived >= kPerAgent; }))
                    return respond(503, "");  // not all in flight together
            }
            // The delay is 60 ms times (6 - position): the first arrival waits 360 ms and the
            // sixth 60 ms, so each agent answers in reverse arrival order.
            std::this_thread::sleep_for(std::chrono::milliseconds(60 * (kPerAgent - position)));
            // Echoing the request's n lets each task check that it got its own answer, not another
            // in-flight request's.
            return respond(200, okReply(Json::array({{{"kind", "data"}, {"data", {{"echo", data["n"]}}}}})));
        });
        agents.push_back(std::move(agent));
    }

    A2aClient client;
    std::vector<int> finished;  // request numbers in completion order
    std::vector<std::string> failures;
    // The tasks are kept alive here and not awaited one by one, so all 24 are started before any
    // completes.
    std::vector<QCoro::Task<void>> tasks;
    // Captureless lambda: url, n and the output pointers are coroutine parameters, which live in
    // the coroutine frame for the whole suspension.
    auto one = [](A2aClient *c, std::string url, int n, std::vector<int> *done,
                  std::vector<std::string> *errors) -> QCoro::Task<void> {
        try {
            Json values = Json::object();
            values["n"] = n;
            const A2aMessage reply = co_await c->sendMessage(url, std::move(values), std::string("host-check"));
            const auto data = reply.firstData();
            if (!data || (*data)["echo"] != n) errors->push_back("wrong answer for " + std::to_string(n));
            done->push_back(n);
        } catch (const std::exception &e) {
            errors->push_back(e.what());
            // A failed request still appends, with -1, so the count reaches total and the wait
            // below ends.
            done->push_back(-1);
        }
    };
    const int total = kPerAgent * static_cast<int>(agents.size());
    // n % 4 spreads the 24 requests so each agent gets exactly six, the number its handler waits
    // for.
    for (int n = 0; n < total; ++n)
        tasks.push_back(one(&client, agents[n % agents.size()]->server->url() + "/", n, &finished, &failures));
    ASSERT_TRUE(velto::test::spinUntil([&] { return static_cast<int>(finished.size()) == total; },
                                       std::chrono::seconds(90)));
    // The streamed message is only evaluated when the check fails, so front() is never called on
    // an empty vector.
    EXPECT_TRUE(failures.empty()) << failures.front();
    std::vector<int> sorted = finished;
    std::sort(sorted.begin(), sorted.end());
    // The sorted list equal to 0..23 shows every request finished exactly once and none recorded
    // -1.
    for (int n = 0; n < total; ++n) EXPECT_EQ(sorted[n], n);
    // Completion order that differs from request order shows the client did not serialize
    // requests.
    EXPECT_NE(finished, sorted) << "answers arrived in request order; expected reverse order per agent";
}

// httpGet yields true only for 200. 201 and 404 yield false rather than an error. A per-call
// timeout of 200 ms against a 3 s handler gives TimeoutError, and a refused connection gives
// NetworkError.
TEST(A2aHttpGet, TrueOnlyForStatusTwoHundredAndErrorsForDeadPeers) {
    LoopbackHttpServer agent([](const HttpRequest &req) {
        if (req.path == "/health") return respond(200, "ok");
        if (req.path == "/created") return respond(201, "");
        if (req.path == "/slow") {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            return respond(200, "");
        }
        return respond(404, "");
    });
    A2aClient client;
    EXPECT_EQ(runTask(client.httpGet(agent.url() + "/health")).value, std::optional<bool>(true));
    EXPECT_EQ(runTask(client.httpGet(agent.url() + "/created")).value, std::optional<bool>(false));
    EXPECT_EQ(runTask(client.httpGet(agent.url() + "/missing")).value, std::optional<bool>(false));
    auto slow = runTask(client.httpGet(agent.url() + "/slow", std::chrono::milliseconds(200)));
    EXPECT_EQ(slow.error.value_or("").rfind("TimeoutError: ", 0), 0u);
    auto refused = runTask(client.httpGet("http://127.0.0.1:" + std::to_string(closedPort()) + "/health"));
    EXPECT_EQ(refused.error.value_or("").rfind("NetworkError: ", 0), 0u);
}

TEST(A2aClose, AbortsRunningRequestsAndRefusesNewOnes) {
    LoopbackHttpServer agent([](const HttpRequest &) {
        // The 1.5 s delay keeps the request in flight long enough for close to hit it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return respond(200, okReply(Json::array()));
    });
    A2aClient client;
    std::optional<std::string> error;
    bool done = false;
    // The coroutine is invoked at once and held as a task without runTask, so the test can call
    // close while it waits for the reply.
    auto task = [](A2aClient *c, std::string url, std::optional<std::string> *err, bool *d) -> QCoro::Task<void> {
        try {
            Json values = Json::object();
            co_await c->sendMessage(url, std::move(values), std::string("host-check"));
        } catch (const std::exception &e) {
            *err = e.what();
        }
        *d = true;
    }(&client, agent.url() + "/", &error, &done);
    // Waiting until the server has seen the request makes close abort an in-flight request, not
    // one not yet sent.
    ASSERT_TRUE(velto::test::spinUntil([&] { return agent.requestCount() == 1; }));
    client.close();
    ASSERT_TRUE(velto::test::spinUntil([&] { return done; }));
    EXPECT_EQ(error.value_or("").rfind("NetworkError: ", 0), 0u) << error.value_or("<none>");
    EXPECT_TRUE(client.isClosed());
    // After close a new send fails with NetworkError, the same kind as the aborted one.
    auto later = runTask(client.sendMessage(agent.url() + "/", Json::object(), "host-check"));
    EXPECT_EQ(later.error.value_or("").rfind("NetworkError: ", 0), 0u);
}
