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
    EXPECT_EQ(page.state(A::uploadIpList), S::available);
    for (A a : {A::deployAgents, A::startAgents, A::runValidation, A::generateReport, A::contactSupport})
        EXPECT_EQ(page.state(a), S::locked) << toString(a);
    for (A a : kAllFlowActions)
        EXPECT_EQ(page.isActionEnabled(a), a == A::uploadIpList || a == A::contactSupport) << toString(a);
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
    S runState;
    bool reportGenerated;
    bool starts;
};

TEST(PageState, ATapStartsAnActionOnlyInAStateThatAllowsIt) {
    const TapCase cases[] = {
        // contact support is always possible
        {A::contactSupport, S::locked, S::locked, false, true},
        {A::contactSupport, S::inProgress, S::inProgress, false, true},
        // available and failed actions may start
        {A::deployAgents, S::available, S::locked, false, true},
        {A::startAgents, S::failed, S::locked, false, true},
        {A::runValidation, S::failed, S::failed, false, true},
        // locked and running actions may not
        {A::deployAgents, S::locked, S::locked, false, false},
        {A::deployAgents, S::inProgress, S::locked, false, false},
        {A::runValidation, S::inProgress, S::inProgress, false, false},
        {A::generateReport, S::locked, S::completed, false, false},
        // a generated report can always be reopened
        {A::generateReport, S::completed, S::completed, true, true},
        {A::generateReport, S::completed, S::completed, false, false},
        // a finished run may run again
        {A::runValidation, S::completed, S::completed, false, true},
        // finished setup steps repeat only while no run is active
        {A::uploadIpList, S::completed, S::available, false, true},
        {A::deployAgents, S::completed, S::completed, false, true},
        {A::startAgents, S::completed, S::failed, false, true},
        {A::deployAgents, S::completed, S::inProgress, false, false},
        {A::uploadIpList, S::completed, S::inProgress, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(toString(c.action)) + " in " + toString(c.state) + " with run " +
                     toString(c.runState));
        PageFixture f;
        if (c.reportGenerated) {
            // Reach a generated report the real way: a passed run, then the report.
            f.page->setActionState(A::generateReport, S::available);
            ASSERT_TRUE(runTask(f.page->performAction(A::generateReport)).ok());
            ASSERT_TRUE(f.page->reportGenerated());
        }
        f.page->setActionState(A::runValidation, c.runState);
        f.page->setActionState(c.action, c.state);
        f.host.drafts.push_back(PageFixture::draft({"10.0.0.1"}));
        const std::size_t calls = f.api->calls.size();
        const int previews = f.host.previews;
        ASSERT_TRUE(runTask(f.page->performAction(c.action)).ok());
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
    ASSERT_TRUE(runTask(page.performAction(A::uploadIpList)).ok());
    EXPECT_EQ(page.state(A::deployAgents), S::available);
    EXPECT_EQ(page.state(A::startAgents), S::locked);
    // Start cannot be reached past deploy.
    ASSERT_TRUE(runTask(page.performAction(A::startAgents)).ok());
    EXPECT_EQ(f.api->calls, (std::vector<std::string>{"submitClusterIps", "testNodes"}));
    ASSERT_TRUE(runTask(page.performAction(A::deployAgents)).ok());
    EXPECT_EQ(page.state(A::startAgents), S::available);
    EXPECT_EQ(page.state(A::runValidation), S::locked);
    ASSERT_TRUE(runTask(page.performAction(A::startAgents)).ok());
    EXPECT_EQ(page.state(A::runValidation), S::available);
    // A passed run opens the report; nothing opens support or reopens the setup steps' locks.
    ASSERT_TRUE(runTask(page.performAction(A::runValidation)).ok());
    EXPECT_EQ(page.state(A::generateReport), S::available);
    EXPECT_EQ(page.state(A::contactSupport), S::locked);
}

TEST(SshInputs, ParsesTheWizardFields) {
    struct Case {
        const char *user, *password, *port, *key;
        std::string wantUser;
        std::optional<std::string> wantPassword;
        int wantPort;
        std::optional<std::string> wantKey;
    };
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
    const std::string link = buildSupportMailLink("help@example.org", "abc-123", "ACTIVE", 2, 3);
    EXPECT_EQ(link,
              "mailto:help@example.org?subject=Support%20Request%20%E2%80%94%20Session%20abc-123"
              "&body=Session%20ID%3A%20abc-123%0AStatus%3A%20ACTIVE%0ARound%3A%202%0AIssues%3A%203%0A%0A"
              "Please%20describe%20your%20issue%20below%3A%0A");
    EXPECT_EQ(encodeUriComponent("a-b_c.d!e~f*g'h(i)j k&l=m/n?o#p+q\xC3\xA9"),
              "a-b_c.d!e~f*g'h(i)j%20k%26l%3Dm%2Fn%3Fo%23p%2Bq%C3%A9");
}
