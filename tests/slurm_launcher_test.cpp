// The Slurm launcher's readings of the scheduler's answers and of srun's errors, the reasons it
// writes, the batch script it submits (run with a stand-in srun) and the verdicts it hands back.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "clients/ssh/slurm_launcher.h"
#include "reporting/scheduler_report.h"

namespace velto {
namespace {

QByteArray capture(const char *name) {
    QFile f(QStringLiteral(VELTO_SOURCE_DIR "/tests/captures/slurm/") + QString::fromLatin1(name));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
    return f.readAll();
}

TEST(SlurmParse, NodesFromCapturedSinfo) {
    // Debian's Slurm 22.05.8 on the test hosts, host 4 drained by a validation.
    const auto nodes = slurm::parseNodes(capture("sinfo-nodes-drained.txt").toStdString());
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[0].name, "vtc-h1");
    EXPECT_EQ(nodes[0].address, "10.213.1.2");
    EXPECT_EQ(nodes[0].reason, "none");
    EXPECT_EQ(nodes[3].state, "drained");
    EXPECT_EQ(nodes[3].reason, "velto: health.1.16 Xid 79 on GPU 3");

    // A node in two partitions is listed twice by sinfo -N; a '|' inside a reason stays in it.
    const auto twice = slurm::parseNodes("n1|h1|10.0.0.1|idle|none\nn1|h1|10.0.0.1|idle|none\n"
                                         "n2|h2|10.0.0.2|drained|a|b\n\n");
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[1].reason, "a|b");

    EXPECT_EQ(slurm::findNode(nodes, "10.213.1.5")->name, "vtc-h4");
    EXPECT_EQ(slurm::findNode(nodes, "vtc-h2")->address, "10.213.1.3");
    EXPECT_EQ(slurm::findNode(nodes, "10.213.1.9"), nullptr);
}

