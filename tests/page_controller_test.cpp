/*
 * Tests the page controller's action states against PageFixture's recording fake API and host,
 * along with the pure helpers that parse the wizard's SSH fields and build the support mail link.
 * Each test builds its own fixture and drives performAction through runTask. It then checks the
 * resulting states and the side effects: the recorded API calls, previews, opened URLs, and
 * whether the queued node list draft was taken. The tap table forces states directly with
 * setActionState, so it reaches combinations the normal setup order never produces.
 */
#include <gtest/gtest.h>

#include "controllers/page_controller.h"
#include "controllers/ssh_inputs.h"
#include "controllers/support_mail.h"
#include "support/page_fixture.h"
#include "support/run_task.h"

using namespace velto;
using velto::test::PageFixture;
using velto::test::runTask;

namespace {
using A = FlowAction;
using S = ActionState;
}  // namespace

TEST(PageState, StartsWithOnlyUploadAndSupportEnabled) {
    PageFixture f;
    auto &page = *f.page;
    // UploadIpList is the only action whose state is Available, yet the next loop expects
    // ContactSupport to be enabled too. Support is enabled even while its state reads Locked.
    EXPECT_EQ(page.state(A::UploadIpList), S::Available);
    for (A a : {A::DeployAgents, A::StartAgents, A::RunValidation, A::GenerateReport, A::ContactSupport})
        EXPECT_EQ(page.state(a), S::Locked) << toString(a);
    for (A a : kAllFlowActions)
        EXPECT_EQ(page.isActionEnabled(a), a == A::UploadIpList || a == A::ContactSupport) << toString(a);
    // With no session open yet, the session id reads "N/A" rather than an empty string.
    EXPECT_EQ(page.sessionId(), "N/A");
    EXPECT_EQ(page.round(), 1);
    EXPECT_FALSE(page.needsRedeploy());
    EXPECT_FALSE(page.ipListFileName().has_value());
    EXPECT_FALSE(page.ipCount().has_value());
    EXPECT_TRUE(page.clusterIps().empty());
    EXPECT_TRUE(page.issues().empty());
    EXPECT_TRUE(page.testResults().empty());
    EXPECT_EQ(page.progress(), 0.0);
    EXPECT_FALSE(page.reportGenerated());
    EXPECT_FALSE(page.reportMarkdown().has_value());
    EXPECT_TRUE(page.showWizard());
    // The three timeline rows exist from the start, each pending with an empty message and no
    // start time or elapsed value.
    ASSERT_EQ(page.timelineSteps().size(), 3u);
    const char *ids[] = {"Step1", "Step2", "Step3"};
    const char *names[] = {"Pre-flight Health Check", "AI Workloads", "Stress Testing"};
    for (int i = 0; i < 3; ++i) {
        const TimelineStep &row = page.timelineSteps()[i];
        EXPECT_EQ(row.id, ids[i]);
        EXPECT_EQ(row.name, names[i]);
        EXPECT_EQ(row.status, "pending");
        EXPECT_EQ(row.message, "");
        EXPECT_FALSE(row.startTime.has_value());
        EXPECT_FALSE(row.elapsed.has_value());
    }
}

// What a tap does in each state: it starts the action (the facade, the node list prompt, the
// mail program or the preview is reached) or leaves everything as it was.
struct TapCase {
    A action;
    S state;
    // RunValidation is forced into this state first, because whether a completed setup step may
    // repeat depends on the run not being InProgress.
    S runState;
    // When true, the report is generated for real before the states are forced, so
    // reportGenerated() is true for the reopen case.
    bool reportGenerated;
    // The expected outcome: whether the tap leaves any observable side effect.
    bool starts;
};

TEST(PageState, ATapStartsAnActionOnlyInAStateThatAllowsIt) {
    const TapCase cases[] = {
        // contact support is always possible
        {A::ContactSupport, S::Locked, S::Locked, false, true},
        {A::ContactSupport, S::InProgress, S::InProgress, false, true},
        // available and failed actions may start
        {A::DeployAgents, S::Available, S::Locked, false, true},
        {A::StartAgents, S::Failed, S::Locked, false, true},
        {A::RunValidation, S::Failed, S::Failed, false, true},
        // locked and running actions may not
        {A::DeployAgents, S::Locked, S::Locked, false, false},
        {A::DeployAgents, S::InProgress, S::Locked, false, false},
        {A::RunValidation, S::InProgress, S::InProgress, false, false},
        {A::GenerateReport, S::Locked, S::Completed, false, false},
        // a generated report can always be reopened
        {A::GenerateReport, S::Completed, S::Completed, true, true},
        {A::GenerateReport, S::Completed, S::Completed, false, false},
        // a finished run may run again
        {A::RunValidation, S::Completed, S::Completed, false, true},
        // finished setup steps repeat only while no run is active
        {A::UploadIpList, S::Completed, S::Available, false, true},
        {A::DeployAgents, S::Completed, S::Completed, false, true},
        {A::StartAgents, S::Completed, S::Failed, false, true},
        {A::DeployAgents, S::Completed, S::InProgress, false, false},
        {A::UploadIpList, S::Completed, S::InProgress, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(toString(c.action)) + " in " + toString(c.state) + " with run " +
                     toString(c.runState));
        PageFixture f;
        if (c.reportGenerated) {
            // Reach a generated report the real way: a passed run, then the report.
            f.page->setActionState(A::GenerateReport, S::Available);
            ASSERT_TRUE(runTask(f.page->performAction(A::GenerateReport)).ok());
            ASSERT_TRUE(f.page->reportGenerated());
        }
        // The run state is set before the action's own state, so when the action is RunValidation
        // itself, c.state is the one that sticks.
        f.page->setActionState(A::RunValidation, c.runState);
        f.page->setActionState(c.action, c.state);
        // One draft is queued in every case; a started upload takes it, and an empty draft queue
        // is one of the start signals checked below.
        f.host.drafts.push_back(PageFixture::draft({"10.0.0.1"}));
        const std::size_t calls = f.api->calls.size();
        const int previews = f.host.previews;
        ASSERT_TRUE(runTask(f.page->performAction(c.action)).ok());
        // Any one of four signals counts as a start: a new facade call, a new preview, any opened
        // URL (the support mail), or the draft being taken.
        const bool started = f.api->calls.size() > calls || f.host.previews > previews ||
                             !f.host.openedUrls.empty() || f.host.drafts.empty();
        EXPECT_EQ(started, c.starts);
        if (!c.starts) {
            EXPECT_EQ(f.page->state(c.action), c.state);  // untouched
        }
    }
}

