// The dashboard's side of a cluster managed by Slurm, against the real scheduler of the test
// hosts that slurm-run-test.sh brings up (VELTO_SLURM_STATE: their state directory; host 1 the
// login node, host 4 with a GPU that fell off the bus). The page runs the wizard's steps with
// the Slurm launcher and a validation round that fails on host 4; the operator's dialog lists
// host 4 with its reason, Cancel changes nothing, Confirm drains it and the report lists the
// drain; Stop during a later run releases the scheduler's job.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "controllers/page_controller.h"
#include "support/env_guard.h"
#include "support/page_fixture.h"
#include "support/run_task.h"
#include "support/test_cluster.h"

using namespace std::chrono_literals;

namespace velto {
namespace {

using test::ClusterHost;
using test::EnvGuard;
using test::runTask;
using test::spinUntil;
using test::TestCluster;

class SlurmPage : public ::testing::Test {
protected:
    void SetUp() override {
        const QString state = qEnvironmentVariable("VELTO_SLURM_STATE");
        if (state.isEmpty()) GTEST_SKIP() << "run by tests/cluster/slurm-run-test.sh (VELTO_SLURM_STATE)";
        ASSERT_TRUE(cluster.load(state));
        ASSERT_EQ(cluster.hosts.size(), 4);
        ASSERT_TRUE(tmp.isValid());
        ASSERT_TRUE(cluster.writeOperatorConfig(tmp.path() + "/home", cluster.hosts));
        home.emplace("HOME", (tmp.path() + "/home").toUtf8());
        data.emplace("XDG_DATA_HOME", (tmp.path() + "/data").toUtf8());
        cloud.emplace("VELTO_CLOUD_URL");
        qunsetenv("VELTO_CLOUD_URL");  // the embedded session service, as the application uses
    }

    // What the scheduler says about a node: "STATE|REASON".
    QString nodeState(const QString &node) {
        QString out;
        cluster.run(cluster.hosts[0], "sinfo -h -N -n " + node + " -o '%T|%E' | head -n 1", &out);
        return out.trimmed();
    }
    QString jobs() {
        QString out;
        cluster.run(cluster.hosts[0], "squeue -h -o '%i %T'", &out);
        return out.trimmed();
    }

    TestCluster cluster;
    QTemporaryDir tmp;
    std::optional<EnvGuard> home, data, cloud;
};

TEST_F(SlurmPage, OperatorConfirmsTheDrainAndStopReleasesTheJob) {
    std::vector<std::string> addresses;
    for (const ClusterHost &h : cluster.hosts) addresses.push_back(h.address.toStdString());
    test::ScriptedHost host;
    host.drafts.push_back(test::PageFixture::draft(addresses));
    PageController page;
    page.setHost(&host);
    page.setActionDelay(0ms);
    page.wizard().connection()->setProperty("slurmLauncher", true);

    for (const FlowAction step : {FlowAction::UploadIpList, FlowAction::DeployAgents, FlowAction::StartAgents}) {
        const auto done = runTask(page.performAction(step), 600s);
        ASSERT_TRUE(done.ok()) << *done.error;
        ASSERT_EQ(page.state(step), ActionState::Completed) << toString(step);
    }
    ASSERT_TRUE(page.provider().api().holdsAgentJob());
    const auto run = runTask(page.performAction(FlowAction::RunValidation), 900s);
    ASSERT_TRUE(run.ok()) << *run.error;
    ASSERT_EQ(page.state(FlowAction::RunValidation), ActionState::Failed);

    SchedulerController &scheduler = page.scheduler();
    ASSERT_TRUE(scheduler.available());
    // The dialog: host 4 with the test and the fault, nothing to resume.
    auto reviewed = runTask(scheduler.reviewTask(), 120s);
    ASSERT_TRUE(reviewed.ok() && *reviewed.value) << scheduler.error().toStdString();
    ASSERT_TRUE(scheduler.dialogOpen());
    ASSERT_EQ(scheduler.proposed().size(), 1u);
    const SchedulerChange proposed = scheduler.proposed()[0];
    EXPECT_EQ(proposed.address, cluster.hosts[3].address.toStdString());
    EXPECT_EQ(proposed.node, "vtc-h4");
    EXPECT_EQ(proposed.action, "drain");
    EXPECT_TRUE(proposed.reason.rfind("velto: health.", 0) == 0 && proposed.reason.find("GPU") != std::string::npos)
        << proposed.reason;

    // Cancel changes nothing.
    scheduler.cancel();
    EXPECT_FALSE(scheduler.dialogOpen());
    EXPECT_TRUE(scheduler.changes().empty());
    EXPECT_FALSE(nodeState("vtc-h4").contains("drain")) << nodeState("vtc-h4").toStdString();

    // Confirm drains it with the reason shown; the report lists the change.
    reviewed = runTask(scheduler.reviewTask(), 120s);
    ASSERT_TRUE(reviewed.ok() && *reviewed.value);
    const auto confirmed = runTask(scheduler.confirmTask(), 120s);
    ASSERT_TRUE(confirmed.ok() && *confirmed.value) << scheduler.error().toStdString();
    ASSERT_EQ(scheduler.changes().size(), 1u);
    EXPECT_TRUE(scheduler.changes()[0].applied) << scheduler.changes()[0].error;
    // The node is still in the agents' job: draining until the job ends.
    const QString drained = nodeState("vtc-h4");
    EXPECT_TRUE(drained.startsWith("drain") && drained.endsWith("|" + QString::fromStdString(proposed.reason)))
        << drained.toStdString();
    EXPECT_EQ(scheduler.changeLines(),
              QStringList{"vtc-h4 (" + cluster.hosts[3].address + ") drained: " + QString::fromStdString(proposed.reason)});
    const auto report = runTask(page.report().generate(page.sessionId()), 120s);
    ASSERT_TRUE(report.ok());
    const std::string markdown = page.report().reportMarkdown().value_or("");
    EXPECT_NE(markdown.find("## Scheduler"), std::string::npos);
    EXPECT_NE(markdown.find("| vtc-h4 | " + proposed.address + " | drained | " + proposed.reason + " | done |"),
              std::string::npos)
        << markdown;

    // Stop during the next run: the job is released and Start is offered once it is.
    EXPECT_FALSE(jobs().isEmpty());
    page.tapAction(FlowAction::RunValidation);
    ASSERT_TRUE(spinUntil([&] { return page.progress() > 0.0; }, 300s));
    page.stopValidation();
    EXPECT_TRUE(page.releasingAgents());
    EXPECT_FALSE(page.isActionEnabled(FlowAction::RunValidation));
    ASSERT_TRUE(spinUntil([&] { return !page.releasingAgents(); }, 120s));
    EXPECT_FALSE(page.provider().api().holdsAgentJob());
    EXPECT_EQ(jobs(), QString());
    EXPECT_TRUE(page.isActionEnabled(FlowAction::RunValidation));
    page.shutDown();
}

}  // namespace
}  // namespace velto
