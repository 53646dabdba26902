/*
 * Drives PageController::performAction and performRedeploy against a PageFixture. In that fixture,
 * a mock API records each call by name and a host hands out queued IP-list drafts and records
 * opened URLs and report previews. Each test builds a fresh fixture and sets mock hooks to return
 * canned outcomes or throw. It then runs actions to completion with runTask and checks per-action
 * states, page fields and the recorded call order. Actions unlock in a fixed order (upload,
 * deploy, start, validation, report), so most tests first walk that path through setUpCluster. The
 * mock's hold and release let a test stop or shut down the page while a call is still pending.
 */
#include <gtest/gtest.h>

#include <QByteArray>

#include "controllers/page_controller.h"
#include "model/errors.h"
#include "support/env_guard.h"
#include "support/outcomes.h"
#include "support/page_fixture.h"
#include "support/run_task.h"

using namespace velto;
using velto::test::PageFixture;
using velto::test::runTask;

namespace {
using A = FlowAction;
using S = ActionState;

// Runs one action to completion and fails the test if the task returns an error. A tap on a locked
// action still yields an ok outcome, which TapOnLockedActionDoesNothing relies on. Since this is a
// void helper, a failing ASSERT here returns only from the helper, not from the calling test.
void tap(PageFixture &f, A action) {
    auto outcome = runTask(f.page->performAction(action));
    ASSERT_TRUE(outcome.ok()) << *outcome.error;
}

// Takes the page through upload, deploy and start with the mock's canned successes.
void setUpCluster(PageFixture &f, std::vector<std::string> ips = {"10.0.0.1", "10.0.0.2"}) {
    // The upload consumes the next queued draft, so the draft must be pushed before UploadIpList
    // is tapped; a nullopt draft plays a cancelled prompt instead.
    f.host.drafts.push_back(PageFixture::draft(std::move(ips)));
    tap(f, A::UploadIpList);
    tap(f, A::DeployAgents);
    tap(f, A::StartAgents);
    // Every validation and report test starts from this point, with RunValidation unlocked by a
    // completed start.
    ASSERT_EQ(f.page->state(A::RunValidation), S::Available);
}

// Completion payload for a failed round. The first issue is complete; the second has only a
// test_id, which the page fills in as node "unknown-node" with a generated error text. Progress
// 0.4 sits below the 0.6 of an earlier step result in FailedCompletionKeepsTheHigherProgress.
Json failedRunData() {
    Json data = Json::object();
    data["progress"] = 0.4;
    data["throughput"] = 10.0;
    data["tflops"] = 20.0;
    data["networkBandwidth"] = 30.0;
    Json issue = Json::object();
    issue["node"] = "gpu-node-02";
    issue["test_id"] = "health.1.3";
    issue["error"] = "ECC errors";
    data["issues"] = Json::array({issue, Json{{"test_id", "stress.gemm"}}});
    return data;
}
}  // namespace

TEST(Dispatcher, TapOnLockedActionDoesNothing) {
    PageFixture f;
    // Nothing has been uploaded, so every later action is locked; tapping them must make no API
    // call and leave the states as they are.
    for (A a : {A::DeployAgents, A::StartAgents, A::RunValidation, A::GenerateReport}) tap(f, a);
    EXPECT_TRUE(f.api->calls.empty());
    EXPECT_EQ(f.page->state(A::DeployAgents), S::Locked);
}

