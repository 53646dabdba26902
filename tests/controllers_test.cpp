// Each controller tells the views about every change it makes: one change signal per change,
// none when nothing changed. And the run's pause gate holds events until the run resumes.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "controllers/page_controller.h"
#include "support/page_fixture.h"
#include "support/run_task.h"

using namespace velto;
using velto::test::PageFixture;
using velto::test::runTask;
using velto::test::spinUntil;

namespace {
using A = FlowAction;
using S = ActionState;

// Builds count step-start events for step R1 whose data carries progress 0.1 × i, so three events
// end at progress 0.3; the pause tests read the page's progress to see how many of them the run
// has taken in.
std::vector<ValidationEvent> progressEvents(int count) {
    std::vector<ValidationEvent> events;
    for (int i = 1; i <= count; ++i)
        events.push_back(ValidationEvent{EventType::stepStart, std::string("R1"), std::nullopt, std::nullopt, "R1",
                                         Json{{"progress", 0.1 * i}}});
    return events;
}
}  // namespace

// A state change signals actionStatesChanged once and a repeated identical state not at all;
// unlockNext on DeployAgents makes StartAgents Available with one signal, while unlockNext on
// ContactSupport finds nothing to unlock and stays silent.
TEST(WorkflowController, SignalsEachStateChangeOnce) {
    WorkflowController workflow;
    QSignalSpy states(&workflow, &WorkflowController::actionStatesChanged);
    workflow.setState(A::DeployAgents, S::Available);
    EXPECT_EQ(states.count(), 1);
    workflow.setState(A::DeployAgents, S::Available);  // no change
    EXPECT_EQ(states.count(), 1);
    workflow.unlockNext(A::DeployAgents);
    EXPECT_EQ(states.count(), 2);
    EXPECT_EQ(workflow.state(A::StartAgents), S::Available);
    workflow.unlockNext(A::ContactSupport);  // unlocks nothing
    EXPECT_EQ(states.count(), 2);
    // The actionStates property is a list indexed by the FlowAction's integer value, each entry
    // holding the ActionState as an integer.
    EXPECT_EQ(workflow.property("actionStates").toList().at(int(A::StartAgents)).toInt(), int(S::Available));
}

// The id reads "N/A" before any is set; setting "s-1" twice signals sessionIdChanged only for the
// first call, since the second brings no change.
TEST(WorkflowController, SignalsANewSessionIdOnly) {
    WorkflowController workflow;
    QSignalSpy session(&workflow, &WorkflowController::sessionIdChanged);
    EXPECT_EQ(workflow.property("sessionId").toString(), "N/A");
    workflow.setSessionId("s-1");
    workflow.setSessionId("s-1");
    EXPECT_EQ(session.count(), 1);
    EXPECT_EQ(workflow.property("sessionId").toString(), "s-1");
}