TEST(PageState, EachCompletedSetupStepOpensOnlyTheNext) {
    PageFixture f;
    auto &page = *f.page;
    f.host.drafts.push_back(PageFixture::draft({"10.0.0.1"}));
    // A one-node upload opens DeployAgents only; StartAgents stays Locked until deploy completes.
    ASSERT_TRUE(runTask(page.performAction(A::UploadIpList)).ok());
    EXPECT_EQ(page.state(A::DeployAgents), S::Available);
    EXPECT_EQ(page.state(A::StartAgents), S::Locked);
    // Start cannot be reached past deploy.
    ASSERT_TRUE(runTask(page.performAction(A::StartAgents)).ok());
    // The locked StartAgents tap added no call, so only the upload's submitClusterIps and
    // testNodes are recorded.
    EXPECT_EQ(f.api->calls, (std::vector<std::string>{"submitClusterIps", "testNodes"}));
    ASSERT_TRUE(runTask(page.performAction(A::DeployAgents)).ok());
    EXPECT_EQ(page.state(A::StartAgents), S::Available);
    EXPECT_EQ(page.state(A::RunValidation), S::Locked);
    ASSERT_TRUE(runTask(page.performAction(A::StartAgents)).ok());
    EXPECT_EQ(page.state(A::RunValidation), S::Available);
    // A passed run opens the report; nothing opens support or reopens the setup steps' locks.
    ASSERT_TRUE(runTask(page.performAction(A::RunValidation)).ok());
    EXPECT_EQ(page.state(A::GenerateReport), S::Available);
    // ContactSupport's state stays Locked after a passed run, even though support is enabled from
    // the start.
    EXPECT_EQ(page.state(A::ContactSupport), S::Locked);
}

TEST(SshInputs, ParsesTheWizardFields) {
    struct Case {
        const char *user, *password, *port, *key;
        std::string wantUser;
        std::optional<std::string> wantPassword;
        int wantPort;
        std::optional<std::string> wantKey;
    };
    // User and key are trimmed, and a blank key becomes nullopt. The password is kept verbatim
    // with its spaces, and only an empty one becomes nullopt. The port is trimmed and must parse
    // whole as a decimal int: "22x", "abc", "0x16", "2 2" and a value past int range all give 0.
    // "-5" is kept as is.
    const Case cases[] = {
        {"", "", "", "", "", std::nullopt, 0, std::nullopt},
        {"  ubuntu \t", " secret ", " 2222 ", "  ~/.ssh/id_ed25519  ", "ubuntu", " secret ", 2222, "~/.ssh/id_ed25519"},
        {"root", "pw", "22x", "   ", "root", "pw", 0, std::nullopt},
        {"   ", "", "abc", "", "", std::nullopt, 0, std::nullopt},
        {"admin", "", "-5", "/k", "admin", std::nullopt, -5, "/k"},
        {"admin", "", "99999999999999", "", "admin", std::nullopt, 0, std::nullopt},
        {"admin", "", "0x16", "", "admin", std::nullopt, 0, std::nullopt},
        {"admin", "", "2 2", "", "admin", std::nullopt, 0, std::nullopt},
    };
    for (const auto &c : cases) {
        const SshSettings s = parseSshInputs(c.user, c.password, c.port, c.key);
        EXPECT_EQ(s.user, c.wantUser) << c.user;
        EXPECT_EQ(s.password, c.wantPassword) << c.password;
        EXPECT_EQ(s.port, c.wantPort) << c.port;
        EXPECT_EQ(s.keyFilePath, c.wantKey) << c.key;
    }
}

TEST(SupportMail, LinkBytesAreExact) {
    // Subject and body are percent-encoded separately. The body's lines are joined by %0A, with a
    // blank line before the closing prompt, and non-ASCII subject bytes appear as their UTF-8
    // escapes.
    const std::string link = buildSupportMailLink("help@example.org", "abc-123", "ACTIVE", 2, 3);
    EXPECT_EQ(link,
              "mailto:help@example.org?subject=Support%20Request%20%E2%80%94%20Session%20abc-123"
              "&body=Session%20ID%3A%20abc-123%0AStatus%3A%20ACTIVE%0ARound%3A%202%0AIssues%3A%203%0A%0A"
              "Please%20describe%20your%20issue%20below%3A%0A");
    // Letters, digits and - _ . ! ~ * ' ( ) stay as they are, while space, &, =, /, ?, # and + are
    // escaped. Each byte of a multi-byte UTF-8 character gets its own %XX.
    EXPECT_EQ(encodeUriComponent("a-b_c.d!e~f*g'h(i)j k&l=m/n?o#p+q\xC3\xA9"),
              "a-b_c.d!e~f*g'h(i)j%20k%26l%3Dm%2Fn%3Fo%23p%2Bq%C3%A9");
}