TEST(Dispatcher, ContactSupportOpensMailAndHidesPromptInAnyState) {
    // Sets the support address for this test's scope only; it becomes the mailto recipient checked
    // below.
    velto::test::EnvGuard mail("VELTO_SUPPORT_EMAIL", "help@example.org");
    PageFixture f;
    setUpCluster(f);
    // Every run in this test ends in a failed completion, and each one raises the round.
    f.api->onRunValidation = [](std::int64_t, const std::string &) {
        return std::vector<ValidationEvent>{
            {EventType::validationComplete, std::nullopt, std::nullopt, std::string("fail"), "failed", failedRunData()}};
    };
    tap(f, A::RunValidation);
    EXPECT_FALSE(f.page->shouldShowSupportPrompt());  // the prompt speaks of two failed rounds
    // After the second failed round the prompt appears; the round is now 3 (1, then 2, then 3),
    // which is the value in the mail body below.
    tap(f, A::RunValidation);
    ASSERT_TRUE(f.page->shouldShowSupportPrompt());
    const S before = f.page->state(A::ContactSupport);
    tap(f, A::ContactSupport);
    EXPECT_FALSE(f.page->shouldShowSupportPrompt());
    // Contacting support hides the prompt but leaves the action's own state unchanged.
    EXPECT_EQ(f.page->state(A::ContactSupport), before);
    ASSERT_EQ(f.host.openedUrls.size(), 1u);
    // toEncoded gives the percent-encoded form: %E2%80%94 is the UTF-8 em dash in the subject, %0A
    // a newline. The body lists session id, status, round 3 and the 2 issues from failedRunData.
    const QByteArray link = f.host.openedUrls[0].toEncoded();
    EXPECT_EQ(link.toStdString(),
              "mailto:help@example.org?subject=Support%20Request%20%E2%80%94%20Session%20mock-session"
              "&body=Session%20ID%3A%20mock-session%0AStatus%3A%20ACTIVE%0ARound%3A%203%0AIssues%3A%202%0A%0A"
              "Please%20describe%20your%20issue%20below%3A%0A");
    // Also while the support action itself is locked (after a passed run).
    f.page->setActionState(A::ContactSupport, S::Locked);
    // The mail still opens when ContactSupport is Locked, so the dispatcher does not gate this
    // action on its state.
    tap(f, A::ContactSupport);
    EXPECT_EQ(f.host.openedUrls.size(), 2u);
}

TEST(Dispatcher, CancelledPromptLeavesEverything) {
    PageFixture f;
    // A cancelled file prompt must keep upload Available, set no file name and call nothing.
    f.host.drafts.push_back(std::nullopt);
    tap(f, A::UploadIpList);
    EXPECT_EQ(f.page->state(A::UploadIpList), S::Available);
    EXPECT_FALSE(f.page->ipListFileName().has_value());
    EXPECT_TRUE(f.api->calls.empty());
}

TEST(Dispatcher, UploadSubmitsAppliesSshAndTestsNodes) {
    PageFixture f;
    // Inputs carry surrounding spaces; the checks below show user, port and key path trimmed, and
    // port text " 2200 " parsed to the integer 2200.
    f.page->setSshInputs(" ops ", "s3cret", " 2200 ", " ~/.ssh/key ");
    f.host.drafts.push_back(PageFixture::draft({"10.0.0.1", "node-b"}, "cluster.csv"));
    tap(f, A::UploadIpList);
    // A non-empty list is submitted first, then the nodes are tested over SSH, in that order.
    EXPECT_EQ(f.api->calls, (std::vector<std::string>{"submitClusterIps", "testNodes"}));
    EXPECT_EQ(f.api->submittedIps, (std::vector<std::string>{"10.0.0.1", "node-b"}));
    EXPECT_EQ(f.api->sshUser, "ops");
    EXPECT_EQ(f.api->sshPassword, std::optional<std::string>("s3cret"));
    EXPECT_EQ(f.api->sshPort, 2200);
    EXPECT_EQ(f.api->sshKeyFilePath, std::optional<std::string>("~/.ssh/key"));
    EXPECT_EQ(f.page->state(A::UploadIpList), S::Completed);
    EXPECT_EQ(f.page->state(A::DeployAgents), S::Available);
    EXPECT_EQ(f.page->ipListFileName(), std::optional<std::string>("cluster.csv"));
    EXPECT_EQ(f.page->ipCount(), std::optional<std::int64_t>(2));
    EXPECT_EQ(f.page->sessionId(), "mock-session");
}

