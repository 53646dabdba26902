// The setup wizard's sequences over the contract's mock: texts, action states, per-step logs,
// automatic advance, and the window heights it asks for.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "controllers/page_controller.h"
#include "support/outcomes.h"
#include "support/page_fixture.h"
#include "support/run_task.h"

using namespace velto;
using velto::test::PageFixture;
using velto::test::runTask;
using velto::test::spinUntil;
using namespace velto::test;

namespace {
using A = FlowAction;
using S = ActionState;

// Builds a chosen file from a name and its text; the third member is left default-initialized,
// since no test here needs it.
ChosenFile file(const char *name, const char *content) { return ChosenFile{name, QByteArray(content), {}}; }

// Each test gets a fresh page through PageFixture; wizard is a reference to that page's own wizard
// controller, so it lives only as long as the fixture.
struct WizardFixture : PageFixture {
    WizardController &wizard;
    WizardFixture() : wizard(page->wizard()) {
        // Zero pauses let reach() and most tests see the automatic advance on the next event-loop
        // turn; the tests that need to watch the pause set longer delays again.
        wizard.setAdvanceDelays(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
        // Sizing once here gives the table height of the upload step (380, checked in
        // WizardHeights) before any spy is attached, so later signal counts start from zero.
        wizard.resizeWizardWindow();
    }
    void choose(const char *name, const char *content) {
        // The queued file is what the mocked host hands back to the next chooser call; on failure
        // the outcome's error text is streamed with the assertion.
        host.files.push_back(file(name, content));
        auto outcome = runTask(wizard.chooseFileAsync());
        ASSERT_TRUE(outcome.ok()) << *outcome.error;
    }
    // Chooses a file, uploads it and waits until the wizard stands on the given step, idle.
    void reach(int step) {
        choose("nodes.txt", "10.0.0.1\n10.0.0.2\n");
        ASSERT_TRUE(runTask(wizard.uploadAsync()).ok());
        // The step changes only after the advance pause, so the helper spins until it does instead
        // of checking at once.
        if (step >= 1) ASSERT_TRUE(spinUntil([&] { return wizard.wizardStep() == 1; }));
        if (step >= 2) {
            ASSERT_TRUE(runTask(wizard.runDeployAsync()).ok());
            // Busy must also be false because, once deploy advances, the start step runs by
            // itself; without this wait the start step's texts and states could be read mid-run.
            ASSERT_TRUE(spinUntil([&] { return wizard.wizardStep() == 2 && !wizard.wizardBusy(); }));
        }
    }
};
}  // namespace

TEST(WizardUpload, ChoosingAFileMakesTheDraftAndKeepsItOnAnAllInvalidFile) {
    WizardFixture f;
    // The first and third lines are valid and the duplicate is kept, giving 2; bad_host is
    // reported, yet the draft is still made from the valid lines.
    f.choose("nodes.csv", "10.0.0.1,rack1\nbad_host\n10.0.0.1\n");
    // back() checks the extensions of the latest chooser call only.
    EXPECT_EQ(f.host.chooserExtensions.back(), (QStringList{"txt", "csv"}));
    EXPECT_EQ(f.wizard.draftFileName(), "nodes.csv");
    EXPECT_EQ(f.wizard.draftCount(), 2);  // duplicates kept
    EXPECT_EQ(f.wizard.wizardError(), "Invalid host format: bad_host");

    // Every line here is invalid (a space, a leading underscore), so both are listed
    // comma-separated and the earlier draft is not replaced.
    f.choose("junk.txt", "a b\n_x\n");
    EXPECT_EQ(f.wizard.wizardError(), "Invalid host format: a b, _x");
    EXPECT_EQ(f.wizard.draftFileName(), "nodes.csv");  // the earlier draft stays

    // A file with a valid line replaces the draft and clears the previous error.
    f.choose("good.txt", "gpu-a\n");
    EXPECT_FALSE(f.wizard.hasError());
    EXPECT_EQ(f.wizard.draftCount(), 1);

    // A cancelled chooser changes nothing.
    ASSERT_TRUE(runTask(f.wizard.chooseFileAsync()).ok());
    // No file is queued for this call, so the draft keeps the last chosen file.
    EXPECT_EQ(f.wizard.draftFileName(), "good.txt");
}

TEST(WizardUpload, AnEmptyListIsRefusedWithoutSubmittingAnything) {
    WizardFixture f;
    // A comment line and a blank line yield no node: a draft exists, but with a count of 0.
    f.choose("empty.txt", "# only a comment\n\n");
    ASSERT_TRUE(f.wizard.hasDraft());
    EXPECT_EQ(f.wizard.draftCount(), 0);
    ASSERT_TRUE(runTask(f.wizard.uploadAsync()).ok());
    // The refusal happens before the facade is reached, so the mock records no call at all.
    EXPECT_TRUE(f.api->calls.empty());
    EXPECT_EQ(f.wizard.wizardError(),
              "No IP address or hostname in \"empty.txt\". Choose a file with at least one node.");
    EXPECT_EQ(f.wizard.wizardStep(), 0);
    // An empty list leaves the upload action Available rather than Failed, and deploy stays
    // Locked.
    EXPECT_EQ(f.page->state(A::UploadIpList), S::Available);
    EXPECT_EQ(f.page->state(A::DeployAgents), S::Locked);
}

TEST(WizardUpload, SuccessTakesTheListAppliesSshAndAdvancesAfterThePause) {
    WizardFixture f;
    // Non-zero pauses make the gap between completion and the step change observable.
    f.wizard.setAdvanceDelays(std::chrono::milliseconds(400), std::chrono::milliseconds(600));
    // Inputs are padded with spaces; the expectations below show the user trimmed to "ops" and the
    // port parsed from " 2222 " to 2222.
    f.wizard.connection()->setSshInputs(" ops ", "pw", " 2222 ", "~/.ssh/id");
    f.choose("nodes.txt", "10.0.0.1\n10.0.0.2\n");
    // The non-awaited form; because the mock answers at once, the action is already Completed on
    // the next line.
    f.wizard.uploadIp();
    // Done, but the step changes only after the pause.
    ASSERT_EQ(f.page->state(A::UploadIpList), S::Completed);
    EXPECT_FALSE(f.wizard.wizardBusy());
    EXPECT_EQ(f.wizard.wizardStep(), 0);
    ASSERT_TRUE(spinUntil([&] { return f.wizard.wizardStep() == 1; }));
    // The draft is dropped once the wizard moves past the upload step.
    EXPECT_FALSE(f.wizard.hasDraft());
    EXPECT_EQ(f.api->submittedIps, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(f.api->sshUser, "ops");
    EXPECT_EQ(f.api->sshPort, 2222);
    EXPECT_EQ(f.api->sshPassword, std::optional<std::string>("pw"));
    EXPECT_EQ(f.page->state(A::UploadIpList), S::Completed);
    EXPECT_EQ(f.page->state(A::DeployAgents), S::Available);
    EXPECT_EQ(f.page->ipCount(), std::optional<std::int64_t>(2));
    EXPECT_EQ(f.page->sessionId(), "mock-session");
    // Step 1 asks for 340, against 380 on the upload step.
    EXPECT_DOUBLE_EQ(f.wizard.windowHeight(), 340);
}

TEST(WizardUpload, FailuresNameTheFirstUnreachableNodeOrTheError) {
    // Each case swaps the mock's node test and names the one error text the wizard must show.
    struct Case {
        const char *name;
        std::function<NodeTestOutcome()> testNodes;
        const char *error;
    };
    const std::vector<Case> cases = {
        {"unreachable without text",
         [] { return NodeTestOutcome{{reachable("10.0.0.1"), unreachable("10.0.0.2")}}; },
         "SSH connectivity test failed: 10.0.0.2: unreachable"},
        {"unreachable with text, no host",
         [] { return NodeTestOutcome{{unreachable("", "Permission denied")}}; },
         "SSH connectivity test failed: ?: Permission denied"},
        {"the first of two unreachable nodes",
         [] { return NodeTestOutcome{{unreachable("10.0.0.1", "timed out"), unreachable("10.0.0.2", "refused")}}; },
         "SSH connectivity test failed: 10.0.0.1: timed out"},
        {"facade error", []() -> NodeTestOutcome { throw std::runtime_error("connection refused"); },
         "Upload error: connection refused"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case, so no mock hook or wizard state leaks from the case before.
        WizardFixture f;
        f.api->onTestNodes = c.testNodes;
        f.choose("nodes.txt", "10.0.0.1\n10.0.0.2\n");
        ASSERT_TRUE(runTask(f.wizard.uploadAsync()).ok());
        EXPECT_EQ(f.wizard.wizardError(), c.error);
        EXPECT_FALSE(f.wizard.wizardBusy());
        EXPECT_EQ(f.wizard.wizardStep(), 0);
        EXPECT_TRUE(f.wizard.hasDraft());  // the operator may press again
        // Only the upload action turns Failed; the step stays at 0 with the draft kept.
        EXPECT_EQ(f.page->state(A::UploadIpList), S::Failed);
    }
}

TEST(WizardDeploy, FailureListsEveryNodeAndRetrySucceeds) {
    WizardFixture f;
    f.reach(1);
    f.api->onDeployAgents = [] {
        // The error names the first node not installed with its reason, while the log gives one
        // line per node, "verified" or "FAILED".
        return AgentDeployOutcome{{installed("10.0.0.1"), notInstalled("10.0.0.2", "scp: no space left")}, {}};
    };
    ASSERT_TRUE(runTask(f.wizard.runDeployAsync()).ok());
    EXPECT_EQ(f.wizard.wizardError(), "Agent deployment verification failed: 10.0.0.2: scp: no space left");
    EXPECT_EQ(f.wizard.wizardLog(), (QStringList{"10.0.0.1: verified", "10.0.0.2: FAILED"}));
    EXPECT_EQ(f.page->state(A::DeployAgents), S::Failed);

    // Without a reason the error is the bare sentence ending in a period.
    f.api->onDeployAgents = [] { return AgentDeployOutcome{{notInstalled("10.0.0.1")}, {}}; };
    ASSERT_TRUE(runTask(f.wizard.runDeployAsync()).ok());
    EXPECT_EQ(f.wizard.wizardError(), "Agent deployment verification failed.");

    // Every agent in place, but an image failed to load on one node: that node is not
    // "verified", and the image's reason reaches the error.
    f.api->onDeployAgents = [] {
        ImageOutcome image{"velto/fennor-training:nvidia", "fennor-training-nvidia.tar", "nvidia", {}};
        image.nodes.push_back({"10.0.0.1", "nvidia", true, "Loaded", {}});
        image.nodes.push_back({"10.0.0.2", "nvidia", false, {}, "no space left on device (exit status 1)"});
        return AgentDeployOutcome{{installed("10.0.0.1"), installed("10.0.0.2")}, ContainerDeployment{{image}, {}}};
    };
    ASSERT_TRUE(runTask(f.wizard.runDeployAsync()).ok());
    EXPECT_EQ(f.wizard.wizardError(), "Agent deployment verification failed: 10.0.0.2: velto/fennor-training:nvidia: "
                                      "no space left on device (exit status 1)");
    EXPECT_EQ(f.wizard.wizardLog(), (QStringList{"10.0.0.1: verified", "10.0.0.2: FAILED"}));
    // The archive directory vanished between the search and the load: its reason, not silence.
    f.api->onDeployAgents = [] {
        // No image results, only the deployment's error text, which is appended to the
        // verification error.
        return AgentDeployOutcome{{installed("10.0.0.1")}, ContainerDeployment{{}, "Directory not found: /x"}};
    };
    ASSERT_TRUE(runTask(f.wizard.runDeployAsync()).ok());
    EXPECT_EQ(f.wizard.wizardError(), "Agent deployment verification failed: Directory not found: /x");

    // A thrown error gets the "Deploy agents failed:" prefix and leaves the step's log empty.
    f.api->onDeployAgents = []() -> AgentDeployOutcome { throw std::runtime_error("ssh: timeout"); };
    ASSERT_TRUE(runTask(f.wizard.runDeployAsync()).ok());
    EXPECT_EQ(f.wizard.wizardError(), "Deploy agents failed: ssh: timeout");
    EXPECT_TRUE(f.wizard.wizardLog().isEmpty());

    // Clearing the hook makes the mock answer with its defaults, which succeed through start.
    f.api->onDeployAgents = nullptr;
    ASSERT_TRUE(runTask(f.wizard.runDeployAsync()).ok());
    // The start step runs by itself and, with the mock's defaults, ends in the transition.
    ASSERT_TRUE(spinUntil([&] { return f.wizard.wizardTransitioning(); }));
    EXPECT_EQ(f.page->state(A::DeployAgents), S::Completed);
    EXPECT_EQ(f.page->state(A::StartAgents), S::Completed);
    EXPECT_EQ(f.page->state(A::RunValidation), S::Available);
    // The log now belongs to the start step: one "running" line per node.
    EXPECT_EQ(f.wizard.wizardLog(), (QStringList{"10.0.0.1: running", "10.0.0.2: running"}));
    EXPECT_TRUE(f.wizard.showWizard());
    // The wizard stays shown through the transition until finishTransition is called.
    f.wizard.finishTransition();
    EXPECT_FALSE(f.wizard.showWizard());
}

TEST(WizardDeploy, ProgressShownWhileTheStepRunsAndClearedAfter) {
    WizardFixture f;
    f.reach(1);
    QStringList seen;
    f.api->onDeployAgents = [&] {
        // Calling the mock's progress sink from inside the deploy hook lets the test sample
        // stepProgress mid-step; the agents figure is shown as given (1 gives "1 of 2"), while the
        // image index 2 is shown as "archive 3 of 5".
        f.api->deployProgress({DeployProgress::Phase::agents, 1, 2, {}});
        seen << f.wizard.stepProgress();
        f.api->deployProgress({DeployProgress::Phase::images, 2, 5, "fennor-training-nvidia.tar"});
        seen << f.wizard.stepProgress();
        return AgentDeployOutcome{{notInstalled("10.0.0.1", "disk full")}, {}};
    };
    ASSERT_TRUE(runTask(f.wizard.runDeployAsync()).ok());
    EXPECT_EQ(seen, (QStringList{"Installing agents: 1 of 2 nodes done",
                                 "Loading images: archive 3 of 5 (fennor-training-nvidia.tar)"}));
    EXPECT_EQ(f.wizard.stepProgress(), "");  // a failed step leaves no progress line behind
    // The sink itself is emptied, so the wizard's progress function does not outlive the
    // deployment.
    EXPECT_FALSE(f.api->deployProgress);     // nor its sink with the deployment

    // A deployment that throws after reporting: the line and the sink go as well.
    f.api->onDeployAgents = [&]() -> AgentDeployOutcome {
        // A count of 0 still yields a line: "0 of 2 nodes done".
        f.api->deployProgress({DeployProgress::Phase::agents, 0, 2, {}});
        seen << f.wizard.stepProgress();
        throw std::runtime_error("ssh: timeout");
    };
    ASSERT_TRUE(runTask(f.wizard.runDeployAsync()).ok());
    EXPECT_EQ(seen.last(), "Installing agents: 0 of 2 nodes done");
    EXPECT_EQ(f.wizard.wizardError(), "Deploy agents failed: ssh: timeout");
    EXPECT_EQ(f.wizard.stepProgress(), "");
    EXPECT_FALSE(f.api->deployProgress);
}

TEST(WizardStart, FailuresAndTheirTexts) {
    struct Case {
        const char *name;
        // A null hook in a case leaves the mock's default for that call.
        std::function<AgentStartOutcome()> start;
        std::function<std::vector<AgentCard>()> discover;
        const char *error;
        QStringList log;
    };
    const std::vector<Case> cases = {
        {"node not started", [] { return AgentStartOutcome{{running("a"), notStarted("b", "port busy")}}; }, nullptr,
         "Worker readiness check failed: b: port busy", {"a: running", "b: FAILED"}},
        {"no failure text", [] { return AgentStartOutcome{{notStarted("a")}}; }, nullptr,
         "Worker readiness check failed.", {"a: FAILED"}},
        {"discovery", nullptr,
         []() -> std::vector<AgentCard> { throw std::runtime_error("A2A discovery failed: no agent card"); },
         "Worker discovery failed: A2A discovery failed: no agent card", {"10.0.0.1: running", "10.0.0.2: running"}},
        {"other error", []() -> AgentStartOutcome { throw std::runtime_error("tunnel died"); }, nullptr,
         "Start agents failed: tunnel died", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WizardFixture f;
        f.api->onStartAgents = c.start;
        f.api->onDiscoverWorkers = c.discover;
        // reach(2) runs deploy, and the start step then runs by itself under the case's hooks.
        f.reach(2);
        EXPECT_EQ(f.wizard.wizardError(), c.error);
        // In the discovery case the start succeeded, so the start log still shows both nodes
        // running; a thrown start error leaves it empty.
        EXPECT_EQ(f.wizard.wizardLog(), c.log);
        EXPECT_EQ(f.page->state(A::StartAgents), S::Failed);
        // No failure may begin the transition that hides the wizard.
        EXPECT_FALSE(f.wizard.wizardTransitioning());
    }
}

TEST(WizardSteps, EachStepKeepsItsOwnLogWhenGoingBack) {
    WizardFixture f;
    // A failed start keeps the wizard on step 2 with an error, which the rest of the test relies
    // on.
    f.api->onStartAgents = [] { return AgentStartOutcome{{notStarted("10.0.0.1", "x")}}; };
    f.reach(2);
    ASSERT_TRUE(f.wizard.hasError());
    // Later steps never react; a done step does.
    f.wizard.goToStep(2);
    EXPECT_EQ(f.wizard.wizardStep(), 2);
    // Going back to the completed deploy step clears the shown error and brings back that step's
    // own log.
    f.wizard.goToStep(1);
    EXPECT_EQ(f.wizard.wizardStep(), 1);
    EXPECT_FALSE(f.wizard.hasError());
    // The deploy step shows its own lines, not the start's failure.
    EXPECT_EQ(f.wizard.wizardLog(), (QStringList{"10.0.0.1: verified", "10.0.0.2: verified"}));
    EXPECT_DOUBLE_EQ(f.wizard.windowHeight(), 340);
    // Deploying again goes on to the start step, which runs again.
    f.api->onStartAgents = nullptr;
    // Deploying again from step 1 advances to the start step, which reruns with the default hook
    // and reaches the transition.
    ASSERT_TRUE(runTask(f.wizard.runDeployAsync()).ok());
    ASSERT_TRUE(spinUntil([&] { return f.wizard.wizardTransitioning(); }));

    // Back to the upload step from deploy: no draft, the file must be chosen again.
    WizardFixture g;
    g.reach(1);
    // The draft was already dropped after the upload, so the upload step comes back empty and at
    // its 380 height.
    g.wizard.goToStep(0);
    EXPECT_EQ(g.wizard.wizardStep(), 0);
    EXPECT_FALSE(g.wizard.hasDraft());
    EXPECT_DOUBLE_EQ(g.wizard.windowHeight(), 380);
}

TEST(WizardSteps, BusyIgnoresIndicatorAndSecondSequences) {
    WizardFixture f;
    f.reach(1);
    // While holding, the mock keeps calls waiting until release; heldCalls counts those waiting.
    f.api->hold();
    f.wizard.runDeploy();
    ASSERT_TRUE(spinUntil([&] { return f.api->heldCalls() == 1; }));
    EXPECT_TRUE(f.wizard.wizardBusy());
    EXPECT_EQ(f.page->state(A::DeployAgents), S::InProgress);
    // While busy, both going back and a second deploy are ignored, so the step stays 1.
    f.wizard.goToStep(0);
    f.wizard.runDeploy();
    EXPECT_EQ(f.wizard.wizardStep(), 1);
    f.api->release();
    ASSERT_TRUE(spinUntil([&] { return f.wizard.wizardStep() == 2; }));
    // Only one deployAgents call reached the facade.
    EXPECT_EQ(std::count(f.api->calls.begin(), f.api->calls.end(), "deployAgents"), 1);
}

TEST(WizardSteps, ASecondPressDuringTheAdvancePauseSkipsNoStep) {
    WizardFixture f;
    f.wizard.setAdvanceDelays(std::chrono::milliseconds(100), std::chrono::milliseconds(100));
    f.choose("nodes.txt", "10.0.0.1\n");
    // The first upload completes at once and starts its 100 ms pause.
    f.wizard.uploadIp();
    ASSERT_FALSE(f.wizard.wizardBusy());  // the mock answered at once; the pause runs
    // A second press and a step change during the pause must neither resubmit nor add a second
    // advance.
    f.wizard.uploadIp();
    f.wizard.goToStep(0);
    ASSERT_TRUE(spinUntil([&] { return f.wizard.wizardStep() == 1; }));
    // Nothing may happen afterwards: the pause of the first upload must not move the wizard on.
    QTest::qWait(250);
    EXPECT_EQ(f.wizard.wizardStep(), 1);
    EXPECT_EQ(std::count(f.api->calls.begin(), f.api->calls.end(), "submitClusterIps"), 1);
}

TEST(WizardHeights, FollowTheTableAndTheMeasuredCardWithAnError) {
    WizardFixture f;
    QSignalSpy resized(&f.wizard, &WizardController::windowHeightChanged);
    EXPECT_DOUBLE_EQ(f.wizard.windowHeight(), 380);
    // The sizes trace the table: opening SSH adds 188 (380 to 568), a draft adds 72 (to 640), and
    // closing SSH removes 188 (to 452); three changes, three signals.
    f.wizard.toggleSsh();
    EXPECT_DOUBLE_EQ(f.wizard.windowHeight(), 568);
    f.choose("nodes.txt", "10.0.0.1\n");
    EXPECT_DOUBLE_EQ(f.wizard.windowHeight(), 640);
    f.wizard.toggleSsh();
    EXPECT_DOUBLE_EQ(f.wizard.windowHeight(), 452);
    EXPECT_EQ(resized.count(), 3);

    // With an error the card's measured height sizes the window, within 200 to 800; a change
    // below 2 is ignored.
    f.wizard.reportCardHeight(500);
    EXPECT_DOUBLE_EQ(f.wizard.windowHeight(), 452);  // no error: the table holds
    f.choose("bad.txt", "a_b\n");
    // The invalid file raises an error, so the last reported height of 500 takes over.
    EXPECT_DOUBLE_EQ(f.wizard.windowHeight(), 500);
    f.wizard.reportCardHeight(501.5);
    // 501.5 differs from 500 by 1.5, below the threshold of 2, so nothing changes.
    EXPECT_DOUBLE_EQ(f.wizard.windowHeight(), 500);
    f.wizard.reportCardHeight(2000);
    // 2000 is clamped to the 800 ceiling, and 50 below to the 200 floor.
    EXPECT_DOUBLE_EQ(f.wizard.windowHeight(), 800);
    f.wizard.reportCardHeight(50);
    EXPECT_DOUBLE_EQ(f.wizard.windowHeight(), 200);
    // Clearing the error goes back to the table.
    f.choose("nodes.txt", "10.0.0.1\n");
    // The valid file clears the error: SSH closed with a draft present gives 452 again.
    EXPECT_DOUBLE_EQ(f.wizard.windowHeight(), 452);
}

TEST(WizardInputs, IdentityFileComesFromTheChooserAndTheInputsGoOnDispose) {
    WizardFixture f;
    // The queued path is what the mocked host returns from the path chooser.
    f.host.paths.push_back("/home/ops/.ssh/id_ed25519");
    ASSERT_TRUE(runTask(f.wizard.chooseIdentityFileAsync()).ok());
    EXPECT_EQ(f.wizard.connection()->property("sshKeyFileText").toString(), "/home/ops/.ssh/id_ed25519");
    f.wizard.connection()->setSshInputs("u", "secret", "", f.wizard.connection()->property("sshKeyFileText").toString());
    // Shutting the page down empties the stored password text of the connection inputs.
    f.page->shutDown();
    EXPECT_TRUE(f.wizard.connection()->property("sshPasswordText").toString().isEmpty());
}
