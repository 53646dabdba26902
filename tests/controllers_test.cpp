// Each controller tells the views about every change it makes: one change signal per change,
// none when nothing changed. And the run's pause gate holds events until the run resumes.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "controllers/prototype_page_state.h"
#include "support/page_fixture.h"
#include "support/run_task.h"

using namespace velto;
using velto::test::PageFixture;
using velto::test::runTask;
using velto::test::spinUntil;

namespace {
using A = FlowAction;
using S = ActionState;

std::vector<ValidationEvent> progressEvents(int count) {
    std::vector<ValidationEvent> events;
    for (int i = 1; i <= count; ++i)
        events.push_back(ValidationEvent{"step_start", std::string("R1"), std::nullopt, std::nullopt, "R1",
                                         Json{{"progress", 0.1 * i}}});
    return events;
}
}  // namespace

TEST(WorkflowController, SignalsEachStateChangeOnce) {
    WorkflowController workflow;
    QSignalSpy states(&workflow, &WorkflowController::actionStatesChanged);
    workflow.setState(A::deployAgents, S::available);
    EXPECT_EQ(states.count(), 1);
    workflow.setState(A::deployAgents, S::available);  // no change
    EXPECT_EQ(states.count(), 1);
    workflow.unlockNext(A::deployAgents);
    EXPECT_EQ(states.count(), 2);
    EXPECT_EQ(workflow.state(A::startAgents), S::available);
    workflow.unlockNext(A::contactSupport);  // unlocks nothing
    EXPECT_EQ(states.count(), 2);
    EXPECT_EQ(workflow.property("actionStates").toList().at(int(A::startAgents)).toInt(), int(S::available));
}

TEST(WorkflowController, SignalsANewSessionIdOnly) {
    WorkflowController workflow;
    QSignalSpy session(&workflow, &WorkflowController::sessionIdChanged);
    EXPECT_EQ(workflow.property("sessionId").toString(), "N/A");
    workflow.setSessionId("s-1");
    workflow.setSessionId("s-1");
    EXPECT_EQ(session.count(), 1);
    EXPECT_EQ(workflow.property("sessionId").toString(), "s-1");
}