// In each case the upload ends Failed and deploy stays Locked. The new file name and IP list are
// still kept, and upload stays enabled so the user can retry.
TEST(Dispatcher, UploadFailuresEndFailedAndKeepTheNewList) {
    struct Case {
        const char *name;
        std::function<void(MockFennorApi &)> script;
    };
    const Case cases[] = {
        {"unreachable node", [](MockFennorApi &m) {
             m.onTestNodes = [] { return NodeTestOutcome{{velto::test::unreachable("10.0.0.9", "refused")}}; };
         }},
        {"one of two unreachable", [](MockFennorApi &m) {
             m.onTestNodes = [] {
                 // One reachable node is not enough; a single unreachable node fails the whole
                 // upload.
                 return NodeTestOutcome{{velto::test::reachable("10.0.0.9"), velto::test::unreachable("10.0.0.8")}};
             };
         }},
        {"submit throws", [](MockFennorApi &m) {
             m.onSubmitClusterIps = [](const std::vector<std::string> &) -> SessionOutcome {
                 throw std::runtime_error("CloudException: down");
             };
         }},
        {"test throws", [](MockFennorApi &m) {
             m.onTestNodes = []() -> NodeTestOutcome { throw std::runtime_error("ssh config unreadable"); };
         }},
    };
    for (const auto &c : cases) {
        PageFixture f;
        c.script(*f.api);
        f.host.drafts.push_back(PageFixture::draft({"10.0.0.9"}, "new.txt"));
        tap(f, A::UploadIpList);
        EXPECT_EQ(f.page->state(A::UploadIpList), S::Failed) << c.name;
        EXPECT_EQ(f.page->state(A::DeployAgents), S::Locked) << c.name;
        EXPECT_EQ(f.page->ipListFileName(), std::optional<std::string>("new.txt")) << c.name;
        EXPECT_EQ(f.page->clusterIps(), (std::vector<std::string>{"10.0.0.9"})) << c.name;
        EXPECT_TRUE(f.page->isActionEnabled(A::UploadIpList)) << c.name;
    }
}

TEST(Dispatcher, EmptyNodeListQueriesStepConfigInstead) {
    PageFixture f;
    // An empty list skips submitClusterIps and testNodes; only getStepConfig is called, and its
    // success completes the upload.
    f.host.drafts.push_back(PageFixture::draft({}, "empty.txt"));
    tap(f, A::UploadIpList);
    EXPECT_EQ(f.api->calls, (std::vector<std::string>{"getStepConfig"}));
    EXPECT_EQ(f.page->state(A::UploadIpList), S::Completed);

    PageFixture g;
    // A throwing getStepConfig is enough to mark the empty-list upload Failed.
    g.api->onGetStepConfig = [](const std::string &, const std::string &) -> StepConfigResponse {
        throw std::runtime_error("type error");
    };
    g.host.drafts.push_back(PageFixture::draft({}, "empty.txt"));
    tap(g, A::UploadIpList);
    EXPECT_EQ(g.page->state(A::UploadIpList), S::Failed);
}

