/*
 * Exercises RunViewModel, which folds a stream of ValidationEvents into ordered test results,
 * issue cards, progress and metric values, timeline rows and isolation findings, and the typed
 * readers that pull those fields out of an event's data. Each fixture test builds a model that
 * reads time from a FakeClock and resets it. It then feeds events through apply and ends the
 * stream with finishStream or failStream. The returned change flags, startSuggestions and log line
 * are checked against the model's getters. The helper builders fill the fields the model reads, so
 * a test varies only the test, node, status and extra data.
 */
#include <gtest/gtest.h>

#include "engine/run_view_model.h"
#include "model/event_readers.h"
#include "reporting/event_line.h"

using namespace velto;

namespace {

// Time moves only when advance is called, so every elapsed value the timeline test expects is an
// exact sum of the seconds passed here.
struct FakeClock {
    QDateTime t = QDateTime(QDate(2025, 3, 7), QTime(10, 0, 0));
    void advance(int seconds) { t = t.addSecs(seconds); }
};

// Builds an R4 test result whose top-level status is "pass" only for "PASSED" (anything else
// becomes "fail"), with the result's own fields in data and a one-entry metrics map.
ValidationEvent testResult(std::string test, std::string node, std::string status,
                           Json extra = Json::object()) {
    ValidationEvent e;
    e.type = EventType::testResult;
    e.step = "R4";
    e.testId = test;
    e.status = (status == "PASSED") ? "pass" : "fail";
    e.message = test + " on " + node + " " + status;
    e.data = Json{{"node", node}, {"test_id", test}, {"status", status},
                  {"metrics", {{"m", 1}}}, {"raw_output", "out " + node}};
    // Extra keys are written after the defaults, so {"raw_output", "second"} replaces "out n1" and
    // {"error", ...} adds a key the default data lacks.
    for (auto &[k, v] : extra.items()) e.data[k] = v;
    return e;
}

// The wire type name is mapped by eventTypeOf, so "step_start", "step_result" and "bisection"
// reach apply as their EventType values.
ValidationEvent stepEvent(std::string type, std::string step, std::optional<std::string> status,
                          std::string message) {
    ValidationEvent e;
    e.type = eventTypeOf(type);
    e.step = std::move(step);
    e.status = std::move(status);
    e.message = std::move(message);
    return e;
}

// A completion carries its verdict in status and its final values and issue list in data; the
// message is not checked.
ValidationEvent completion(std::string status, Json data) {
    ValidationEvent e;
    e.type = EventType::validationComplete;
    e.status = std::move(status);
    e.message = "done";
    e.data = std::move(data);
    return e;
}

// Reduces issues to their ids so a single comparison checks both which cards exist and their
// order.
std::vector<std::string> ids(const std::vector<ResolutionIssue> &issues) {
    std::vector<std::string> out;
    for (const auto &i : issues) out.push_back(i.id);
    return out;
}

}  // namespace

// Runs reset before each test, so every fixture test starts from an empty run; the later TEST
// cases build their own model.
class RunViewModelTest : public ::testing::Test {
protected:
    FakeClock clock;
    // clock is declared before model, so it is constructed first and the lambda, which reads
    // clock.t through this, sees every advance made later.
    RunViewModel model{[this] { return clock.t; }};
    void SetUp() override { model.reset(); }
};

