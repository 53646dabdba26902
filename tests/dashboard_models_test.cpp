// The list models behind the dashboard: the issue panel's rows change one by one (a new issue
// is an inserted row, never a rebuilt list), the node view's cells change only where a verdict
// changed and follow their filters, and the duration and address texts the views show.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "controllers/issue_list_model.h"
#include "controllers/node_address.h"
#include "controllers/node_grid_model.h"
#include "controllers/run_controller.h"
#include "controllers/timeline_model.h"

using namespace velto;

namespace {

ResolutionIssue issue(const std::string &id, std::optional<std::string> suggestion = {}) {
    return ResolutionIssue{id, "validation", "error of " + id, {"gpu-node-1"}, std::move(suggestion)};
}

TestResult result(std::string node, std::string testId, const std::string &status, std::string error) {
    TestResult r;
    r.node = std::move(node);
    r.testId = std::move(testId);
    r.statusText = status;
    r.status = testStatusOf(status);
    if (!error.empty()) r.error = std::move(error);
    return r;
}

QStringList ids(const IssueListModel &model) {
    QStringList out;
    for (int r = 0; r < model.rowCount(); ++r) out << model.data(model.index(r), IssueListModel::IssueIdRole).toString();
    return out;
}

QStringList shownNodes(const NodeGridModel &model) {
    QStringList out;
    for (int r = 0; r < model.rowCount(); ++r)
        out << model.data(model.index(r), NodeGridModel::NodeIdRole).toString() + ":" +
                   model.data(model.index(r), NodeGridModel::VerdictRole).toString();
    return out;
}

}  // namespace

TEST(DashboardText, DurationsAndNodeAddresses) {
    const std::pair<long long, const char *> durations[] = {
        {0, "0s"}, {59'000, "59s"}, {60'000, "1m 0s"}, {3'599'000, "59m 59s"}, {3'600'000, "1h 0m 0s"},
        {90'061'000, "25h 1m 1s"}, {1'999, "1s"}};
    for (const auto &[ms, text] : durations)
        EXPECT_EQ(RunController::formatElapsed(std::chrono::milliseconds(ms)), QString::fromLatin1(text)) << ms;

    const std::vector<std::string> three = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    const std::tuple<const char *, std::vector<std::string>, const char *> nodes[] = {
        {"gpu-node-2", three, "10.0.0.2"},
        {"gpu-node-2", {"10.0.0.1"}, "gpu-node-2"},                      // beyond the list
        {"gpu-node-0", three, "gpu-node-0"},                             // counted from 1
        {"rack-gpu-node-3-b", three, "10.0.0.3"},                        // anywhere in the text
        {"gpu-node-x gpu-node-1", three, "10.0.0.1"},                    // the first with digits
        {"gpu-node-99999999999999999999999", three, "gpu-node-99999999999999999999999"},  // too large
        {"host-a", three, "host-a"}};
    for (const auto &[node, ips, shown] : nodes) EXPECT_EQ(resolveNodeIp(node, ips), shown) << node;
}

TEST(IssueListModel, NewIssuesAreInsertedRowsAndChangesStayInPlace) {
    IssueListModel model;
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    model.sync({issue("a"), issue("b")});
    model.sync({issue("a"), issue("b"), issue("c")});
    EXPECT_EQ(inserted.count(), 2);
    EXPECT_EQ(inserted.last().at(1).toInt(), 2);  // only the new row
    // A suggestion attached to "b": one changed row, nothing inserted or removed.
    model.sync({issue("a"), issue("b", "reseat it"), issue("c")});
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.last().at(0).toModelIndex().row(), 1);
    EXPECT_EQ(changed.last().at(1).toModelIndex().row(), 1);
    // The completion's own list in another order: rows from the first difference on are new.
    model.sync({issue("a"), issue("c")});
    EXPECT_EQ(ids(model), (QStringList{"a", "c"}));
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(reset.count(), 0);

    // Only an issue with a suggestion opens; a new run closes every box.
    model.sync({issue("a"), issue("b", "reseat it")});
    model.toggle(0);
    EXPECT_FALSE(model.data(model.index(0), IssueListModel::ExpandedRole).toBool());
    model.toggle(1);
    EXPECT_TRUE(model.data(model.index(1), IssueListModel::ExpandedRole).toBool());
    model.toggle(1);
    EXPECT_FALSE(model.data(model.index(1), IssueListModel::ExpandedRole).toBool());
    model.toggle(1);
    model.collapseAll();
    EXPECT_FALSE(model.data(model.index(1), IssueListModel::ExpandedRole).toBool());

    // The addresses follow the node list.
    std::vector<std::string> ips;
    model.setAddressOf([&](const std::string &node) { return resolveNodeIp(node, ips); });
    EXPECT_EQ(model.data(model.index(0), IssueListModel::NodesTextRole).toString(), "gpu-node-1");
    ips = {"10.1.1.1"};
    model.refreshAddresses();
    EXPECT_EQ(model.data(model.index(0), IssueListModel::NodesTextRole).toString(), "10.1.1.1");
}

TEST(TimelineModel, RowsChangeOnlyWhereAStepChanged) {
    TimelineModel model;
    std::vector<TimelineStep> steps{{"Step1", "Pre-flight Health Check", "pending", "", "", {}, {}},
                                    {"Step2", "AI Workloads", "pending", "", "", {}, {}}};
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.sync(steps);
    EXPECT_EQ(reset.count(), 1);
    ASSERT_EQ(model.count(), 2);
    const auto value = [&](int row, TimelineModel::Role role) { return model.data(model.index(row), role); };
    EXPECT_EQ(value(0, TimelineModel::StepIdRole).toString(), "Step1");
    EXPECT_EQ(value(1, TimelineModel::NameRole).toString(), "AI Workloads");
    // No start and no duration yet: -1, which the view shows as no timing.
    EXPECT_EQ(value(0, TimelineModel::StartMsRole).toLongLong(), -1);
    EXPECT_EQ(value(0, TimelineModel::ElapsedMsRole).toLongLong(), -1);

    // The second step starts: only its row changes, the delegates stay.
    steps[1].status = "running";
    steps[1].startTime = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    steps[1].elapsed = std::chrono::milliseconds(4200);
    model.sync(steps);
    EXPECT_EQ(reset.count(), 1);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 1);
    EXPECT_EQ(value(1, TimelineModel::StatusRole).toString(), "running");
    EXPECT_EQ(value(1, TimelineModel::StartMsRole).toLongLong(), 1'700'000'000'000);
    EXPECT_EQ(value(1, TimelineModel::ElapsedMsRole).toLongLong(), 4200);
    model.sync(steps);
    EXPECT_EQ(changed.count(), 1);  // nothing differs, nothing is sent
}