TEST(SlurmParse, JobIdAndState) {
    struct Case {
        const char *text;
        std::optional<std::string> id;
    } cases[] = {
        {"17\n", "17"},
        {"42;cluster-a\n", "42"},
        {"sbatch: error: Batch job submission failed: Invalid partition name specified\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(slurm::parseJobId(c.text), c.id) << c.text;

    const SlurmJobState pending = slurm::parseJobState("PENDING|ReqNodeNotAvail, UnavailableNodes:vtc-h4\n");
    EXPECT_EQ(pending.state, "PENDING");
    EXPECT_EQ(pending.reason, "ReqNodeNotAvail, UnavailableNodes:vtc-h4");
    EXPECT_TRUE(slurm::parseJobState("\n").state.empty());
}

TEST(SlurmParse, AJobIsGoneOnlyWhenTheSchedulerSaysSo) {
    // Answers to jobQueryCommand(): squeue's output (stderr too), then "@@rc STATUS".
    struct Case {
        std::string text;
        bool answered;
        std::string state;
    } cases[] = {
        {"RUNNING|None\n@@rc 0\n", true, "RUNNING"},
        {"@@rc 0\n", true, ""},  // listed no longer (squeue -j of a finished job)
        // Debian's Slurm 22.05.8 on the test hosts, `squeue -h -j 999999 -o '%T|%r'` (exit status 1):
        // a job the controller does not know, and the same with slurmctld stopped (SIGSTOP).
        {capture("squeue-invalid-job.txt").toStdString() + "@@rc 1\n", true, ""},
        {capture("squeue-controller-stopped.txt").toStdString() + "@@rc 1\n", false, ""},
        {"", false, ""},  // no answer at all: the connection broke
    };
    for (const auto &c : cases) {
        const SlurmJobState s = slurm::parseJobQuery(c.text);
        EXPECT_EQ(s.answered, c.answered) << c.text;
        EXPECT_EQ(s.state, c.state) << c.text;
        if (!c.answered) EXPECT_FALSE(s.reason.empty()) << c.text;
    }
    EXPECT_NE(slurm::parseJobQuery(capture("squeue-controller-stopped.txt").toStdString() + "@@rc 1\n")
                  .reason.find("Socket timed out"),
              std::string::npos);
}

TEST(SlurmOutput, EachNodeGetsTheLinesThatNameIt) {
    const std::string layout = capture("srun-launch-failed-layout.txt").toStdString();
    const std::string timedOut = capture("srun-launch-timed-out.txt").toStdString();
    struct Case {
        const std::string *output;
        std::string node;
        std::string lines;
    };
    const Case cases[] = {
        {&layout, "orion-24-42",
         "srun: error: Task launch for StepId=21249880.0 failed on node orion-24-42: Unable to layout tasks on given "
         "cpus"},
        {&layout, "orion-24-43", "srun: error: orion-24-43: task 7: Killed"},
        // A name that begins another one is not it.
        {&layout, "orion-24-4", ""},
        {&timedOut, "compute-od-gpu-st-p4d-24xlarge-3", ""},
        {&timedOut, "compute-od-gpu-st-p4d-24xlarge-38",
         "srun: error: Task launch for StepId=20.0 failed on node compute-od-gpu-st-p4d-24xlarge-38: Socket timed "
         "out on send/recv operation"},
        {&layout, "", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(slurm::outputAbout(*c.output, c.node), c.lines) << c.node;

    // Many lines about one node: the last ones, bounded.
    const std::string many = slurm::outputAbout(timedOut, "compute-od-gpu-st-p4d-24xlarge-17", 100);
    EXPECT_EQ(many.size(), 103u);
    EXPECT_EQ(many.rfind("...", 0), 0u);
    EXPECT_TRUE(many.ends_with("; 192 : compute-od-gpu-st-p4d-24xlarge-17")) << many;
    EXPECT_EQ(many.find("-14"), std::string::npos);
}

TEST(SlurmNames, OnlyPlainNamesAndPathsReachTheLoginNode) {
    for (const char *ok : {"gpu", "batch-a100", "res_1.x"}) EXPECT_TRUE(slurm::isSafeName(ok)) << ok;
    for (const char *bad : {"", "-p", "a b", "a;rm", "a'b", "$(id)"}) EXPECT_FALSE(slurm::isSafeName(bad)) << bad;
    EXPECT_TRUE(slurm::isSafePath("/shared/velto/velto-agent"));
    for (const char *bad : {"relative/agent", "/a b", "/a/../etc/x", "/a;b", "/"})
        EXPECT_FALSE(slurm::isSafePath(bad)) << bad;
}

TEST(SlurmReason, OneQuotableLineNamingTestAndFault) {
    EXPECT_EQ(slurm::drainReason("health.1.16", "Xid 79 on GPU 3"), "velto: health.1.16 Xid 79 on GPU 3");
    // Quotes, shell characters and line breaks cannot end the quoted argument on the login node.
    EXPECT_EQ(slurm::drainReason("t", "it's \"bad\"\n$(reboot) `x`\\"), "velto: t its bad (reboot) x");
    EXPECT_LE(slurm::drainReason("t", std::string(500, 'x')).size(), 200u);
}

// The submitted script, run with a stand-in srun that runs the task as the scheduler would on
// node n2 and an agent that prints what it was started with.
TEST(SlurmBatch, EachNodeStartsTheAgentWithItsOwnId) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString bin = dir.filePath(QStringLiteral("bin"));
    QDir().mkpath(bin);
    auto write = [](const QString &path, const QByteArray &text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    // srun [options] /bin/bash -c TASK: the last two arguments are the task.
    write(bin + QStringLiteral("/srun"),
          "#!/bin/bash\nexport SLURMD_NODENAME=${VELTO_TEST_NODE}\n"
          "exec /bin/bash -c \"${@: -1}\"\n");
    // The task ends an older agent of its user first: never any agent of this machine here.
    write(bin + QStringLiteral("/pkill"), "#!/bin/sh\nexit 1\n");
    const QString agent = dir.filePath(QStringLiteral("velto-agent"));
    write(agent, "#!/bin/sh\necho \"$NODE_ID $A2A_PORT $VELTO_VENDOR\" > \"$OUT\"\n");

    const std::string script =
        slurm::batchScript({{"n1", "gpu-node-01"}, {"n2", "gpu-node-02"}}, agent.toStdString(), 9200);
    for (const auto &[node, expected] :
         std::vector<std::pair<QString, QString>>{{"n2", "gpu-node-02 9200 nvidia"}, {"n9", ""}}) {
        QProcess p;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), bin + QStringLiteral(":/usr/bin:/bin"));
        env.insert(QStringLiteral("VELTO_TEST_NODE"), node);
        const QString out = dir.filePath(QStringLiteral("out-") + node);
        env.insert(QStringLiteral("OUT"), out);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("/bin/bash"), {QStringLiteral("-s")});
        p.write(QByteArray::fromStdString(script));
        p.closeWriteChannel();
        ASSERT_TRUE(p.waitForFinished(20000));
        QFile f(out);
        if (expected.isEmpty()) {
            // A node the job was not meant for starts nothing and says so.
            EXPECT_NE(p.exitCode(), 0);
            EXPECT_FALSE(f.exists());
            EXPECT_TRUE(p.readAllStandardError().contains("not on the list"));
        } else {
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << p.readAllStandardError().toStdString();
            EXPECT_EQ(QString::fromUtf8(f.readAll()).trimmed(), expected);
        }
    }
}

ValidationEvent result(const std::string &node, const std::string &test, const std::string &status,
                       const std::string &error = {}) {
    ValidationEvent e;
    e.type = EventType::testResult;
    e.testId = test;
    e.data = Json{{"node", node}, {"test_id", test}, {"status", status}, {"error", error}};
    return e;
}

TEST(SchedulerVerdicts, FirstFailureNamesTheReasonNodesWithoutResultsAreLeftAlone) {
    const std::vector<std::string> addresses{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    const std::vector<ValidationEvent> events{
        result("gpu-node-01", "health.1.1", "PASSED"),
        result("gpu-node-02", "health.1.16", "FAILED", "Xid 79 on GPU 3"),
        result("gpu-node-02", "health.1.17", "ERROR", "later"),
        result("10.0.0.3", "health.1.1", "PASSED"),
        result("gpu-node-03", "health.1.2", "ERROR", "timed out"),
        result("gpu-node-01", "health.1.2", "PASSED"),
        result("gpu-node-09", "health.1.1", "FAILED", "not on the list"),
    };
    const SchedulerVerdicts v = schedulerVerdicts(events, addresses);
    EXPECT_EQ(v.failed, (std::map<std::string, std::string>{{"10.0.0.2", "velto: health.1.16 Xid 79 on GPU 3"},
                                                            {"10.0.0.3", "velto: health.1.2 timed out"}}));
    EXPECT_EQ(v.passed, std::vector<std::string>{"10.0.0.1"});
}

TEST(SchedulerVerdicts, ReportSectionListsEveryChange) {
    EXPECT_NE(schedulerSection({}).find("No node was drained or resumed."), std::string::npos);
    const std::string md = schedulerSection({
        {"10.0.0.2", "n2", "drain", "velto: health.1.16 Xid 79 on GPU 3", true, ""},
        {"10.0.0.1", "n1", "resume", "", false, "Invalid user id"},
        {"10.0.0.9", "", "drain", "velto: a|b", false, "not a node of the Slurm cluster"},
    });
    EXPECT_NE(md.find("| n2 | 10.0.0.2 | drained | velto: health.1.16 Xid 79 on GPU 3 | done |"), std::string::npos) << md;
    EXPECT_NE(md.find("| n1 | 10.0.0.1 | resumed | – | not applied: Invalid user id |"), std::string::npos) << md;
    EXPECT_NE(md.find("velto: a\\|b"), std::string::npos) << md;
}

}  // namespace
}  // namespace velto