// Trace of the first four results: a@n1, b@n1, a@n2, then a@n1 again removes the first record and
// appends the new one, giving b@n1, a@n2, a@n1 with the second result's fields.
TEST_F(RunViewModelTest, SameTestAndNodeReplacedAndMovedToEnd) {
    model.apply(testResult("a", "n1", "PASSED"));
    model.apply(testResult("b", "n1", "PASSED"));
    model.apply(testResult("a", "n2", "PASSED"));
    model.apply(testResult("a", "n1", "FAILED", {{"raw_output", "second"}}));
    const auto &results = model.testResults();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].testId, "b");
    EXPECT_EQ(results[1].node, "n2");
    EXPECT_EQ(results[2].toJson(),
              Json({{"test_id", "a"}, {"node", "n1"}, {"status", "FAILED"},
                    {"metrics", {{"m", 1}}}, {"raw_output", "second"}}));
    // Keys in this order.
    std::vector<std::string> keys;
    // Compares key order as well as content, since Json equality alone ignores the order in which
    // keys are written.
    const Json record = results[2].toJson();
    for (auto &[k, v] : record.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"test_id", "node", "status", "metrics", "raw_output"}));

    // Many replacements (which compact the storage) keep the order rule exactly.
    for (int round = 0; round < 300; ++round)
        for (const char *n : {"n1", "n2", "n3"}) model.apply(testResult("x", n, "PASSED"));
    // After 300 rounds of x on n1, n2 and n3 (900 replacements) plus this last x@n2, the three x
    // records sit in the order of their last write: n1, n3, n2, after the three older records.
    model.apply(testResult("x", "n2", "PASSED", {{"raw_output", "last"}}));
    const auto &after = model.testResults();
    ASSERT_EQ(after.size(), 6u);
    std::vector<std::string> order;
    for (const auto &r : after) order.push_back(r.testId + "@" + r.node);
    EXPECT_EQ(order, (std::vector<std::string>{"b@n1", "a@n2", "a@n1", "x@n1", "x@n3", "x@n2"}));
    EXPECT_EQ(after.back().rawOutput, "last");
    EXPECT_EQ(model.testResultCount(), 6u);
}

// An event with no node, a non-map metrics value and a test id only on the event shows which
// defaults the model fills in.
TEST_F(RunViewModelTest, TestResultDefaults) {
    ValidationEvent e;
    e.type = EventType::testResult;
    e.testId = "from-event";
    e.message = "m";
    e.data = Json{{"status", "ERROR"}, {"metrics", "not a map"}};
    auto r = model.apply(e);
    // "ERROR" counts as a failure, so the result both opens an issue card and asks for
    // suggestions.
    EXPECT_TRUE(r.startSuggestions);
    EXPECT_EQ(model.testResults().front().toJson(),
              Json({{"test_id", "from-event"}, {"node", "unknown-node"}, {"status", "ERROR"},
                    {"metrics", Json::object()}, {"raw_output", ""}}));
    ASSERT_EQ(model.issues().size(), 1u);
    // A card id is "ISS-" + test id + "-" + node, here built from the defaults "from-event" and
    // "unknown-node".
    EXPECT_EQ(model.issues()[0].id, "ISS-from-event-unknown-node");
    EXPECT_EQ(model.issues()[0].error, "from-event failed on unknown-node");
    EXPECT_EQ(model.issues()[0].category, "validation");

    // With no test id on the event or in data, the test id falls back to "unknown-test", and a
    // missing status is stored as empty text.
    e.testId.reset();
    e.data = Json{{"node", "n"}};
    r = model.apply(e);
    EXPECT_FALSE(r.startSuggestions);  // status "" is not a failure
    EXPECT_EQ(model.testResults().back().testId, "unknown-test");
    EXPECT_EQ(model.testResults().back().statusText, "");
}