TEST(Dispatcher, DeployAndStartOutcomes) {
    struct Case {
        const char *name;
        std::function<void(MockFennorApi &)> script;
        S deploy, start;
    };
    const Case cases[] = {
        {"all good", [](MockFennorApi &) {}, S::Completed, S::Completed},
        {"deploy without nodes", [](MockFennorApi &m) {
             // A deploy outcome with no nodes and no containers still counts as a completed
             // deploy.
             m.onDeployAgents = [] { return AgentDeployOutcome{}; };
         }, S::Completed, S::Completed},
        {"agent not installed", [](MockFennorApi &m) {
             m.onDeployAgents = [] { return AgentDeployOutcome{{velto::test::notInstalled("10.0.0.1", "disk full")}, {}}; };
         }, S::Failed, S::Locked},
        {"image not loaded", [](MockFennorApi &m) {
             m.onDeployAgents = [] {
                 // The node itself installs, but its only image-load entry carries an error, and
                 // that alone fails the deploy and keeps start Locked.
                 ImageOutcome image{"velto/fennor-inference:nvidia", "fennor-inference-nvidia.tar", "nvidia",
                                    {ImageLoad{"10.0.0.1", "nvidia", false, {}, "no space left"}}};
                 return AgentDeployOutcome{{velto::test::installed("10.0.0.1")}, ContainerDeployment{{image}, {}}};
             };
         }, S::Failed, S::Locked},
        {"deploy throws", [](MockFennorApi &m) {
             // An exception from deployAgents is caught into a Failed state rather than surfacing
             // as an error from the tap.
             m.onDeployAgents = []() -> AgentDeployOutcome { throw BadStateError(kNoClusterIpsMessage); };
         }, S::Failed, S::Locked},
        {"start says no", [](MockFennorApi &m) {
             m.onStartAgents = [] { return AgentStartOutcome{{velto::test::notStarted("10.0.0.1", "port busy")}}; };
         }, S::Completed, S::Failed},
        {"discovery throws", [](MockFennorApi &m) {
             // Worker discovery runs as part of start: its failure marks start Failed even though
             // startAgents returned no failed node.
             m.onDiscoverWorkers = []() -> std::vector<AgentCard> { throw std::runtime_error("A2aException: 404"); };
         }, S::Completed, S::Failed},
    };
    for (const auto &c : cases) {
        PageFixture f;
        c.script(*f.api);
        f.host.drafts.push_back(PageFixture::draft({"10.0.0.1"}));
        tap(f, A::UploadIpList);
        tap(f, A::DeployAgents);
        tap(f, A::StartAgents);
        EXPECT_EQ(f.page->state(A::DeployAgents), c.deploy) << c.name;
        EXPECT_EQ(f.page->state(A::StartAgents), c.start) << c.name;
        // RunValidation unlocks only when start completed; every other combination leaves it
        // Locked.
        EXPECT_EQ(f.page->state(A::RunValidation), c.start == S::Completed ? S::Available : S::Locked) << c.name;
    }
}

TEST(Dispatcher, ValidationRunEndStates) {
    PageFixture f;
    setUpCluster(f);
    // A failed round: issues from the completion event, round raised, support offered.
    f.api->onRunValidation = [](std::int64_t, const std::string &) {
        return std::vector<ValidationEvent>{
            {EventType::stepStart, std::string("R1"), std::nullopt, std::nullopt, "Cluster Health Check (90 checks)",
             Json{{"progress", 0.5}}},
            {EventType::validationComplete, std::nullopt, std::nullopt, std::string("fail"), "failed", failedRunData()}};
    };
    // Round starts at 1 after setup; a failed completion raises it to 2, fills issues and tflops
    // from the completion data, and offers support.
    tap(f, A::RunValidation);
    EXPECT_EQ(f.page->state(A::RunValidation), S::Failed);
    EXPECT_EQ(f.page->state(A::ContactSupport), S::Available);
    EXPECT_EQ(f.page->round(), 2);
    EXPECT_FALSE(f.page->shouldShowSupportPrompt());  // one failed round so far
    EXPECT_DOUBLE_EQ(f.page->tflops(), 20.0);
    ASSERT_EQ(f.page->issues().size(), 2u);
    // Issue ids follow "ISS-<test_id>-<node>", with "unknown-node" used where the event named no
    // node.
    EXPECT_EQ(f.page->issues()[0].id, "ISS-health.1.3-gpu-node-02");
    EXPECT_EQ(f.page->issues()[0].error, "ECC errors");
    EXPECT_EQ(f.page->issues()[1].id, "ISS-stress.gemm-unknown-node");
    EXPECT_EQ(f.page->issues()[1].error, "stress.gemm failed on unknown-node");
    EXPECT_FALSE(f.page->elapsedTimerRunning());

    // The next round clears the old suggestions first and passes.
    f.api->calls.clear();
    // Clearing the hook makes the mock fall back to its default stream, which ends in a pass.
    f.api->onRunValidation = nullptr;
    tap(f, A::RunValidation);
    // Suggestions from the previous round are cleared before the new stream starts.
    EXPECT_EQ(f.api->calls, (std::vector<std::string>{"clearSuggestions", "runValidationStream"}));
    EXPECT_EQ(f.page->state(A::RunValidation), S::Completed);
    EXPECT_EQ(f.page->state(A::GenerateReport), S::Available);
    EXPECT_EQ(f.page->state(A::ContactSupport), S::Locked);
    EXPECT_TRUE(f.page->issues().empty());
    EXPECT_FALSE(f.page->shouldShowSupportPrompt());
    // A passed run does not raise the round shown, so it stays at 2.
    EXPECT_EQ(f.page->round(), 2);
    EXPECT_EQ(f.page->status(), "ACTIVE");
}