TEST(NodeGridModel, CellsChangeWhereAVerdictChangedAndFollowTheFilters) {
    NodeGridModel model;
    model.setClusterIps({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    // Named as the run names its workers; results that spell the number without padding are
    // the same nodes.
    EXPECT_EQ(shownNodes(model), (QStringList{"gpu-node-01:untested", "gpu-node-02:untested", "gpu-node-03:untested"}));
    EXPECT_EQ(model.data(model.index(1), NodeGridModel::AddressRole).toString(), "10.0.0.2");

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    model.record(result("gpu-node-1", "health.1.1", "PASSED", ""), "R1");
    model.record(result("gpu-node-2", "health.1.1", "PASSED", ""), "R1");
    model.record(result("gpu-node-2", "stress.gemm", "FAILED", "GEMM below 80 %"), "R4");
    EXPECT_EQ(changed.count(), 0);  // nothing reaches the views before the flush
    model.flush();
    EXPECT_EQ(changed.count(), 2);  // one per changed node
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(shownNodes(model), (QStringList{"gpu-node-01:passed", "gpu-node-02:failed", "gpu-node-03:untested"}));
    EXPECT_EQ(model.failedCount(), 1);

    // Failed only; a later pass of the same test on the same node replaces the failure and the
    // node leaves the filtered grid without a rebuild.
    model.setVerdictFilter("failed");
    EXPECT_EQ(shownNodes(model), (QStringList{"gpu-node-02:failed"}));
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    model.record(result("gpu-node-02", "stress.gemm", "PASSED", ""), "R4");
    model.record(result("gpu-node-3", "burn_in.allreduce", "ERROR", "timed out"), "R5");
    model.flush();
    EXPECT_EQ(shownNodes(model), (QStringList{"gpu-node-03:failed"}));
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(inserted.count(), 1);

    // By step: in R1 every tested node passed, and gpu-node-3 has no R1 result.
    model.setVerdictFilter("all");
    model.setStepFilter("R1");
    EXPECT_EQ(shownNodes(model), (QStringList{"gpu-node-01:passed", "gpu-node-02:passed", "gpu-node-03:untested"}));
    EXPECT_EQ(model.data(model.index(1), NodeGridModel::ResultCountRole).toInt(), 1);

    // Details: failures first, with their reasons; a node from outside the list is added.
    model.record(result("gpu-node-9", "health.1.4", "FAILED", "ECC"), "R1");
    model.flush();
    EXPECT_EQ(model.nodeCount(), 4);
    const QVariantMap details = model.detailsOf("gpu-node-03");
    EXPECT_EQ(details["address"].toString(), "10.0.0.3");
    EXPECT_EQ(details["results"].toList().first().toMap()["reason"].toString(), "timed out");
    EXPECT_EQ(model.detailsOf("gpu-node-9")["address"].toString(), "gpu-node-9");

    // A new run: every listed node untested again; the node from outside the list goes.
    model.clearResults();
    model.setStepFilter("");
    EXPECT_EQ(model.untestedCount(), 3);
    EXPECT_TRUE(model.detailsOf("gpu-node-9").isEmpty());

    // Another run over the same list: the same cells turn untested in place, no cell is made
    // anew (a rebuild of 1,024 cells held the window at the run's start).
    model.record(result("gpu-node-1", "health.1.1", "FAILED", "ECC"), "R1");
    model.flush();
    QSignalSpy resetAgain(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changedAgain(&model, &QAbstractItemModel::dataChanged);
    model.clearResults();
    EXPECT_EQ(resetAgain.count(), 0);
    ASSERT_EQ(changedAgain.count(), 1);
    EXPECT_EQ(changedAgain[0][0].value<QModelIndex>().row(), 0);
    EXPECT_EQ(changedAgain[0][1].value<QModelIndex>().row(), 2);
    EXPECT_EQ(shownNodes(model), (QStringList{"gpu-node-01:untested", "gpu-node-02:untested", "gpu-node-03:untested"}));
    EXPECT_EQ(model.failedCount(), 0);

    // With the failed filter the shown cells differ after the clear: the grid follows it.
    model.setVerdictFilter("failed");
    model.record(result("gpu-node-2", "health.1.1", "FAILED", "ECC"), "R1");
    model.flush();
    EXPECT_EQ(shownNodes(model), (QStringList{"gpu-node-02:failed"}));
    model.clearResults();
    EXPECT_EQ(shownNodes(model), QStringList{});
    EXPECT_EQ(model.untestedCount(), 3);
}