TEST_F(RunViewModelTest, LiveIssueReplacedInPlaceAndPollStartedOnlyWhenIdle) {
    auto r = model.apply(testResult("t1", "n1", "FAILED", {{"error", "first"}}));
    EXPECT_TRUE(r.startSuggestions);
    EXPECT_TRUE(r.changes & RunViewModel::issuesChanged);
    // While a suggestion poll is running, further failures update cards but do not ask to start
    // another poll.
    model.setFetchingSuggestions(true);
    model.apply(testResult("t2", "n1", "ERROR"));
    // The same test and node again replaces card 0 in place, so its error text becomes "second"
    // and it keeps its position ahead of the t2 card.
    r = model.apply(testResult("t1", "n1", "FAILED", {{"error", "second"}}));
    EXPECT_FALSE(r.startSuggestions);
    // A new node makes a new card at the end; without an error key its text is "<test> failed on
    // <node>".
    r = model.apply(testResult("t1", "n2", "FAILED"));
    EXPECT_EQ(ids(model.issues()),
              (std::vector<std::string>{"ISS-t1-n1", "ISS-t2-n1", "ISS-t1-n2"}));
    EXPECT_EQ(model.issues()[0].error, "second");
    EXPECT_EQ(model.issues()[2].error, "t1 failed on n2");
    EXPECT_EQ(model.issues()[2].nodes, std::vector<std::string>{"n2"});
    // A passed result leaves the issue in place.
    r = model.apply(testResult("t1", "n1", "PASSED"));
    EXPECT_FALSE(r.changes & RunViewModel::issuesChanged);
    EXPECT_EQ(model.issues().size(), 3u);

    // The suggestion poll attaches suggestions; a new failure rebuilds the list from the
    // run's live issues, which carry none.
    auto withSuggestion = model.issues();
    // withSuggestion returns a changed card that is written back through setIssues, as the
    // suggestion poll does.
    withSuggestion[1] = withSuggestion[1].withSuggestion("reseat the GPU");
    model.setIssues(withSuggestion);
    EXPECT_EQ(model.issues()[1].suggestion, "reseat the GPU");
    model.setFetchingSuggestions(false);
    // Once fetching is off, a new failure asks for suggestions again and rebuilds the list from
    // live issues, so the suggestion attached to card 1 is gone and there are four cards.
    r = model.apply(testResult("t3", "n1", "FAILED"));
    EXPECT_TRUE(r.startSuggestions);
    EXPECT_EQ(model.issues().size(), 4u);
    EXPECT_FALSE(model.issues()[1].suggestion.has_value());
}

// Progress is clamped to 0..1 (1.7 shows as 1.0, -0.5 as 0.0), and a metric given as text ("9")
// leaves its value at 0.
TEST_F(RunViewModelTest, ProgressAndMetrics) {
    ValidationEvent e = stepEvent("step_start", "inventory", {}, "Collecting Hardware Inventory");
    e.data = Json{{"progress", 1.7}, {"throughput", 12.5}, {"tflops", "9"}, {"networkBandwidth", 3}};
    auto r = model.apply(e);
    EXPECT_DOUBLE_EQ(model.progress(), 1.0);
    EXPECT_DOUBLE_EQ(model.throughput(), 12.5);
    EXPECT_DOUBLE_EQ(model.tflops(), 0.0);  // not a number: ignored
    EXPECT_DOUBLE_EQ(model.networkBandwidth(), 3.0);
    // Exactly these two flags: a step_start for inventory changes no timeline row.
    EXPECT_EQ(r.changes, RunViewModel::progressChanged | RunViewModel::metricsChanged);
    // Data without throughput leaves the earlier 12.5 in place; only keys that are present change
    // a value.
    e.data = Json{{"progress", -0.5}};
    model.apply(e);
    EXPECT_DOUBLE_EQ(model.progress(), 0.0);
    EXPECT_DOUBLE_EQ(model.throughput(), 12.5);
}

