/*
 * Runs the built CLI's validate subcommand against ScriptedAgents (HTTP agents answering on server
 * threads with agentReply bodies chosen per worker and test) and a loopback cloud server that
 * answers every request with an empty JSON object. runCli starts the process, waits up to four
 * minutes, and splits standard output into non-empty lines. The tests check the JSON-lines events
 * for count, key order and first and last events, along with the exit codes, the cloud submit
 * body, the usage texts, and the adaptive isolation messages.
 */
#include <gtest/gtest.h>

#include <QProcess>

#include "model/json.h"
#include "support/loopback_http.h"
#include "support/scripted_agents.h"

using namespace velto;
using velto::test::agentReply;
using velto::test::HttpRequest;
using velto::test::HttpResponse;
using velto::test::LoopbackHttpServer;
using velto::test::ScriptedAgents;

namespace {

struct CliRun {
    int exitCode = -1;
    // Empty lines are dropped by the split, so the count below holds only real events.
    std::vector<std::string> lines;  // standard output, one entry per line
    std::string err;
};

// Runs the built fennor-cli with the arguments. The agents answer on server threads while the
// test waits for the process.
CliRun runCli(const QStringList &args) {
    const QString binary = qEnvironmentVariable("VELTO_BUILD_DIR") + "/src/cli/fennor-cli";
    QProcess process;
    process.start(binary, args);
    EXPECT_TRUE(process.waitForStarted(30000)) << binary.toStdString();
    EXPECT_TRUE(process.waitForFinished(240000));
    CliRun run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    for (const QString &line : out.split('\n', Qt::SkipEmptyParts)) run.lines.push_back(line.toStdString());
    run.err = QString::fromUtf8(process.readAllStandardError()).toStdString();
    return run;
}

// Returns keys in the object's iteration order. The order checks below compare that with the order
// the CLI printed, so they hold only if parsing keeps the printed order.
std::vector<std::string> keysOf(const Json &object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

}  // namespace

// Runs once passing and once with worker 1 failing stress.power. Both runs must print the same
// number of events, and the exit code alone shows the outcome.
TEST(CliValidate, PrintsEveryEventAsOneOrderedJsonLineAndExitsByOutcome) {
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failing run" : "passing run");
        ScriptedAgents agents(2, [failing](int worker, const Json &values) {
            HttpResponse r;
            const bool fail = failing && worker == 1 && values["test_id"] == "stress.power";
            r.body = agentReply(Json{{"status", fail ? "FAILED" : "PASSED"}, {"metrics", {{"tflops_avg", 2}}}}, "o");
            return r;
        });
        LoopbackHttpServer cloud([](const HttpRequest &) { return HttpResponse{200, "{}", "application/json", -1}; });
        const auto urls = agents.urls();
        const CliRun run = runCli({"validate", "--worker", QString::fromStdString(urls[0]), "--worker",
                                   QString::fromStdString(urls[1]), "--cluster-ip", "10.9.8.7", "--cloud",
                                   QString::fromStdString(cloud.url()), "--session", "cli-s", "--round", "3"});
        EXPECT_EQ(run.exitCode, failing ? 1 : 0) << run.err;
        ASSERT_EQ(run.lines.size(), 2u + 5 * 2 + 90 + 1);
        const std::vector<std::string> order = {"type", "step", "test_id", "status", "message", "data"};
        for (const auto &line : run.lines) {
            const Json event = Json::parse(line);  // one complete object per line
            const auto keys = keysOf(event);
            // Keys are a subsequence of the fixed order.
            auto pos = order.begin();
            for (const auto &key : keys) {
                pos = std::find(pos, order.end(), key);
                ASSERT_NE(pos, order.end()) << line;
            }
        }
        const Json first = Json::parse(run.lines.front());
        // The first event omits test_id and status entirely rather than printing them as null.
        EXPECT_EQ(first.dump(), R"({"type":"step_start","step":"inventory","message":"Collecting Hardware Inventory","data":{"progress":0.0}})");
        // The fourth line is a test result, which carries all six keys and whose data begins with
        // progress.
        const Json result = Json::parse(run.lines[3]);
        EXPECT_EQ(keysOf(result), (std::vector<std::string>{"type", "step", "test_id", "status", "message", "data"}));
        EXPECT_EQ(keysOf(result["data"]).front(), "progress");
        const Json last = Json::parse(run.lines.back());
        EXPECT_EQ(last["type"], "validation_complete");
        // The completion event has no step key, and its status follows the run outcome.
        EXPECT_FALSE(last.contains("step"));
        EXPECT_EQ(last["status"], failing ? "fail" : "pass");
        // The cloud got the session and round from the options.
        bool sawSubmit = false;
        for (const auto &req : cloud.requests())
            if (req.path == "/api/v1/sessions/cli-s/steps/R1/submit") {
                sawSubmit = true;
                EXPECT_EQ(Json::parse(req.body)["round"], 3);
            }
        EXPECT_TRUE(sawSubmit);
    }
}

