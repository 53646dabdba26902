// The suggestion poll: matching as a table, early stop, exhaustion, failures and page loss.
#include <gtest/gtest.h>

#include <QTest>

#include "controllers/page_controller.h"
#include "controllers/suggestion_matching.h"
#include "support/page_fixture.h"
#include "support/run_task.h"

using namespace velto;
using velto::test::PageFixture;
using velto::test::runTask;
using velto::test::spinUntil;

namespace {
ResolutionIssue issue(std::string id, std::vector<std::string> nodes, std::optional<std::string> suggestion = {}) {
    return ResolutionIssue{std::move(id), "validation", "failed", std::move(nodes), std::move(suggestion)};
}

// A page whose run shows the given issues, polling fast.
struct PollFixture : PageFixture {
    RunController &run;
    explicit PollFixture(std::vector<ResolutionIssue> issues) : run(page->run()) {
        run.setSuggestionPollTiming(5, std::chrono::milliseconds(5));
        run.setIssues(std::move(issues));
    }
    int fetches() const { return int(std::count(api->calls.begin(), api->calls.end(), "getSuggestions")); }
};
}  // namespace

TEST(SuggestionMatching, Table) {
    const ResolutionIssue base = issue("ISS-health.1.4-gpu-node-02", {"gpu-node-02"});
    struct Case {
        const char *name;
        ResolutionIssue issue;
        Json suggestion;
        bool matched;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {"case and blanks ignored", base,
         {{"test_id", "HEALTH.1.4 "}, {"node_id", " gpu-node-02"}, {"suggestion", "reseat"}}, true, "reseat"},
        {"no node id fits every node", base, {{"test_id", "health.1.4"}, {"suggestion", "s"}}, true, "s"},
        {"other node", base, {{"test_id", "health.1.4"}, {"node_id", "gpu-node-03"}, {"suggestion", "s"}}, false, {}},
        {"no test id", base, {{"node_id", "gpu-node-02"}, {"suggestion", "s"}}, false, {}},
        {"other test", base, {{"test_id", "health.1.5"}, {"suggestion", "s"}}, false, {}},
        {"prefix of another test", issue("ISS-health.1.40-gpu-node-02", {"gpu-node-02"}),
         {{"test_id", "health.1.4"}, {"suggestion", "s"}}, false, {}},
        {"issue without nodes", issue("ISS-health.1.4-gpu-node-02", {}),
         {{"test_id", "health.1.4"}, {"node_id", "gpu-node-02"}, {"suggestion", "s"}}, true, "s"},
        {"node differs but key ends with the node", issue("ISS-health.1.4-gpu-node-03", {"10.0.0.3"}),
         {{"test_id", "health.1.4"}, {"node_id", "gpu-node-03"}, {"suggestion", "s"}}, true, "s"},
        {"matched without text", base, {{"test_id", "health.1.4"}, {"node_id", "gpu-node-02"}}, true, {}},
        {"already resolved", issue("ISS-health.1.4-gpu-node-02", {"gpu-node-02"}, std::string("old")),
         {{"test_id", "health.1.4"}, {"suggestion", "new"}}, false, "old"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SuggestionMatch m = matchSuggestion(c.issue, {c.suggestion});
        EXPECT_EQ(m.matched, c.matched);
        EXPECT_EQ(m.issue.suggestion, c.text);
        EXPECT_EQ(m.issue.id, c.issue.id);
        EXPECT_EQ(m.issue.nodes, c.issue.nodes);
    }
    // The first fitting suggestion in list order wins.
    const SuggestionMatch first = matchSuggestion(
        base, {Json{{"test_id", "health.1.4"}, {"node_id", "gpu-node-03"}, {"suggestion", "x"}},
               Json{{"test_id", "health.1.4"}, {"suggestion", "y"}}, Json{{"test_id", "health.1.4"}, {"suggestion", "z"}}});
    EXPECT_EQ(first.issue.suggestion, std::optional<std::string>("y"));
}

TEST(SuggestionPoll, StopsEarlyOnceEveryIssueHasASuggestion) {
    PollFixture f({issue("ISS-health.1.4-gpu-node-01", {"gpu-node-01"}), issue("ISS-health.1.9-gpu-node-02", {"gpu-node-02"})});
    int attempt = 0;
    f.api->onGetSuggestions = [&](const std::string &session) {
        EXPECT_EQ(session, "s-7");
        ++attempt;
        if (attempt == 1) return std::vector<Json>{};  // nothing yet
        if (attempt == 2) throw std::runtime_error("HTTP 502");  // costs one attempt
        std::vector<Json> list{Json{{"test_id", "health.1.4"}, {"node_id", "gpu-node-01"}, {"suggestion", "a"}}};
        if (attempt >= 4) list.push_back(Json{{"test_id", "health.1.9"}, {"suggestion", "b"}});
        return list;
    };
    ASSERT_TRUE(runTask(f.run.fetchSuggestions("s-7")).ok());
    EXPECT_EQ(f.fetches(), 4);
    EXPECT_FALSE(f.run.isFetchingSuggestions());
    ASSERT_EQ(f.run.model().issues().size(), 2u);
    EXPECT_EQ(f.run.model().issues()[0].suggestion, std::optional<std::string>("a"));
    EXPECT_EQ(f.run.model().issues()[1].suggestion, std::optional<std::string>("b"));
}

TEST(SuggestionPoll, ExhaustsItsAttemptsWithoutIssuesOrWithTextlessMatches) {
    struct Case {
        const char *name;
        std::vector<ResolutionIssue> issues;
    };
    const std::vector<Case> cases = {
        {"no issues: keeps polling", {}},
        {"matched without text stays unresolved", {issue("ISS-health.1.4-gpu-node-01", {"gpu-node-01"})}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PollFixture f(c.issues);
        f.api->onGetSuggestions = [](const std::string &) {
            return std::vector<Json>{Json{{"test_id", "health.1.4"}, {"node_id", "gpu-node-01"}}};
        };
        ASSERT_TRUE(runTask(f.run.fetchSuggestions("s")).ok());
        EXPECT_EQ(f.fetches(), 5);
        EXPECT_FALSE(f.run.isFetchingSuggestions());
    }
}

TEST(SuggestionPoll, OnlyOnePollAtATimeAndNoneAfterThePageWent) {
    PollFixture f({issue("ISS-t-n", {"n"})});
    f.api->hold();
    f.run.startSuggestionPoll();
    ASSERT_TRUE(spinUntil([&] { return f.api->heldCalls() == 1; }));
    EXPECT_TRUE(f.run.isFetchingSuggestions());
    ASSERT_TRUE(runTask(f.run.fetchSuggestions("s")).ok());  // returns at once
    EXPECT_EQ(f.fetches(), 1);
    f.page->shutDown();
    f.api->release();
    ASSERT_TRUE(spinUntil([&] { return f.api->heldCalls() == 0; }));
    // Nothing may happen afterwards: a fixed pause gives a poll that outlived the page its
    // chance to fetch again.
    QTest::qWait(50);
    EXPECT_EQ(f.fetches(), 1);  // the poll ended with the page
}