TEST(NodeListController, SignalsTakeClearAndTheSessionIdOfTheSubmission) {
    PageFixture f;
    NodeListController &nodes = f.page->nodeList();
    QSignalSpy changed(&nodes, &NodeListController::nodeListChanged);
    QSignalSpy session(&nodes, &NodeListController::sessionIdReceived);
    nodes.take(PageFixture::draft({"10.0.0.1", "10.0.0.2"}, "list.txt"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(nodes.property("ipCount").toInt(), 2);
    EXPECT_EQ(nodes.property("clusterIps").toStringList(), (QStringList{"10.0.0.1", "10.0.0.2"}));
    auto outcome = runTask(nodes.submitAndTest());
    ASSERT_TRUE(outcome.ok()) << *outcome.error;
    EXPECT_TRUE(*outcome.value);
    ASSERT_EQ(session.count(), 1);
    EXPECT_EQ(session.at(0).at(0).toString(), "mock-session");
    EXPECT_EQ(f.page->sessionId(), "mock-session");  // the page hands it to the workflow
    nodes.clear();
    EXPECT_EQ(changed.count(), 2);
    EXPECT_TRUE(nodes.property("ipListFileName").toString().isEmpty());
}

TEST(AgentsController, SignalsTheRedeployFlagOnChangeOnly) {
    PageFixture f;
    AgentsController &agents = f.page->agents();
    QSignalSpy spy(&agents, &AgentsController::needsRedeployChanged);
    agents.setNeedsRedeploy(true);
    agents.setNeedsRedeploy(true);
    agents.setNeedsRedeploy(false);
    EXPECT_EQ(spy.count(), 2);
}

TEST(AgentsController, FailedDiscoveryFailsTheStart) {
    PageFixture f;
    f.api->onDiscoverWorkers = []() -> std::vector<AgentCard> { throw std::runtime_error("no agent card"); };
    auto outcome = runTask(f.page->agents().start());
    ASSERT_TRUE(outcome.ok()) << *outcome.error;
    EXPECT_FALSE(*outcome.value);
    EXPECT_EQ(f.api->calls, (std::vector<std::string>{"startAgents", "discoverWorkers"}));
}

TEST(ReportController, SignalsGeneratingThenGenerated) {
    PageFixture f;
    ReportController &report = f.page->report();
    QSignalSpy spy(&report, &ReportController::reportChanged);
    std::vector<bool> generating;
    QObject::connect(&report, &ReportController::reportChanged, [&] { generating.push_back(report.isGeneratingReport()); });
    auto outcome = runTask(report.generate("s-9"));
    ASSERT_TRUE(outcome.ok()) << *outcome.error;
    EXPECT_TRUE(*outcome.value);
    EXPECT_EQ(generating, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(spy.count(), 3);
    EXPECT_TRUE(report.property("reportGenerated").toBool());
    EXPECT_TRUE(report.property("reportMarkdown").toString().startsWith("# Validation Report"));
}

TEST(WizardController, SignalsInputsAndForgetsThemOnDispose) {
    WizardController wizard;
    QSignalSpy spy(&wizard, &WizardController::sshInputsChanged);
    wizard.setSshInputs(" ops ", "pw", "22", "");
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(wizard.sshSettings().user, "ops");
    EXPECT_EQ(wizard.sshSettings().password, std::optional<std::string>("pw"));
    wizard.dispose();
    EXPECT_EQ(wizard.sshSettings().user, "");
    EXPECT_FALSE(wizard.sshSettings().password.has_value());
    EXPECT_TRUE(wizard.property("showWizard").toBool());
}

TEST(RunController, PausedRunHoldsTheNextEventUntilResumed) {
    PageFixture f;
    f.page->setActionState(A::runValidation, S::available);
    f.api->onRunValidation = [](std::int64_t, const std::string &) { return progressEvents(3); };
    RunController &run = f.page->run();
    QSignalSpy runChanged(&run, &RunController::runChanged);
    run.setPaused(true);
    EXPECT_EQ(runChanged.count(), 1);
    bool done = false;
    auto task = [](PrototypePageState *p, bool *flag) -> QCoro::Task<void> {
        co_await p->performAction(FlowAction::runValidation);
        *flag = true;
    }(f.page.get(), &done);
    ASSERT_TRUE(spinUntil([&] { return f.api->eventsDelivered == 1; }));
    // The first event has arrived but waits at the gate.
    EXPECT_FALSE(spinUntil([&] { return f.page->progress() > 0.0; }, std::chrono::milliseconds(300)));
    EXPECT_EQ(f.api->eventsDelivered, 1);
    run.setPaused(false);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_DOUBLE_EQ(f.page->progress(), 0.3);
    EXPECT_EQ(f.api->eventsDelivered, 3);
}

TEST(RunController, StopWhilePausedEndsTheRunAndSignals) {
    PageFixture f;
    f.page->setActionState(A::runValidation, S::available);
    f.api->onRunValidation = [](std::int64_t, const std::string &) { return progressEvents(3); };
    RunController &run = f.page->run();
    run.setPaused(true);
    bool done = false;
    auto task = [](PrototypePageState *p, bool *flag) -> QCoro::Task<void> {
        co_await p->performAction(FlowAction::runValidation);
        *flag = true;
    }(f.page.get(), &done);
    ASSERT_TRUE(spinUntil([&] { return f.api->eventsDelivered == 1; }));
    QSignalSpy runChanged(&run, &RunController::runChanged);
    QSignalSpy elapsed(&run, &RunController::elapsedChanged);
    f.page->stopValidation();
    EXPECT_GE(runChanged.count(), 1);
    EXPECT_GE(elapsed.count(), 1);
    EXPECT_FALSE(run.isPaused());
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(f.api->eventsDelivered, 1);
    EXPECT_EQ(f.page->progress(), 0.0);
    EXPECT_EQ(f.page->state(A::runValidation), S::available);
    EXPECT_FALSE(run.elapsedTimerRunning());
}

TEST(RunController, SignalsStatusAndRoundAtTheEndOfAFailedRun) {
    PageFixture f;
    f.page->setActionState(A::runValidation, S::available);
    f.api->onRunValidation = [](std::int64_t, const std::string &) {
        return std::vector<ValidationEvent>{
            {"validation_complete", std::nullopt, std::nullopt, std::string("fail"), "failed", Json::object()}};
    };
    RunController &run = f.page->run();
    QSignalSpy status(&run, &RunController::statusChanged);
    auto outcome = runTask(f.page->performAction(A::runValidation));
    ASSERT_TRUE(outcome.ok()) << *outcome.error;
    EXPECT_GE(status.count(), 2);  // "ACTIVE" at the start, the new round at the end
    EXPECT_EQ(run.property("round").toLongLong(), 2);
    EXPECT_EQ(run.property("status").toString(), "ACTIVE");
}