TEST(CliValidate, NoWorkersIsAFailedRunAndBadUsageExitsTwo) {
    // The cloud URL is never used, since with no --worker no agent is found and the run stops
    // after one event.
    const CliRun none = runCli({"validate", "--session", "s", "--cloud", "http://127.0.0.1:9"});
    EXPECT_EQ(none.exitCode, 1);
    ASSERT_EQ(none.lines.size(), 1u);
    EXPECT_EQ(Json::parse(none.lines[0])["message"],
              "Validation stopped: no active workers discovered. Start agents and retry.");

    // The option readers are the ones fennor-cli run shares: the same texts.
    const std::vector<std::pair<QStringList, std::string>> usage = {
        {{"validate"}, "--session is required"},
        {{"validate", "--worker", "http://127.0.0.1:1/"}, "--session is required"},
        {{"validate", "--session", "s", "--round", "two"}, "--round needs an integer from 1 to 1000, not 'two'"},
        {{"validate", "--session", "s", "--round", "0"}, "--round needs an integer from 1 to 1000, not '0'"},
        {{"validate", "--session", "s", "--bogus"}, "Unknown option"},
        {{"validate", "--session", "s", "--isolation", "halving"}, "--isolation needs bisection or adaptive, not 'halving'"},
        {{"validate", "--session", "s", "--isolation-groups", "0"}, "--isolation-groups needs an integer from 1 to 1024, not '0'"},
        {{"validate", "--session", "s", "--isolation-groups", "1025"},
         "--isolation-groups needs an integer from 1 to 1024, not '1025'"},
        {{"validate", "--session"}, "Missing value"},
    };
    for (const auto &[args, message] : usage) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const CliRun run = runCli(args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.lines.empty());
        EXPECT_NE(run.err.find("fennor-cli validate: " + message), std::string::npos) << run.err;
    }
    const CliRun help = runCli({"validate", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    ASSERT_FALSE(help.lines.empty());
    EXPECT_EQ(help.lines[0].rfind("Usage: fennor-cli validate", 0), 0u);
    // A usage error shows the reason, a blank line and the whole help.
    const std::string err = runCli({"validate"}).err;
    // A usage error prints the reason, a blank line, then the whole help, which ends with the same
    // last line that --help prints.
    EXPECT_EQ(err.rfind("fennor-cli validate: --session is required\n\nUsage: fennor-cli validate", 0), 0u) << err;
    EXPECT_TRUE(err.ends_with("\n" + help.lines.back() + "\n")) << err;
}

// Four workers, where worker index 2 fails one single-node test in any group. With adaptive
// isolation and two groups, the forecast is three rounds: the other three split into two groups,
// the suspect paired with the first passing node, then the three passing nodes together.
TEST(CliValidate, IsolationAdaptiveNarrowsAFailedStepWithAForecast) {
    // Four workers, the third fails a single-node test of R2 whatever group it runs in: it is
    // confirmed at once, beside the other three in two groups (--isolation-groups 2).
    ScriptedAgents agents(4, [](int worker, const Json &values) {
        HttpResponse r;
        const bool fail = worker == 2 && values["test_id"] == "inference.llama31_8b.single_node";
        r.body = agentReply(Json{{"status", fail ? "FAILED" : "PASSED"}}, "o");
        return r;
    });
    LoopbackHttpServer cloud([](const HttpRequest &) { return HttpResponse{200, "{}", "application/json", -1}; });
    QStringList args = {"validate", "--cloud", QString::fromStdString(cloud.url()), "--session", "cli-s",
                        "--isolation", "adaptive", "--isolation-groups", "2"};
    for (const auto &url : agents.urls()) args << "--worker" << QString::fromStdString(url);
    const CliRun run = runCli(args);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    std::vector<std::string> messages;
    for (const auto &line : run.lines) {
        const Json event = Json::parse(line);
        // Only events of type bisection are collected, even in adaptive mode.
        if (event["type"] == "bisection") messages.push_back(event["message"]);
    }
    // The other three in two groups, the confirmation with the first node that passed, the
    // three together.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().rfind("Isolating failures among 4 IPs: forecast 3 rounds", 0), 0u) << messages.front();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Round 1: 2 groups at once (3 IPs)"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Round 2: 1 group at once (2 IPs)"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Round 3: 1 group at once (3 IPs)"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Isolated failing IP: gpu-node-03"), messages.end());
    EXPECT_EQ(messages.back().rfind("Isolation done in ", 0), 0u) << messages.back();
    // Adaptive mode must not use the bisection wording in any message.
    for (const auto &m : messages) EXPECT_EQ(m.find("Bisecting"), std::string::npos) << m;
}