TEST_F(RunViewModelTest, TimelineRows) {
    const auto row = [&](int i) { return model.timelineSteps()[i]; };
    auto r = model.apply(stepEvent("step_start", "inventory", {}, "Collecting Hardware Inventory"));
    // inventory is not one of the three stage rows, so neither its start nor its result changes
    // anything.
    EXPECT_EQ(r.changes, RunViewModel::noChange);
    model.apply(stepEvent("step_result", "inventory", "pass", "Hardware Inventory Collected"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(row(i).status, "pending");

    // R1 maps to row 0, R2 and R3 to row 1, R4 and R5 to row 2; the last step of each row closes
    // it.
    model.apply(stepEvent("step_start", "R1", {}, "Cluster Health Check (52 checks)"));
    const QDateTime r1Start = clock.t;
    clock.advance(30);
    model.apply(stepEvent("step_result", "R1", "pass", "Cluster Health Check PASSED"));
    EXPECT_EQ(row(0).status, "pass");
    EXPECT_EQ(row(0).message, "Cluster Health Check PASSED");
    EXPECT_EQ(row(0).startTime, r1Start);
    // 30 s passed between R1's start and its result, giving 30000 ms.
    EXPECT_EQ(row(0).elapsed, std::chrono::milliseconds(30000));

    model.apply(stepEvent("step_start", "R2", {}, "Full Cluster Inference (10 checks)"));
    const QDateTime r2Start = clock.t;
    clock.advance(10);
    model.apply(stepEvent("step_result", "R2", "fail", "Full Cluster Inference FAILED"));
    // A failed R2 does not close row 1 because R3 closes it; the row stays running with R2's start
    // message.
    EXPECT_EQ(row(1).status, "running");
    EXPECT_EQ(row(1).message, "Full Cluster Inference (10 checks)");
    model.apply(stepEvent("step_start", "R3", {}, "Full Cluster Training (8 checks)"));
    EXPECT_EQ(row(1).startTime, r2Start);  // already running: start kept
    EXPECT_EQ(row(1).message, "Full Cluster Inference (10 checks)");
    clock.advance(5);
    model.apply(stepEvent("step_result", "R3", "pass", "Full Cluster Training PASSED"));
    // The stage failed with its inference step: the passing training step does not close it as
    // passed.
    EXPECT_EQ(row(1).status, "fail");
    EXPECT_EQ(row(1).message, "Full Cluster Inference FAILED");
    // The row's elapsed runs from R2's start: 10 s plus 5 s gives 15000 ms.
    EXPECT_EQ(row(1).elapsed, std::chrono::milliseconds(15000));
    // R4 passing and R5 failing: the closing step's own failure.
    model.apply(stepEvent("step_result", "R4", "pass", "Single IP Stress PASSED"));
    // R4 is not the closing step of row 2, so its passing result leaves the row pending.
    EXPECT_EQ(row(2).status, "pending");

    // A closing result without status counts as pass; without a start time no elapsed.
    model.apply(stepEvent("step_result", "R5", {}, "Network Stress (Burn-in) done"));
    EXPECT_EQ(row(2).status, "pass");
    EXPECT_FALSE(row(2).elapsed.has_value());
    // Row ids are accepted as step ids too.
    model.apply(stepEvent("step_result", "Step3", "fail", "x"));
    EXPECT_EQ(row(2).status, "fail");
    // A step that maps to no row yields an empty row id.
    EXPECT_EQ(timelineRowFor("R9"), "");

    // Elapsed tick, Stop and a new run.
    clock.advance(60);
    model.tick();
    // 30 + 10 + 5 + 60 = 105 s, every advance since the run's first events.
    EXPECT_EQ(model.elapsed(), std::chrono::milliseconds((30 + 10 + 5 + 60) * 1000));
    // stop clears the run start, zeroes elapsed and puts every row back to pending with no start
    // time; a later tick keeps elapsed at 0.
    model.stop();
    EXPECT_FALSE(model.runStartedAt().has_value());
    EXPECT_EQ(model.elapsed(), std::chrono::milliseconds(0));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(row(i).status, "pending");
        EXPECT_FALSE(row(i).startTime.has_value());
    }
    model.tick();
    EXPECT_EQ(model.elapsed(), std::chrono::milliseconds(0));
}

TEST_F(RunViewModelTest, FailedCompletion) {
    ValidationEvent progress = stepEvent("step_result", "R1", "fail", "x");
    progress.data = Json{{"progress", 0.8}, {"throughput", 5}};
    model.apply(progress);
    model.apply(testResult("t", "n1", "FAILED"));
    // Only the last completion event before finishStream decides the outcome and supplies the
    // final values.
    model.apply(completion("pass", Json{{"progress", 1.0}}));  // replaced by the later one
    // Of the three issue entries, the one missing its node gets "unknown-node" and the text
    // "junk", not being a map, is skipped, which leaves two cards.
    model.apply(completion(
        "fail", Json{{"progress", 0.3},
                     {"tflops", 7.5},
                     {"issues", Json::array({Json{{"node", "gpu-node-01"}, {"test_id", "health.1.4"}, {"error", "ECC"}},
                                             Json{{"test_id", "x"}}, Json("junk")})}}));
    RunEnd end = model.finishStream();
    EXPECT_EQ(end.outcome, RunOutcome::failed);
    EXPECT_TRUE(end.startSuggestions);
    EXPECT_EQ(end.logLine, "[suggestions] Normal completion path: 2 issues, calling _fetchSuggestions");
    // Final progress 0.3 is below the 0.8 already shown, so the higher value stays.
    EXPECT_DOUBLE_EQ(model.progress(), 0.8);  // lower final progress leaves the higher value
    EXPECT_DOUBLE_EQ(model.throughput(), 5.0);  // absent: current value kept
    EXPECT_DOUBLE_EQ(model.tflops(), 7.5);
    // round starts at 1 and each failed completion raises it by one.
    EXPECT_EQ(model.round(), 2);
    // One failed round: the prompt, which speaks of two or more, stays hidden.
    EXPECT_FALSE(model.shouldShowSupportPrompt());
    EXPECT_EQ(ids(model.issues()), (std::vector<std::string>{"ISS-health.1.4-gpu-node-01", "ISS-x-unknown-node"}));
    EXPECT_EQ(model.issues()[1].error, "x failed on unknown-node");

    // The next run keeps the round; a second failure raises it again.
    model.reset();
    EXPECT_EQ(model.round(), 2);
    EXPECT_TRUE(model.issues().empty());
    EXPECT_TRUE(model.testResults().empty());
    EXPECT_DOUBLE_EQ(model.progress(), 0.0);
    EXPECT_EQ(model.status(), "ACTIVE");
    // An empty failed completion still counts as a failed round, raising round to 3 and showing
    // the support prompt.
    model.apply(completion("fail", Json::object()));
    EXPECT_EQ(model.finishStream().logLine, "[suggestions] Normal completion path: 0 issues, calling _fetchSuggestions");
    EXPECT_EQ(model.round(), 3);
    EXPECT_TRUE(model.shouldShowSupportPrompt());  // the second failed round
}

// A passed completion clears every card and hides the prompt set at the start, and it leaves round
// at 1.
TEST_F(RunViewModelTest, PassedCompletion) {
    model.setShouldShowSupportPrompt(true);
    model.apply(testResult("t", "n1", "FAILED"));
    model.apply(completion("pass", Json{{"progress", 0.5}, {"throughput", 1}, {"tflops", 2}, {"networkBandwidth", 3}}));
    RunEnd end = model.finishStream();
    EXPECT_EQ(end.outcome, RunOutcome::passed);
    EXPECT_FALSE(end.startSuggestions);
    EXPECT_TRUE(model.issues().empty());
    EXPECT_FALSE(model.shouldShowSupportPrompt());
    EXPECT_DOUBLE_EQ(model.progress(), 0.5);
    EXPECT_DOUBLE_EQ(model.networkBandwidth(), 3.0);
    EXPECT_EQ(model.round(), 1);
}

// Without a completion event the round does not change, and whether suggestions start depends only
// on whether live issues exist.
TEST_F(RunViewModelTest, NoCompletionAndStreamError) {
    model.apply(testResult("t", "n1", "PASSED"));
    RunEnd end = model.finishStream();
    EXPECT_EQ(end.outcome, RunOutcome::noCompletion);
    EXPECT_FALSE(end.startSuggestions);
    EXPECT_EQ(end.logLine, "No completion event (0 live issues)");
    EXPECT_EQ(model.round(), 1);
    EXPECT_FALSE(model.shouldShowSupportPrompt());

    model.apply(testResult("t", "n1", "FAILED"));
    end = model.finishStream();
    EXPECT_TRUE(end.startSuggestions);
    EXPECT_EQ(end.logLine, "No completion event (1 live issues)");
    EXPECT_EQ(model.issues().size(), 1u);

    // failStream appends the error text to its log line; like a missing completion, it keeps the
    // live cards and leaves round unchanged.
    end = model.failStream("A2aException: message/send failed: 503");
    EXPECT_EQ(end.outcome, RunOutcome::streamError);
    EXPECT_TRUE(end.startSuggestions);
    EXPECT_EQ(end.logLine, "Validation stream error (1 live issues): A2aException: message/send failed: 503");
    EXPECT_EQ(model.round(), 1);
}

TEST_F(RunViewModelTest, HalvingSearchNamesItsNodesInTheStagesRow) {
    const auto row = [&](int i) { return model.timelineSteps()[i]; };
    auto bisection = [](std::string step, std::string message, Json data) {
        ValidationEvent e = stepEvent("bisection", step, std::nullopt, std::move(message));
        e.data = std::move(data);
        return e;
    };
    ValidationEvent inventory = stepEvent("step_start", "inventory", {}, "Collecting Hardware Inventory");
    // The address map announced with the inventory event is used to print each isolated node with
    // its address.
    inventory.data = Json{{"addresses", Json{{"gpu-node-04", "10.0.0.4"}}}};
    model.apply(inventory);
    // A bisection message without isolated_node adds nothing to row 1's isolation text.
    model.apply(bisection("R2", "Bisecting 4 IPs into groups of 2 and 2", Json::object()));
    EXPECT_EQ(row(1).isolation, "");
    model.apply(bisection("R2", "Isolated failing IP: gpu-node-04", Json{{"isolated_node", "gpu-node-04"}}));
    EXPECT_EQ(row(1).isolation, "Isolated failing IP: gpu-node-04 (10.0.0.4)");
    // Another branch, a node without an announced address, and a repeat of the first.
    model.apply(bisection("R3", "Isolated failing IP: gpu-node-07", Json{{"isolated_node", "gpu-node-07"}}));
    model.apply(bisection("R3", "Isolated failing IP: gpu-node-04", Json{{"isolated_node", "gpu-node-04"}}));
    // R3 bisections also land on row 1; gpu-node-04, isolated twice, is named once, a node with no
    // announced address is shown bare, and two nodes switch the text to the plural "IPs".
    EXPECT_EQ(row(1).isolation, "Isolated failing IPs: gpu-node-04 (10.0.0.4), gpu-node-07");
    // The report's findings, one per isolation event.
    EXPECT_EQ(model.isolationLines(),
              (std::vector<std::string>{"R2: Isolated failing IP: gpu-node-04", "R3: Isolated failing IP: gpu-node-07",
                                        "R3: Isolated failing IP: gpu-node-04"}));
    EXPECT_EQ(row(0).isolation, "");
    EXPECT_EQ(row(2).isolation, "");
    model.reset();
    EXPECT_EQ(row(1).isolation, "");
    EXPECT_TRUE(model.isolationLines().empty());
}

TEST_F(RunViewModelTest, IsolationPairAndMarginalNodeGetCardsOfTheirOwn) {
    auto finding = [](std::string message, Json data) {
        ValidationEvent e = stepEvent("bisection", "R2", std::nullopt, std::move(message));
        e.data = std::move(data);
        return e;
    };
    model.apply(testResult("inference.llama2_70b.multi_node", "gpu-node-02", "FAILED"));
    // A node isolated by itself already has the card of its failed result.
    model.apply(finding("Isolated failing IP: gpu-node-05",
                        Json{{"isolated_node", "gpu-node-05"}, {"evidence", "failed alone, and failed again with gpu-node-01"}}));
    // A pair card's id is "ISS-R2.pair-" followed by both nodes joined by '-', and its error is
    // the message with the evidence in parentheses.
    model.apply(finding("Isolated failing pair: gpu-node-02 and gpu-node-07",
                        Json{{"isolated_pair", Json::array({"gpu-node-02", "gpu-node-07"})},
                             {"evidence", "gpu-node-02 and gpu-node-07 fail together"}}));
    // A marginal node gets the card id "ISS-R2.marginal-<node>" and sets issuesChanged.
    const auto applied = model.apply(finding("Marginal IP, failed once and passed when run again: gpu-node-04",
                                             Json{{"marginal_node", "gpu-node-04"},
                                                  {"evidence", "failed alone once, then passed with gpu-node-01"}}));
    EXPECT_TRUE(applied.changes & RunViewModel::issuesChanged);
    const std::vector<std::string> cards = {"ISS-R2.pair-gpu-node-02-gpu-node-07", "ISS-R2.marginal-gpu-node-04"};
    EXPECT_EQ(ids(model.issues()),
              (std::vector<std::string>{"ISS-inference.llama2_70b.multi_node-gpu-node-02", cards[0], cards[1]}));
    EXPECT_EQ(model.issues()[1].nodes, (std::vector<std::string>{"gpu-node-02", "gpu-node-07"}));
    EXPECT_EQ(model.issues()[1].error,
              "Isolated failing pair: gpu-node-02 and gpu-node-07 (gpu-node-02 and gpu-node-07 fail together)");
    EXPECT_EQ(model.issues()[2].nodes, (std::vector<std::string>{"gpu-node-04"}));

    // The failed completion's issues, then the isolation's cards, once each.
    model.apply(completion("fail", Json{{"issues", Json::array({Json{{"node", "gpu-node-02"},
                                                                     {"test_id", "inference.llama2_70b.multi_node"}}})}}));
    // The completion's issue has the same id as the live result card, so the merged list holds it
    // once, followed by the two isolation cards.
    model.finishStream();
    EXPECT_EQ(ids(model.issues()),
              (std::vector<std::string>{"ISS-inference.llama2_70b.multi_node-gpu-node-02", cards[0], cards[1]}));
    // A new run starts without them.
    model.reset();
    model.apply(completion("fail", Json::object()));
    model.finishStream();
    EXPECT_TRUE(model.issues().empty());
}

// The event types and test results are read once, where the event arrives: a type written out
// reads back as itself, a type this build does not know passes through every reader unnoticed,
// and a result's keys of the wrong type count as absent.
TEST(TypedEvents, TypesRoundTripAndUnknownOnesArePassedOver) {
    for (EventType type : {EventType::stepStart, EventType::testResult, EventType::stepResult,
                           EventType::bisection, EventType::validationComplete}) {
        ValidationEvent e;
        e.type = type;
        e.message = "m";
        std::string error;
        // Each known type is written with toJson, dumped to text and read back by parseEventLine;
        // error carries the reason if parsing fails.
        const auto back = parseEventLine(toJson(e).dump(), error);
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(back->type, type) << wireName(type);
    }
    std::string error;
    // An unknown wire type becomes EventType::other, yet apply still reads its progress, so
    // progressChanged is the only flag and no result or row changes.
    const auto future = parseEventLine(R"({"type":"node_health","step":"R1","data":{"progress":0.5}})", error);
    ASSERT_TRUE(future) << error;
    EXPECT_EQ(future->type, EventType::other);
    RunViewModel model;
    model.reset();
    EXPECT_EQ(model.apply(*future).changes, RunViewModel::progressChanged);
    EXPECT_TRUE(model.testResults().empty());
    EXPECT_EQ(model.timelineSteps()[0].status, "pending");
}

TEST(TypedEvents, TestResultReadFromData) {
    struct Case {
        const char *name;
        Json data;
        TestStatus status;
        bool failed;
        std::string failureText;
    };
    const Case cases[] = {
        {"passed", {{"test_id", "t"}, {"node", "n"}, {"status", "PASSED"}}, TestStatus::passed, false, "t failed on n"},
        {"skipped", {{"test_id", "t"}, {"node", "n"}, {"status", "SKIPPED"}}, TestStatus::skipped, false, "t failed on n"},
        {"failed with the agent's text", {{"test_id", "t"}, {"node", "n"}, {"status", "FAILED"}, {"error", "ECC"}},
         TestStatus::failed, true, "ECC"},
        {"error without text", {{"test_id", "t"}, {"node", "n"}, {"status", "ERROR"}}, TestStatus::error, true,
         "t failed on n"},
        {"lower-case status is no status", {{"test_id", "t"}, {"node", "n"}, {"status", "failed"}},
         TestStatus::unknown, false, "t failed on n"},
        {"keys of the wrong type count as absent",
         {{"test_id", 5}, {"node", Json::array()}, {"status", "FAILED"}, {"error", 1}, {"metrics", "x"}, {"raw_output", 7}},
         TestStatus::failed, true, "fallback failed on unknown-node"},
        {"no map at all", Json("text"), TestStatus::unknown, false, "fallback failed on unknown-node"},
    };
    for (const auto &tc : cases) {
        // The second argument is the test id used when data has no usable test_id, which is why
        // the last two cases name "fallback".
        const TestResult r = TestResult::fromData(tc.data, std::string("fallback"));
        EXPECT_EQ(r.status, tc.status) << tc.name;
        EXPECT_EQ(r.failed(), tc.failed) << tc.name;
        EXPECT_EQ(r.failureText(), tc.failureText) << tc.name;
        // In every case, even with "x" or no map at all, metrics reads back as an object.
        EXPECT_TRUE(r.metrics.is_object()) << tc.name;
    }
    // The status text is kept as reported, so stored records keep it.
    EXPECT_EQ(TestResult::fromData(Json{{"status", "failed"}}).toJson()["status"], "failed");
}

TEST(TypedEvents, ProgressAndIsolationRoundsReadOnlyFromNumbers) {
    const auto event = [](EventType type, Json data) {
        ValidationEvent e;
        e.type = type;
        e.data = std::move(data);
        return e;
    };
    // Check progress is read only when both completed_checks and total_checks are numbers.
    const auto checks = checkProgressOf(event(EventType::testResult, {{"completed_checks", 12}, {"total_checks", 45}}));
    ASSERT_TRUE(checks);
    EXPECT_EQ(checks->completed, 12);
    EXPECT_EQ(checks->total, 45);
    // Half a pair, or a text where a number belongs, shows no progress and does not end the run.
    EXPECT_FALSE(checkProgressOf(event(EventType::testResult, {{"completed_checks", 12}})));
    EXPECT_FALSE(checkProgressOf(event(EventType::stepStart, {{"completed_checks", "12"}, {"total_checks", 45}})));
    EXPECT_FALSE(checkProgressOf(event(EventType::stepStart, Json("text"))));

    // isolationRoundOf needs a bisection event and numeric round and forecast_rounds; a null
    // forecast counts as absent.
    const auto round = isolationRoundOf(event(EventType::bisection, {{"round", 2}, {"forecast_rounds", 5}}));
    ASSERT_TRUE(round);
    EXPECT_EQ(round->round, 2);
    EXPECT_EQ(round->forecastRounds, 5);
    // The same keys on another event are not an isolation round.
    EXPECT_FALSE(isolationRoundOf(event(EventType::stepResult, {{"round", 2}, {"forecast_rounds", 5}})));
    EXPECT_FALSE(isolationRoundOf(event(EventType::bisection, {{"round", 2}, {"forecast_rounds", nullptr}})));
}