TEST(Dispatcher, ValidationWithoutCompletionOrWithStreamErrorFails) {
    // Runs once with a stream that simply ends without a completion event, and once with a stream
    // error scripted after the events; both count as failed runs.
    for (bool withError : {false, true}) {
        PageFixture f;
        setUpCluster(f);
        f.api->onRunValidation = [](std::int64_t, const std::string &) {
            return std::vector<ValidationEvent>{
                {EventType::stepStart, std::string("inventory"), std::nullopt, std::nullopt, "Collecting Hardware Inventory",
                 Json{{"progress", 0.0}}}};
        };
        if (withError) f.api->streamErrorAfterEvents = "connection reset";
        tap(f, A::RunValidation);
        EXPECT_EQ(f.page->state(A::RunValidation), S::Failed);
        EXPECT_EQ(f.page->state(A::ContactSupport), S::Available);
        // Unlike a failed completion, these endings leave the displayed round at 1 while still
        // offering support.
        EXPECT_EQ(f.page->round(), 1);
        EXPECT_FALSE(f.page->elapsedTimerRunning());
    }
}

// Every run submits under a round the session has not stored yet: a run after a passed, broken-off
// or errored one gets the next round (the same round again would be refused by the session
// service as a conflicting resubmission, and that run's results would be lost).
TEST(Dispatcher, EveryRunGetsARoundOfItsOwn) {
    const std::vector<ValidationEvent> passed = {
        {EventType::validationComplete, std::nullopt, std::nullopt, std::string("pass"), "passed", Json::object()}};
    const std::vector<ValidationEvent> failed = {
        {EventType::validationComplete, std::nullopt, std::nullopt, std::string("fail"), "failed", failedRunData()}};
    const std::vector<ValidationEvent> unfinished = {{EventType::stepStart, std::string("inventory"), std::nullopt,
                                                      std::nullopt, "Collecting Hardware Inventory",
                                                      Json{{"progress", 0.0}}}};
    struct Case {
        const char *name;
        std::vector<ValidationEvent> first;
        bool streamError;
        std::int64_t shownAfterFirst;
    };
    // shownAfterFirst is the round displayed after the first run; only a failed completion shows
    // 2. In every case the submitted rounds are still 1, 2, 3 (for example passed: submit 1, show
    // 1; then submit 2, then 3, show 3).
    const std::vector<Case> cases = {{"passed", passed, false, 1},
                                     {"failed", failed, false, 2},
                                     {"no completion", unfinished, false, 1},
                                     {"stream error", unfinished, true, 1}};
    for (const Case &c : cases) {
        PageFixture f;
        setUpCluster(f);
        std::vector<std::int64_t> rounds;
        // The hook reads through this pointer, so the test can switch the script to a pass between
        // runs without reinstalling the hook.
        const std::vector<ValidationEvent> *next = &c.first;
        f.api->onRunValidation = [&](std::int64_t round, const std::string &) {
            rounds.push_back(round);
            return *next;
        };
        if (c.streamError) f.api->streamErrorAfterEvents = "connection reset";
        tap(f, A::RunValidation);
        EXPECT_EQ(f.page->round(), c.shownAfterFirst) << c.name;
        // Later runs must stream cleanly; otherwise the stream-error case would fail its second
        // and third runs too.
        f.api->streamErrorAfterEvents.reset();
        next = &passed;
        tap(f, A::RunValidation);
        tap(f, A::RunValidation);
        EXPECT_EQ(rounds, (std::vector<std::int64_t>{1, 2, 3})) << c.name;
        EXPECT_EQ(f.page->round(), 3) << c.name;
        EXPECT_FALSE(f.page->shouldShowSupportPrompt()) << c.name;
    }
}