// Covers the node list's two mutations and the hand-off of the session id: take() and clear() each
// signal nodeListChanged once, and the UploadIpList step on the fixture's mock API yields the id
// the page then reports.
TEST(NodeListController, SignalsTakeClearAndTheSetupStepGivesTheSessionId) {
    PageFixture f;
    NodeListController &nodes = f.page->nodeList();
    QSignalSpy changed(&nodes, &NodeListController::nodeListChanged);
    QSignalSpy session(&f.page->workflow(), &WorkflowController::sessionIdChanged);
    // The draft carries two addresses and a file name; take() exposes them through ipCount and
    // clusterIps in the order given, with a single signal for the whole list.
    nodes.take(PageFixture::draft({"10.0.0.1", "10.0.0.2"}, "list.txt"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(nodes.property("ipCount").toInt(), 2);
    EXPECT_EQ(nodes.property("clusterIps").toStringList(), (QStringList{"10.0.0.1", "10.0.0.2"}));
    // runTask drives the coroutine to its end; ok() says it finished without an error, and its
    // value is itself optional, so the step's result is checked at two levels before succeeded is
    // read.
    auto outcome = runTask(f.page->runSetupStep(FlowAction::UploadIpList));
    ASSERT_TRUE(outcome.ok()) << *outcome.error;
    ASSERT_TRUE(outcome.value->has_value());
    EXPECT_TRUE((*outcome.value)->succeeded);
    // The mock records calls in order: the list is submitted before the nodes are tested, and no
    // other API call happens during this step.
    EXPECT_EQ(f.api->calls, (std::vector<std::string>{"submitClusterIps", "testNodes"}));
    ASSERT_EQ(session.count(), 1);
    EXPECT_EQ(f.page->sessionId(), "mock-session");  // the page hands it to the workflow
    // clear() signals once more and empties the file name that came with the draft.
    nodes.clear();
    EXPECT_EQ(changed.count(), 2);
    EXPECT_TRUE(nodes.property("ipListFileName").toString().isEmpty());
}

// Starting from false, the sequence true, true, false makes two changes and so two signals; the
// repeated true is dropped.
TEST(AgentsController, SignalsTheRedeployFlagOnChangeOnly) {
    PageFixture f;
    AgentsController &agents = f.page->agents();
    QSignalSpy spy(&agents, &AgentsController::needsRedeployChanged);
    agents.setNeedsRedeploy(true);
    agents.setNeedsRedeploy(true);
    agents.setNeedsRedeploy(false);
    EXPECT_EQ(spy.count(), 2);
}

// When worker discovery throws, the StartAgents step still ends the coroutine without error but
// reports succeeded false, prefixes the exception text with "Start agents failed: ", and marks the
// action Failed.
TEST(AgentsController, FailedDiscoveryFailsTheStart) {
    PageFixture f;
    f.api->onDiscoverWorkers = []() -> std::vector<AgentCard> { throw std::runtime_error("no agent card"); };
    auto outcome = runTask(f.page->runSetupStep(FlowAction::StartAgents));
    ASSERT_TRUE(outcome.ok()) << *outcome.error;
    ASSERT_TRUE(outcome.value->has_value());
    EXPECT_FALSE((*outcome.value)->succeeded);
    EXPECT_EQ((*outcome.value)->error, "Start agents failed: no agent card");
    EXPECT_EQ(f.page->state(FlowAction::StartAgents), ActionState::Failed);
    // Both calls are recorded: starting the agents ran first and the discovery that threw came
    // after it.
    EXPECT_EQ(f.api->calls, (std::vector<std::string>{"startAgents", "discoverWorkers"}));
}

// generate() signals reportChanged three times, once while generating and twice after generating
// has stopped, and ends with reportGenerated true and markdown that opens with the report heading.
TEST(ReportController, SignalsGeneratingThenGenerated) {
    PageFixture f;
    ReportController &report = f.page->report();
    QSignalSpy spy(&report, &ReportController::reportChanged);
    std::vector<bool> generating;
    // Connected in the same thread, the lambda runs at each emission and samples
    // isGeneratingReport at that moment, giving the sequence that the spy's count alone cannot
    // show.
    QObject::connect(&report, &ReportController::reportChanged, [&] { generating.push_back(report.isGeneratingReport()); });
    auto outcome = runTask(report.generate("s-9"));
    ASSERT_TRUE(outcome.ok()) << *outcome.error;
    EXPECT_TRUE(*outcome.value);
    EXPECT_EQ(generating, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(spy.count(), 3);
    EXPECT_TRUE(report.property("reportGenerated").toBool());
    EXPECT_TRUE(report.property("reportMarkdown").toString().startsWith("# Validation Report"));
}

// setSshInputs takes four text inputs at once and signals changed once for them; the user is
// trimmed of surrounding spaces and the password is kept. shutDown() clears user and password, and
// showWizard reads true afterwards.
TEST(WizardController, SignalsInputsAndForgetsThemOnDispose) {
    WizardController wizard;
    ConnectionSettings &inputs = *wizard.connection();
    QSignalSpy spy(&inputs, &ConnectionSettings::changed);
    inputs.setSshInputs(" ops ", "pw", "22", "");
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(inputs.sshSettings().user, "ops");
    EXPECT_EQ(inputs.sshSettings().password, std::optional<std::string>("pw"));
    wizard.shutDown();
    EXPECT_EQ(inputs.sshSettings().user, "");
    EXPECT_FALSE(inputs.sshSettings().password.has_value());
    EXPECT_TRUE(wizard.property("showWizard").toBool());
}

// Pauses the run before it starts, then starts RunValidation with three progress events from the
// mock. The first event is delivered, but its progress must not reach the page until
// setPaused(false), after which all three pass and the page ends at the last value, 0.3.
TEST(RunController, PausedRunHoldsTheNextEventUntilResumed) {
    PageFixture f;
    // RunValidation is set Available before performAction is asked to run it.
    f.page->setActionState(A::RunValidation, S::Available);
    f.api->onRunValidation = [](std::int64_t, const std::string &) { return progressEvents(3); };
    RunController &run = f.page->run();
    QSignalSpy runChanged(&run, &RunController::runChanged);
    run.setPaused(true);
    // Pausing alone, before any run exists, already signals runChanged.
    EXPECT_EQ(runChanged.count(), 1);
    bool done = false;
    // The coroutine lambda takes the page and the flag as parameters rather than captures: the
    // closure is a temporary that dies at the end of this statement, while parameters are copied
    // into the coroutine frame.
    auto task = [](PageController *p, bool *flag) -> QCoro::Task<void> {
        co_await p->performAction(FlowAction::RunValidation);
        *flag = true;
    }(f.page.get(), &done);
    // Waits until the mock has handed over exactly one event, so the next check runs while that
    // event sits at the gate.
    ASSERT_TRUE(spinUntil([&] { return f.api->eventsDelivered == 1; }));
    // The first event has arrived but waits at the gate.
    EXPECT_FALSE(spinUntil([&] { return f.page->progress() > 0.0; }, std::chrono::milliseconds(300)));
    // The gate holds delivery too: no second event was pulled while paused.
    EXPECT_EQ(f.api->eventsDelivered, 1);
    run.setPaused(false);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    // 0.3 is the third event's progress, so every held event was taken in after resuming.
    EXPECT_DOUBLE_EQ(f.page->progress(), 0.3);
    EXPECT_EQ(f.api->eventsDelivered, 3);
}

// Stopping a paused run: stopValidation signals the run and elapsed-time changes and clears the
// pause. The coroutine then ends without taking the held event, leaving progress at 0,
// RunValidation Available and the elapsed timer stopped.
TEST(RunController, StopWhilePausedEndsTheRunAndSignals) {
    PageFixture f;
    f.page->setActionState(A::RunValidation, S::Available);
    f.api->onRunValidation = [](std::int64_t, const std::string &) { return progressEvents(3); };
    RunController &run = f.page->run();
    run.setPaused(true);
    bool done = false;
    auto task = [](PageController *p, bool *flag) -> QCoro::Task<void> {
        co_await p->performAction(FlowAction::RunValidation);
        *flag = true;
    }(f.page.get(), &done);
    ASSERT_TRUE(spinUntil([&] { return f.api->eventsDelivered == 1; }));
    // The spies are attached after the first event arrived, so they count only what the stop
    // emits.
    QSignalSpy runChanged(&run, &RunController::runChanged);
    QSignalSpy elapsed(&run, &RunController::elapsedChanged);
    f.page->stopValidation();
    EXPECT_GE(runChanged.count(), 1);
    EXPECT_GE(elapsed.count(), 1);
    EXPECT_FALSE(run.isPaused());
    ASSERT_TRUE(spinUntil([&] { return done; }));
    // Only the event held at the gate was delivered; stopping pulled no more.
    EXPECT_EQ(f.api->eventsDelivered, 1);
    EXPECT_EQ(f.page->progress(), 0.0);
    EXPECT_EQ(f.page->state(A::RunValidation), S::Available);
    EXPECT_FALSE(run.elapsedTimerRunning());
}

// A run whose only event is a failed completion advances the round and sets the status to
// "ACTIVE", each change signalled through statusChanged.
TEST(RunController, SignalsStatusAndRoundAtTheEndOfAFailedRun) {
    PageFixture f;
    f.page->setActionState(A::RunValidation, S::Available);
    // The single event is a failed completion with no step, so the run ends at its first event.
    f.api->onRunValidation = [](std::int64_t, const std::string &) {
        return std::vector<ValidationEvent>{
            {EventType::validationComplete, std::nullopt, std::nullopt, std::string("fail"), "failed", Json::object()}};
    };
    RunController &run = f.page->run();
    QSignalSpy status(&run, &RunController::statusChanged);
    auto outcome = runTask(f.page->performAction(A::RunValidation));
    ASSERT_TRUE(outcome.ok()) << *outcome.error;
    EXPECT_GE(status.count(), 2);  // "ACTIVE" at the start, the new round at the end
    // One failed run leaves the round at 2.
    EXPECT_EQ(run.property("round").toLongLong(), 2);
    EXPECT_EQ(run.property("status").toString(), "ACTIVE");
}

// A node id names a position in the list the run started with. A new list uploaded after a
// failed round does not move that round's results to the host now at that position: the card
// and the node view keep the failing host's address, and the next run's ids follow the list
// it announces.
TEST(RunController, ResultsStayWithTheirHostWhenANewListIsUploaded) {
    // Round 1 runs on a four-host list and reports gpu-node-03 failed and gpu-node-04 passed,
    // which by position are node-3 and node-4. A three-host list then replaces it before round 2,
    // which announces its own id-to-address map.
    PageFixture f;
    RunController &run = f.page->run();
    // Builds a health.1.16 result for one node id, with error text only when the status is FAILED.
    auto result = [](const std::string &node, const std::string &status) {
        return ValidationEvent{EventType::testResult, std::string("R1"), std::string("health.1.16"), std::nullopt, "",
                               Json{{"node", node}, {"test_id", "health.1.16"}, {"status", status},
                                    {"error", status == "FAILED" ? "GPU 3 fell off the bus" : ""}}};
    };
    // Builds the inventory step's result carrying an addresses map from node id to host address,
    // the form in which a run says which host each id stands for.
    auto announce = [](Json addresses) {
        return ValidationEvent{EventType::stepResult, std::string("inventory"), std::nullopt, std::string("pass"),
                               "Hardware Inventory Collected", Json{{"inventory", Json::object()}, {"addresses", addresses}}};
    };
    // A failed completion naming one issue on gpu-node-03; its card is the one whose host text the
    // test follows.
    const ValidationEvent failed{EventType::validationComplete, std::nullopt, std::nullopt, std::string("fail"), "failed",
                                 Json{{"issues", Json::array({Json{{"node", "gpu-node-03"}, {"test_id", "health.1.16"},
                                                                   {"error", "GPU 3 fell off the bus"}}})}}};
    const ValidationEvent passed{EventType::validationComplete, std::nullopt, std::nullopt, std::string("pass"), "passed", Json::object()};
    std::vector<std::vector<ValidationEvent>> rounds = {
        // Round 1 announces nothing: its ids stand for the list it started with.
        {result("gpu-node-03", "FAILED"), result("gpu-node-04", "PASSED"), failed},
        {announce({{"gpu-node-01", "node-1"}, {"gpu-node-02", "node-2"}, {"gpu-node-03", "node-4"}}),
         result("gpu-node-03", "PASSED"), passed}};
    // Each call to runValidation hands out the next round's events and drops them from the list,
    // so the two runValidationFlow calls below see round 1 and then round 2.
    f.api->onRunValidation = [&](std::int64_t, const std::string &) {
        auto events = rounds.front();
        rounds.erase(rounds.begin());
        return events;
    };
    // Four hosts: since round 1 announces nothing, gpu-node-03 is node-3 and gpu-node-04 is node-4
    // by position.
    f.page->nodeList().take(PageFixture::draft({"node-1", "node-2", "node-3", "node-4"}));
    // The callback passed as the second argument answers true whenever it is asked.
    ASSERT_TRUE(runTask(run.runValidationFlow("s", [] { return true; })).ok());
    IssueListModel &cards = *run.issueModel();
    NodeGridModel &grid = *run.nodeModel();
    // Reads the host text of the first issue card through NodesTextRole.
    const auto cardText = [&] { return cards.data(cards.index(0), IssueListModel::NodesTextRole).toString(); };
    ASSERT_EQ(cards.rowCount(), 1);
    EXPECT_EQ(cardText(), "node-3");

    // node-3 is gone from the new list, yet the card and the grid still tie round 1's results to
    // it, and the grid keeps it beside the three listed hosts.
    f.page->nodeList().take(PageFixture::draft({"node-1", "node-2", "node-4"}));
    EXPECT_EQ(cardText(), "node-3");
    EXPECT_EQ(grid.detailsOf("node-3")["verdict"].toString(), "failed");
    EXPECT_EQ(grid.detailsOf("node-3")["nodeId"].toString(), "gpu-node-03");
    EXPECT_EQ(grid.detailsOf("node-4")["verdict"].toString(), "passed");
    EXPECT_EQ(grid.detailsOf("node-4")["nodeId"].toString(), "gpu-node-04");
    EXPECT_EQ(grid.nodeCount(), 4);  // the three listed hosts and the one with results

    // Round 2 on the new list: node-4 is gpu-node-03 now; node-3 has left the view.
    ASSERT_TRUE(runTask(run.runValidationFlow("s", [] { return true; })).ok());
    // After round 2 the grid holds only the new list's three hosts; node-4 now shows gpu-node-03's
    // passing result, following the announced map rather than the position in the old list.
    EXPECT_EQ(grid.nodeCount(), 3);
    EXPECT_TRUE(grid.detailsOf("node-3").isEmpty());
    const QVariantMap fourth = grid.detailsOf("node-4");
    EXPECT_EQ(fourth["verdict"].toString(), "passed");
    EXPECT_EQ(fourth["nodeId"].toString(), "gpu-node-03");
    EXPECT_EQ(fourth["address"].toString(), "node-4");
    // addressOf resolves gpu-node-3, written without the zero padding that nodeId uses, to the
    // address announced for gpu-node-03.
    EXPECT_EQ(run.addressOf("gpu-node-3"), "node-4");
}

// The scheduler as the login node's sinfo lists it; the verdicts handed back are recorded.
class SchedulerApi : public MockFennorApi {
public:
    // The node rows that schedulerNodes() hands back; each test fills them before reviewing.
    std::vector<SlurmNode> nodes;
    // One entry per applySchedulerVerdicts call, holding the failed map and the passed list it
    // received, so tests can see whether and with what the scheduler was changed.
    std::vector<std::pair<std::map<std::string, std::string>, std::vector<std::string>>> applied;
    bool handsVerdictsToScheduler() const override { return true; }
    QCoro::Task<std::vector<SlurmNode>> schedulerNodes() override {
        // A copy: GCC 12 moves a member named in co_return.
        std::vector<SlurmNode> listed = nodes;
        co_return listed;
    }
    // Answers each failed address with a drain change whose node is "n-" plus the address and
    // which carries the failure reason. Each passed address gets a resume change carrying the
    // error "Invalid user id", so the change lines below show both outcomes.
    QCoro::Task<std::vector<SchedulerChange>> applySchedulerVerdicts(std::map<std::string, std::string> failed,
                                                                     std::vector<std::string> passed) override {
        applied.push_back({failed, passed});
        std::vector<SchedulerChange> out;
        for (const auto &[a, r] : failed) out.push_back({a, "n-" + a, "drain", r, true, ""});
        for (const auto &a : passed) out.push_back({a, "n-" + a, "resume", "", false, "Invalid user id"});
        co_return out;
    }
};

// Reviewing compares the verdicts with the scheduler's list: it proposes a drain for every failed
// address and a resume only for passed nodes drained for this application's reasons. Cancel
// applies nothing and disarms confirm; a new review followed by one confirm applies once.
TEST(SchedulerController, ProposesOnlyWhatTheSchedulerWouldChangeAndCancelChangesNothing) {
    SchedulerApi api;
    // n2 and n4 hold reasons beginning "velto:", one drained and one draining; n3 is drained for
    // another reason and n1 is idle.
    api.nodes = {{"n1", "h1", "10.0.0.1", "idle", "none"},
                 {"n2", "h2", "10.0.0.2", "drained", "velto: health.1.16 Xid 79 on GPU 3"},
                 {"n3", "h3", "10.0.0.3", "drained", "fan replaced"},
                 {"n4", "h4", "10.0.0.4", "draining", "velto: health.1.2 timed out"}};
    SchedulerVerdicts verdicts;
    verdicts.failed = {{"10.0.0.1", "velto: health.1.16 Xid 79 on GPU 3"}, {"10.0.0.9", "velto: t x"}};
    verdicts.passed = {"10.0.0.2", "10.0.0.3", "10.0.0.4"};
    SchedulerController c(api, [&] { return verdicts; });
    QSignalSpy changesMade(&c, &SchedulerController::changesMade);

    auto reviewed = runTask(c.reviewTask());
    ASSERT_TRUE(reviewed.ok() && *reviewed.value);
    EXPECT_TRUE(c.dialogOpen());
    // A failed node the scheduler does not know stays listed (it will not be applied); of the
    // passed nodes only those this application drained are resumed, not another reason's.
    ASSERT_EQ(c.drainNodes().size(), 2);
    // The failed address the scheduler lists gets its node name; the unknown one gets an empty
    // name.
    EXPECT_EQ(c.drainNodes()[0].toMap()["node"].toString(), "n1");
    EXPECT_EQ(c.drainNodes()[1].toMap()["node"].toString(), "");
    ASSERT_EQ(c.resumeNodes().size(), 2);
    EXPECT_EQ(c.resumeNodes()[0].toMap()["address"].toString(), "10.0.0.2");
    EXPECT_EQ(c.resumeNodes()[1].toMap()["address"].toString(), "10.0.0.4");

    // cancel() closes the dialog without calling the scheduler, and a confirm that comes after it
    // returns false and still calls nothing.
    c.cancel();
    EXPECT_FALSE(c.dialogOpen());
    EXPECT_TRUE(api.applied.empty());
    auto late = runTask(c.confirmTask());  // a confirmation after Cancel does nothing
    EXPECT_FALSE(*late.value);
    EXPECT_TRUE(api.applied.empty());

    // A fresh review reopens the proposals, and confirm now applies them.
    ASSERT_TRUE(*runTask(c.reviewTask()).value);
    EXPECT_EQ(c.resumeNodes().size(), 2);
    ASSERT_TRUE(*runTask(c.confirmTask()).value);
    ASSERT_EQ(api.applied.size(), 1u);
    // The failed map goes over whole, the unknown address included, while the passed list shrinks
    // to the two proposed resumes.
    EXPECT_EQ(api.applied[0].first, verdicts.failed);
    EXPECT_EQ(api.applied[0].second, (std::vector<std::string>{"10.0.0.2", "10.0.0.4"}));
    EXPECT_EQ(changesMade.count(), 1);
    // Each change line reads node (address), then "drained" with its reason or "not resumed" with
    // its error, in the order the mock returned the changes.
    EXPECT_EQ(c.changeLines(), (QStringList{"n-10.0.0.1 (10.0.0.1) drained: velto: health.1.16 Xid 79 on GPU 3",
                                            "n-10.0.0.9 (10.0.0.9) drained: velto: t x",
                                            "n-10.0.0.2 (10.0.0.2) not resumed: Invalid user id",
                                            "n-10.0.0.4 (10.0.0.4) not resumed: Invalid user id"}));
    // Confirmed once: a second press does not change the scheduler again.
    EXPECT_FALSE(*runTask(c.confirmTask()).value);
    EXPECT_EQ(api.applied.size(), 1u);
}

// Failures that arrive together start one suggestion poll for their batch, not one each (each
// start showed the whole issue list first), and the poll still gives every failure its
// suggestion.
TEST(RunController, FailuresOfOneBatchStartOneSuggestionPoll) {
    // Forty FAILED results of one test come in a single run, and the mock answers every suggestion
    // fetch with one suggestion for that test. The run must fetch once or twice, not forty times,
    // and still attach the suggestion to each of the forty issues.
    PageFixture f;
    RunController &run = f.page->run();
    run.setSuggestionPollTiming(1, std::chrono::milliseconds(1));
    constexpr int kFailures = 40;
    // All forty failures come in one event list, which is what makes them one batch.
    f.api->onRunValidation = [](std::int64_t, const std::string &) {
        std::vector<ValidationEvent> events;
        for (int i = 1; i <= kFailures; ++i) {
            const std::string node = "gpu-node-" + std::to_string(i);
            events.push_back(ValidationEvent{EventType::testResult, std::string("R1"), std::string("health.1.16"),
                                             std::nullopt, "",
                                             Json{{"node", node}, {"test_id", "health.1.16"}, {"status", "FAILED"},
                                                  {"error", "GPU 3 fell off the bus"}}});
        }
        return events;
    };
    // One suggestion for the test fits every node: a poll ends at its first answer.
    f.api->onGetSuggestions = [](const std::string &) {
        return std::vector<Json>{Json{{"test_id", "health.1.16"}, {"suggestion", "reseat GPU 3"}}};
    };
    ASSERT_TRUE(runTask(run.runValidationFlow("s", [] { return true; })).ok());
    // Waits for the poll to finish before counting fetches.
    ASSERT_TRUE(spinUntil([&] { return !run.isFetchingSuggestions(); }));
    const auto fetches = std::count(f.api->calls.begin(), f.api->calls.end(), "getSuggestions");
    EXPECT_GE(fetches, 1);
    // An upper bound of two allows one follow-up fetch while still failing if each failure started
    // its own poll.
    EXPECT_LE(fetches, 2) << "one poll per failure";
    ASSERT_EQ(run.model().issues().size(), std::size_t(kFailures));
    // The single suggestion, keyed by test id, reaches every issue whatever its node.
    for (const ResolutionIssue &issue : run.model().issues())
        EXPECT_EQ(issue.suggestion, std::optional<std::string>("reseat GPU 3")) << issue.id;
}