TEST(Dispatcher, StopEndsTheRunAtTheNextEvent) {
    PageFixture f;
    setUpCluster(f);
    f.api->onRunValidation = [](std::int64_t, const std::string &) {
        // Fifty identical step events give the run plenty left to deliver after Stop.
        std::vector<ValidationEvent> events(50, ValidationEvent{EventType::stepStart, std::string("R1"), std::nullopt,
                                                                std::nullopt, "R1", Json{{"progress", 0.1}}});
        return events;
    };
    auto *page = f.page.get();
    bool done = false;
    // The mock parks its next call until release, so Stop can be issued before any event is
    // delivered.
    f.api->hold();
    // Wraps performAction in a coroutine that sets the flag on completion, so the test can wait
    // for the run to finish while spinning the event loop.
    auto run = [](PageController *p, bool *flag) -> QCoro::Task<void> {
        co_await p->performAction(FlowAction::RunValidation);
        *flag = true;
    }(page, &done);
    // The first event is held back; Stop comes before it arrives.
    ASSERT_TRUE(velto::test::spinUntil([&] { return f.api->heldCalls() == 1; }));
    page->stopValidation();
    f.api->release();
    ASSERT_TRUE(velto::test::spinUntil([&] { return done; }));
    // Exactly one event was delivered after release, and the run ended there: its progress was not
    // applied and the action returns to Available, not Failed.
    EXPECT_EQ(f.api->eventsDelivered, 1);
    EXPECT_EQ(page->progress(), 0.0);  // the event that arrived after Stop was not applied
    EXPECT_EQ(page->state(A::RunValidation), S::Available);
    EXPECT_FALSE(page->elapsedTimerRunning());
}

TEST(Dispatcher, ReportIsGeneratedOnceThenOnlyReopened) {
    PageFixture f;
    setUpCluster(f);
    tap(f, A::RunValidation);
    ASSERT_EQ(f.page->state(A::GenerateReport), S::Available);
    f.api->calls.clear();
    tap(f, A::GenerateReport);
    // The first report tap makes exactly one cloud call, shows a preview and moves the session to
    // COMPLETED.
    EXPECT_EQ(f.api->calls, (std::vector<std::string>{"generateReport"}));
    EXPECT_TRUE(f.page->reportGenerated());
    ASSERT_TRUE(f.page->reportMarkdown().has_value());
    EXPECT_NE(f.page->reportMarkdown()->find("Session: mock-session"), std::string::npos);
    EXPECT_EQ(f.host.previews, 1);
    EXPECT_EQ(f.page->status(), "COMPLETED");
    // The post-report reset.
    EXPECT_EQ(f.page->state(A::UploadIpList), S::Available);
    EXPECT_EQ(f.page->state(A::DeployAgents), S::Locked);
    EXPECT_EQ(f.page->state(A::StartAgents), S::Locked);
    EXPECT_EQ(f.page->state(A::RunValidation), S::Completed);
    EXPECT_EQ(f.page->state(A::GenerateReport), S::Completed);
    EXPECT_EQ(f.page->state(A::ContactSupport), S::Available);
    EXPECT_TRUE(f.page->clusterIps().empty());
    EXPECT_FALSE(f.page->ipListFileName().has_value());
    EXPECT_FALSE(f.page->ipCount().has_value());
    EXPECT_TRUE(f.page->isActionEnabled(A::RunValidation));
    EXPECT_EQ(f.page->reportMarkdown()->rfind("# Validation Report", 0), 0u);  // the cloud's text first

    // A second tap makes no new cloud call and only reopens the preview with the stored markdown.
    tap(f, A::GenerateReport);
    EXPECT_EQ(f.api->calls.size(), 1u);  // no second cloud call
    EXPECT_EQ(f.host.previews, 2);
}

TEST(Dispatcher, ReportFallsBackToTheLocalComposer) {
    struct Case {
        const char *name;
        std::function<GenerateReportResponse(const std::string &)> cloud;
    };
    // A thrown error, a response without success, or one without markdown all take the local
    // composer, whose text starts with its own heading and the session line.
    const Case cases[] = {
        {"cloud error", [](const std::string &) -> GenerateReportResponse {
             throw std::runtime_error("CloudException: HTTP 500");
         }},
        {"no success", [](const std::string &) { return GenerateReportResponse{false, std::string("# ignored")}; }},
        {"no markdown", [](const std::string &) { return GenerateReportResponse{true, std::nullopt}; }},
    };
    for (const auto &c : cases) {
        PageFixture f;
        setUpCluster(f);
        tap(f, A::RunValidation);
        f.api->onGenerateReport = c.cloud;
        tap(f, A::GenerateReport);
        ASSERT_TRUE(f.page->reportMarkdown().has_value()) << c.name;
        const std::string &md = *f.page->reportMarkdown();
        EXPECT_EQ(md.rfind("# GPU Cluster Performance & Validation Report\n\n**Session:** mock-session\n", 0), 0u)
            << c.name << "\n" << md;
        EXPECT_EQ(f.page->state(A::GenerateReport), S::Completed) << c.name;
        // The generating flag is cleared on each fallback path, so the report button does not stay
        // busy.
        EXPECT_FALSE(f.page->isGeneratingReport()) << c.name;
        EXPECT_EQ(f.host.previews, 1) << c.name;
    }
}

TEST(Dispatcher, FailedCompletionKeepsTheHigherProgress) {
    PageFixture f;
    setUpCluster(f);
    f.api->onRunValidation = [](std::int64_t, const std::string &) {
        return std::vector<ValidationEvent>{
            {EventType::stepResult, std::string("R1"), std::nullopt, std::string("pass"), "Cluster Health Check PASSED",
             Json{{"progress", 0.6}}},
            {EventType::validationComplete, std::nullopt, std::nullopt, std::string("fail"), "failed", failedRunData()}};
    };
    tap(f, A::RunValidation);
    // The completion's progress of 0.4 does not lower the 0.6 already reached, while its tflops of
    // 20 is still taken.
    EXPECT_DOUBLE_EQ(f.page->progress(), 0.6);
    EXPECT_DOUBLE_EQ(f.page->tflops(), 20.0);
}

TEST(Dispatcher, RedeployClearsTheFlagOnlyOnSuccessAndShowsTheFailedNodes) {
    for (bool startFails : {false, true}) {
        PageFixture f;
        setUpCluster(f);
        f.host.drafts.push_back(PageFixture::draft({"10.0.0.7"}, "more.txt"));
        tap(f, A::UploadIpList);
        // Uploading another list after agents were started marks the cluster as needing a
        // redeploy.
        ASSERT_TRUE(f.page->needsRedeploy());
        if (startFails)
            f.api->onStartAgents = [] { return AgentStartOutcome{{velto::test::notStarted("10.0.0.7", "port busy")}}; };
        f.api->calls.clear();
        auto outcome = runTask(f.page->performRedeploy());
        ASSERT_TRUE(outcome.ok());
        // discoverWorkers runs only after startAgents reports no failed node; a failed start stops
        // the sequence there.
        const std::vector<std::string> expected =
            startFails ? std::vector<std::string>{"deployAgents", "startAgents"}
                       : std::vector<std::string>{"deployAgents", "startAgents", "discoverWorkers"};
        EXPECT_EQ(f.api->calls, expected);
        EXPECT_EQ(f.page->needsRedeploy(), startFails);
        EXPECT_EQ(f.page->state(A::StartAgents), startFails ? S::Failed : S::Completed);
        // The dashboard names the node that failed and why, in the wizard's words.
        const AgentsController &agents = f.page->agents();
        // The error names each failed node as "<node>: <reason>" after a "Worker readiness check
        // failed" prefix, and the same entry fills the failed-nodes list.
        EXPECT_EQ(agents.redeployError(),
                  startFails ? "Worker readiness check failed: 10.0.0.7: port busy" : QString());
        EXPECT_EQ(agents.redeployFailedNodes(), startFails ? QStringList{"10.0.0.7: port busy"} : QStringList());
    }
    // A failed deploy does not start the agents.
    PageFixture g;
    setUpCluster(g);
    g.host.drafts.push_back(PageFixture::draft({"10.0.0.7"}));
    tap(g, A::UploadIpList);
    // A throwing deploy stops the redeploy before startAgents. The flag stays set and the error
    // reads "Deploy agents failed: <message>" with no node list.
    g.api->onDeployAgents = []() -> AgentDeployOutcome { throw std::runtime_error("scp failed"); };
    g.api->calls.clear();
    ASSERT_TRUE(runTask(g.page->performRedeploy()).ok());
    EXPECT_EQ(g.api->calls, (std::vector<std::string>{"deployAgents"}));
    EXPECT_TRUE(g.page->needsRedeploy());
    EXPECT_EQ(g.page->agents().redeployError(), "Deploy agents failed: scp failed");
    EXPECT_TRUE(g.page->agents().redeployFailedNodes().isEmpty());
    // A deploy whose images did not load on a node names that node and the image; the next
    // re-deploy that succeeds clears the failure.
    g.api->onDeployAgents = [] {
        // The node installs but its only image load fails, so verification fails with entries of
        // the form "<node>: <image>: <error>".
        AgentDeployOutcome out;
        out.nodes = {AgentInstall{"10.0.0.7", true, "amd64", false, ""}};
        ContainerDeployment images;
        images.images = {ImageOutcome{"fennor-stress-nvidia", "fennor-stress-nvidia.tar", "nvidia",
                                      {ImageLoad{"10.0.0.7", "nvidia", false, "", "no space left on device"}}}};
        out.containers = images;
        return out;
    };
    ASSERT_TRUE(runTask(g.page->performRedeploy()).ok());
    EXPECT_EQ(g.page->agents().redeployError(),
              "Agent deployment verification failed: 10.0.0.7: fennor-stress-nvidia: no space left on device");
    EXPECT_EQ(g.page->agents().redeployFailedNodes(),
              QStringList{"10.0.0.7: fennor-stress-nvidia: no space left on device"});
    // The default hook deploys cleanly; this successful redeploy clears the flag and the stored
    // error.
    g.api->onDeployAgents = nullptr;
    ASSERT_TRUE(runTask(g.page->performRedeploy()).ok());
    EXPECT_FALSE(g.page->needsRedeploy());
    EXPECT_TRUE(g.page->agents().redeployError().isEmpty());
}

TEST(Dispatcher, DisposeStopsWorkInFlightAndDisposesTheProvider) {
    PageFixture f;
    f.api->hold();
    f.host.drafts.push_back(PageFixture::draft({"10.0.0.1"}));
    // The task is kept unfinished while the mock holds submitClusterIps, so shutDown happens
    // mid-upload.
    auto task = f.page->performAction(A::UploadIpList);
    ASSERT_TRUE(velto::test::spinUntil([&] { return f.api->heldCalls() == 1; }));
    f.page->shutDown();
    f.api->release();
    // Shutting down disposes the provider once, and the pending task still completes with an ok
    // outcome.
    EXPECT_EQ(f.api->disposeCount, 1);
    auto outcome = runTask(std::move(task));
    EXPECT_TRUE(outcome.ok());
    // After disposal the upload result is not applied. The state stays InProgress and testNodes is
    // never called, so dispose is the last recorded call.
    EXPECT_EQ(f.page->state(A::UploadIpList), S::InProgress);  // nothing touched after disposal
    EXPECT_EQ(f.api->calls, (std::vector<std::string>{"submitClusterIps", "dispose"}));
}
