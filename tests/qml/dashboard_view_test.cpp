// The dashboard in the real main window on the offscreen platform over the contract's mock:
// the run card in every state, pause/resume/stop, the waterfall, the chips, the issue cards
// with their addresses and suggestions, the report control and preview, and the node view.
#include <gtest/gtest.h>

#include <QColor>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "app_setup.h"
#include "controllers/page_controller.h"
#include "desktop_host.h"
#include "reporting/pdf_download.h"
#include "support/item_search.h"
#include "support/env_guard.h"
#include "support/outcomes.h"
#include "support/page_fixture.h"
#include "support/run_task.h"

Q_IMPORT_QML_PLUGIN(VeltoFennorPlugin)

using velto::test::findAll;
using velto::test::findIn;

using namespace velto;
using velto::test::EnvGuard;
using velto::test::spinUntil;
using A = FlowAction;
using S = ActionState;

namespace {

bool shown(QQuickItem *item) { return item && item->isVisible() && item->opacity() > 0.99; }

ValidationEvent ev(const char *type, std::optional<std::string> step, std::optional<std::string> status,
                   std::string message, Json data = Json::object()) {
    ValidationEvent e;
    e.type = eventTypeOf(type);
    e.step = std::move(step);
    e.status = std::move(status);
    e.message = std::move(message);
    e.data = std::move(data);
    return e;
}

ValidationEvent result(const std::string &test, const std::string &node, const char *status, std::string error = "") {
    Json data = {{"node", node}, {"test_id", test}, {"status", status}, {"progress", 0.5}};
    if (!error.empty()) data["error"] = error;
    ValidationEvent e = ev("test_result", std::string(test.substr(0, 6) == "health" ? "R1" : "R4"),
                           std::string(std::string(status) == "PASSED" ? "pass" : "fail"), test + " on " + node, data);
    e.testId = test;
    return e;
}

ValidationEvent completion(bool passed, Json issues = Json::array()) {
    Json data = {{"progress", 1.0}};
    if (!passed) data["issues"] = issues;
    return ev("validation_complete", std::nullopt, std::string(passed ? "pass" : "fail"), "done", data);
}

// A failed round: health.1.16 failed on gpu-node-2, stress.gemm on a host name.
std::vector<ValidationEvent> failedRound() {
    return {ev("step_start", std::string("R1"), std::nullopt, "Cluster Health Check (6 checks)"),
            result("health.1.1", "gpu-node-1", "PASSED"),
            result("health.1.16", "gpu-node-2", "FAILED", "Xid 79: GPU 3 has fallen off the bus"),
            result("stress.gemm", "rack7-host", "FAILED"),
            completion(false, Json::array({Json{{"test_id", "health.1.16"}, {"node", "gpu-node-2"},
                                                {"error", "Xid 79: GPU 3 has fallen off the bus"}},
                                           Json{{"test_id", "stress.gemm"}, {"node", "rack7-host"}}}))};
}

std::vector<ValidationEvent> passedRound() {
    return {ev("step_start", std::string("R1"), std::nullopt, "Cluster Health Check (3 checks)"),
            result("health.1.1", "gpu-node-1", "PASSED"), result("health.1.1", "gpu-node-2", "PASSED"),
            ev("step_result", std::string("R1"), std::string("pass"), ""), completion(true)};
}

// Takes the URLs the desktop would open (a mail link) instead of the desktop.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void handle(const QUrl &url) { urls << url; }
};

struct RecordingOpener : FileOpener {
    QStringList opened;
    bool open(const QString &path) override {
        opened << path;
        return true;
    }
};

struct Dashboard : ::testing::Test {
    static void SetUpTestSuite() { ui::configureApplication(); }

    QTemporaryDir home;
    EnvGuard homeEnv{"HOME", home.path().toUtf8()};
    EnvGuard tmpEnv{"TMPDIR", home.path().toUtf8()};
    velto::test::PageFixture f;
    ui::DesktopHost host{&f.host};
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
    RecordingOpener opener;

    void SetUp() override {
        f.page->run().setSuggestionPollTiming(3, std::chrono::milliseconds(20));
        f.page->report().setFileOpener(&opener);
        window = ui::loadMainWindow(engine, *f.page, host);
        ASSERT_NE(window, nullptr);
        ui::showFixedWindow(window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        // Through the wizard with three nodes: upload, deploy, start, transition.
        WizardController &wizard = f.page->wizard();
        f.host.files.push_back(ChosenFile{"nodes.txt", "10.0.0.1\n10.0.0.2\n10.0.0.3\n", {}});
        wizard.chooseFile();
        ASSERT_TRUE(spinUntil([&] { return wizard.hasDraft(); }));
        wizard.uploadIp();
        ASSERT_TRUE(spinUntil([&] { return wizard.wizardStep() == 1; }));
        wizard.runDeploy();
        ASSERT_TRUE(spinUntil([&] { return !wizard.showWizard(); }, std::chrono::milliseconds(10000)));
        ASSERT_TRUE(spinUntil([&] { return shown(item("runCard")); }));
    }

    QQuickItem *root() { return window->contentItem()->parentItem() ? window->contentItem()->parentItem() : window->contentItem(); }
    QQuickItem *item(const QString &name) { return findIn(root(), name); }
    QString text(const QString &name) { return item(name) ? item(name)->property("text").toString() : QString(); }
    void click(QQuickItem *it) {
        ASSERT_TRUE(it);
        ASSERT_TRUE(it->isVisible()) << it->objectName().toStdString();
        const QPointF centre = it->mapToScene(QPointF(it->width() / 2, it->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
    }
    void click(const QString &name) {
        QQuickItem *it = item(name);
        ASSERT_TRUE(it) << name.toStdString();
        click(it);
    }
    // The front face, once the flip has turned back.
    bool frontShows(const QString &label) {
        return spinUntil([&] { return shown(item("flipFront")) && text("flipFront") == label; });
    }
    QString chip(const char *name) { return text(name); }
    // Popups are not items: they are found among the window's objects.
    bool popupOpen(const char *name) {
        QObject *popup = window->findChild<QObject *>(QString::fromLatin1(name));
        return popup && popup->property("opened").toBool();
    }
    // Closed, its exit transition over.
    bool popupGone(const char *name) {
        QObject *popup = window->findChild<QObject *>(QString::fromLatin1(name));
        return popup && !popup->property("visible").toBool();
    }
    void runRound(std::vector<ValidationEvent> events) {
        f.api->onRunValidation = [events](std::int64_t, const std::string &) { return events; };
        click("flipFront");
        ASSERT_TRUE(spinUntil([&] { return f.page->state(A::RunValidation) != S::InProgress; }));
    }
};

}  // namespace

TEST_F(Dashboard, RunCardFollowsTheRunThroughEveryState) {
    EXPECT_EQ(text("runStatusLine"), "Execute reverse/waterfall validation on your cluster");
    EXPECT_TRUE(frontShows("Start Validation"));
    EXPECT_EQ(text("ipListValue"), "nodes.txt  (3)");
    EXPECT_EQ(chip("roundChip"), "ROUND 1");
    EXPECT_EQ(chip("progressChip"), "PROGRESS 0%");
    EXPECT_EQ(chip("issuesChip"), "NO ISSUES");
    EXPECT_EQ(item("startedRow")->opacity(), 0.0);  // keeps its place, invisible before a run
    EXPECT_EQ(text("startedText"), "Started --:--:--");

    // In progress: the back face with Pause and Stop, the configuration faded and deaf.
    f.api->hold();
    f.api->onRunValidation = [](std::int64_t, const std::string &) { return failedRound(); };
    click("flipFront");
    ASSERT_TRUE(spinUntil([&] { return shown(item("pauseButton")) && shown(item("stopButton")); }));
    EXPECT_EQ(text("runStatusLine"), "Validation in progress...");
    EXPECT_DOUBLE_EQ(item("workflowPanel")->opacity(), 0.45);
    EXPECT_FALSE(item("ipListField")->property("actionEnabled").toBool());
    EXPECT_EQ(item("startedRow")->opacity(), 1.0);
    f.api->release();

    // Failed: red card, "Retry Validation", the issues counted.
    ASSERT_TRUE(frontShows("Retry Validation"));
    EXPECT_EQ(text("runStatusLine"), QStringLiteral("Validation failed \u2014 tap to retry"));
    EXPECT_EQ(QColor(item("flipFront")->property("color").value<QColor>()).name(), "#e53935");
    EXPECT_EQ(chip("roundChip"), "ROUND 2");
    EXPECT_EQ(chip("issuesChip"), "2 ISSUES");
    EXPECT_FALSE(shown(item("runError")));  // a verdict, not an error
    EXPECT_TRUE(item("ipListField")->property("actionEnabled").toBool());

    // Passed: "Re-run Validation", progress at 100 with the accent, no issues.
    runRound(passedRound());
    ASSERT_TRUE(frontShows("Re-run Validation"));
    EXPECT_EQ(text("runStatusLine"), "Validation completed successfully");
    EXPECT_EQ(chip("progressChip"), "PROGRESS 100%");
    EXPECT_TRUE(item("progressChip")->property("accentColor").isValid());
    EXPECT_EQ(chip("issuesChip"), "NO ISSUES");
    EXPECT_TRUE(shown(item("noIssuesBox")));

    // One issue: singular.
    runRound({result("stress.gemm", "gpu-node-1", "FAILED", "GEMM 310 TFLOPS, below 80 % of expected"),
              completion(false, Json::array({Json{{"test_id", "stress.gemm"}, {"node", "gpu-node-1"}}}))});
    EXPECT_EQ(chip("issuesChip"), "1 ISSUE");
}

TEST_F(Dashboard, AStreamErrorIsShownOnTheRunCard) {
    f.api->streamErrorAfterEvents = "connection to the agent on 10.0.0.2 was reset";
    runRound({ev("step_start", std::string("R1"), std::nullopt, "Cluster Health Check (3 checks)")});
    ASSERT_TRUE(frontShows("Retry Validation"));
    ASSERT_TRUE(spinUntil([&] { return shown(item("runError")); }));
    EXPECT_EQ(text("runError"), "connection to the agent on 10.0.0.2 was reset");
    // The next run starts without it.
    f.api->streamErrorAfterEvents.reset();
    runRound(passedRound());
    EXPECT_FALSE(shown(item("runError")));
}

TEST_F(Dashboard, PauseHoldsTheRunAndStopEndsItAtOnceEvenBeforeTheNextStart) {
    // Paused from the start: the first event waits, the stream is not read further.
    f.page->run().setPaused(true);
    f.api->onRunValidation = [](std::int64_t, const std::string &) { return passedRound(); };
    click("flipFront");
    ASSERT_TRUE(spinUntil([&] { return shown(item("pauseButton")); }));
    EXPECT_EQ(text("pauseButton"), "Resume");
    QTest::qWait(200);  // nothing may happen while paused: the stream must not be read further
    EXPECT_LE(f.api->eventsDelivered, 1);
    EXPECT_EQ(f.page->timelineSteps()[0].status, "pending");
    click("pauseButton");
    ASSERT_TRUE(frontShows("Re-run Validation"));

    // Run A waits at the mock's gate; Stop ends it at once.
    f.api->hold();
    f.api->onRunValidation = [](std::int64_t, const std::string &) {
        return std::vector<ValidationEvent>{ev("step_start", std::string("R1"), std::nullopt, "A started"),
                                            result("health.1.2", "gpu-node-3", "FAILED", "from the stopped run"),
                                            completion(false)};
    };
    click("flipFront");
    ASSERT_TRUE(spinUntil([&] { return shown(item("stopButton")) && f.api->heldCalls() == 1; }));
    EXPECT_EQ(text("pauseButton"), "Pause");
    click("stopButton");
    ASSERT_TRUE(frontShows("Start Validation"));
    EXPECT_FALSE(f.page->run().isPaused());
    EXPECT_EQ(text("runStatusLine"), "Execute reverse/waterfall validation on your cluster");
    EXPECT_EQ(f.page->timelineSteps()[0].status, "pending");
    EXPECT_EQ(item("startedRow")->opacity(), 0.0);

    // Start at once: run B passes, and run A's events, released with B's, never reach it.
    f.api->onRunValidation = [](std::int64_t, const std::string &) { return passedRound(); };
    click("flipFront");
    ASSERT_TRUE(spinUntil([&] { return f.api->heldCalls() == 2; }));
    f.api->release();
    ASSERT_TRUE(spinUntil([&] { return f.page->state(A::RunValidation) == S::Completed; }));
    ASSERT_TRUE(frontShows("Re-run Validation"));
    EXPECT_TRUE(f.page->issues().empty());
    EXPECT_EQ(chip("issuesChip"), "NO ISSUES");
    EXPECT_EQ(f.page->round(), 3);  // each of the three runs submitted under a round of its own
    EXPECT_FALSE(f.page->shouldShowSupportPrompt());
    for (const TestResult &r : f.page->testResults()) EXPECT_NE(r.node, "gpu-node-3");
    EXPECT_EQ(f.page->timelineSteps()[0].status, "pass");
}

TEST_F(Dashboard, WaterfallRowsFollowTheStepsAndTheirClosingRule) {
    runRound({ev("step_start", std::string("inventory"), std::nullopt, "Collecting Hardware Inventory"),
              ev("step_start", std::string("R1"), std::nullopt, "Cluster Health Check (3 checks)"),
              ev("step_result", std::string("R1"), std::string("pass"), ""),
              ev("step_start", std::string("R2"), std::nullopt, "Full Cluster Inference (3 checks)"),
              ev("step_result", std::string("R2"), std::string("fail"), "Full Cluster Inference FAILED"),
              ev("bisection", std::string("R2"), std::nullopt,
                 "Isolating failures among 8 IPs: forecast 4 rounds, about 40.0 min; 9 rounds, about 90.0 min if the "
                 "fault lies between IPs",
                 Json{{"forecast", {{"mode", "adaptive"}, {"rounds", 4}, {"minutes", 40.0}, {"pair_rounds", 9}, {"pair_minutes", 90.0}}}}),
              ev("step_start", std::string("R3"), std::nullopt, "Full Cluster Training (3 checks)"),
              ev("step_start", std::string("R4"), std::nullopt, "Single IP Stress"),
              ev("step_result", std::string("R4"), std::string("fail"), "Single IP Stress FAILED")});
    // Ended without a completion event: failed, round unchanged, the reason on the card.
    ASSERT_TRUE(frontShows("Retry Validation"));
    EXPECT_EQ(chip("roundChip"), "ROUND 1");
    EXPECT_TRUE(shown(item("runError")));

    QQuickItem *step1 = item("timelineRow_Step1");
    QQuickItem *step2 = item("timelineRow_Step2");
    QQuickItem *step3 = item("timelineRow_Step3");
    ASSERT_TRUE(step1 && step2 && step3);
    // Step1 closed by R1 with an empty message: "Passed", a timing line with its duration.
    EXPECT_EQ(findIn(step1, "stageMessage")->property("text").toString(), "Passed");
    EXPECT_TRUE(findIn(step1, "stageTiming")->property("text").toString().contains(QStringLiteral(" \u00B7 ")));
    // Step2: R2's result leaves it running with R2's start message; R3's start keeps it.
    EXPECT_EQ(findIn(step2, "stageTitle")->property("text").toString(), "Step2  AI Workloads");
    EXPECT_EQ(findIn(step2, "stageMessage")->property("text").toString(), "Full Cluster Inference (3 checks)");
    EXPECT_EQ(f.page->timelineSteps()[1].status, "running");
    // The adaptive isolation's forecast under its step; no line where there is none.
    EXPECT_TRUE(shown(findIn(step2, "stageIsolation")));
    EXPECT_EQ(findIn(step2, "stageIsolation")->property("text").toString(),
              "Isolation: forecast 4 rounds, about 40 min; 9 rounds, about 90 min if the fault lies between IPs");
    EXPECT_FALSE(shown(findIn(step1, "stageIsolation")));
    // Step3: R4's result does not close it either.
    EXPECT_EQ(f.page->timelineSteps()[2].status, "running");
    EXPECT_FALSE(findIn(step3, "connector")->isVisible());  // the last stage has no line

    // A closing step result with an empty message reads "Failed" in red, its line red.
    runRound({ev("step_start", std::string("R1"), std::nullopt, "Cluster Health Check"),
              ev("step_result", std::string("R1"), std::string("fail"), ""), completion(false)});
    EXPECT_EQ(findIn(item("timelineRow_Step1"), "stageMessage")->property("text").toString(), "Failed");
    EXPECT_EQ(findIn(item("timelineRow_Step1"), "stageMessage")->property("color").value<QColor>().name(), "#e53935");
    EXPECT_EQ(findIn(item("timelineRow_Step1"), "connector")->property("color").value<QColor>().name(), "#e53935");
    EXPECT_EQ(findIn(item("timelineRow_Step2"), "stageMessage")->property("text").toString(), "Waiting...");
    EXPECT_EQ(findIn(item("timelineRow_Step2"), "stageTiming")->property("text").toString(), "");
}

TEST_F(Dashboard, IssueCardsShowAddressesAndOpenTheirSuggestions) {
    f.api->onGetSuggestions = [](const std::string &) {
        return std::vector<Json>{Json{{"test_id", "health.1.16"}, {"node_id", "gpu-node-2"},
                                      {"suggestion", "Reseat GPU 3 and check its power cables."}}};
    };
    f.page->run().setSuggestionPollTiming(2, std::chrono::milliseconds(300));
    f.api->onRunValidation = [](std::int64_t, const std::string &) { return failedRound(); };
    click("flipFront");
    ASSERT_TRUE(spinUntil([&] { return f.page->state(A::RunValidation) == S::Failed; }));
    ASSERT_TRUE(spinUntil([&] { return item("issueCard_1") != nullptr; }));
    QQuickItem *first = item("issueCard_0");
    QQuickItem *second = item("issueCard_1");
    EXPECT_EQ(findIn(first, "issueHeading")->property("text").toString(),
              QStringLiteral("validation \u00B7 ISS-health.1.16-gpu-node-2"));
    EXPECT_EQ(findIn(first, "issueError")->property("text").toString(), "Xid 79: GPU 3 has fallen off the bus");
    EXPECT_EQ(findIn(first, "issueNodes")->property("text").toString(), "IPs: 10.0.0.2");  // the second address
    EXPECT_EQ(findIn(second, "issueNodes")->property("text").toString(), "IPs: rack7-host");  // a name stays as it is
    EXPECT_EQ(findIn(second, "issueError")->property("text").toString(), "stress.gemm failed on rack7-host");

    // The poll attaches the suggestion to the first card; the second keeps nothing in that place.
    ASSERT_TRUE(spinUntil([&] { return shown(findIn(item("issueCard_0"), "suggestionHint")); }));
    ASSERT_TRUE(spinUntil([&] { return !f.page->run().isFetchingSuggestions(); }, std::chrono::milliseconds(5000)));
    EXPECT_FALSE(findIn(item("issueCard_1"), "diagnosing")->isVisible());
    EXPECT_FALSE(findIn(item("issueCard_1"), "suggestionHint")->isVisible());

    // A tap opens the suggestion, another closes it; the card without one ignores taps.
    click(findIn(item("issueCard_0"), "issueError"));
    ASSERT_TRUE(spinUntil([&] { return findIn(item("issueCard_0"), "suggestionBox")->height() > 20; }));
    EXPECT_EQ(findIn(item("issueCard_0"), "suggestionText")->property("text").toString(),
              "Reseat GPU 3 and check its power cables.");
    click(findIn(item("issueCard_1"), "issueError"));
    QTest::qWait(300);  // nothing may happen: the card without a suggestion must not open
    EXPECT_EQ(findIn(item("issueCard_1"), "suggestionBox")->height(), 0.0);
    click(findIn(item("issueCard_0"), "issueError"));
    ASSERT_TRUE(spinUntil([&] { return !findIn(item("issueCard_0"), "suggestionBox")->isVisible(); }));
}

TEST_F(Dashboard, SupportPromptAfterTheSecondFailedRoundAndNoHidesIt) {
    runRound(failedRound());
    EXPECT_FALSE(shown(item("supportPrompt")));  // it speaks of two or more failed rounds
    runRound(failedRound());
    ASSERT_TRUE(spinUntil([&] { return shown(item("supportPrompt")); }));
    UrlRecorder mail;
    QDesktopServices::setUrlHandler("mailto", &mail, "handle");
    click("supportNo");
    ASSERT_TRUE(spinUntil([&] { return !item("supportPrompt")->isVisible(); }));
    EXPECT_TRUE(mail.urls.empty());
    runRound(failedRound());
    ASSERT_TRUE(spinUntil([&] { return shown(item("supportPrompt")); }));
    click("supportYes");
    ASSERT_TRUE(spinUntil([&] { return !item("supportPrompt")->isVisible(); }));
    QDesktopServices::unsetUrlHandler("mailto");
    ASSERT_EQ(mail.urls.size(), 1);
    EXPECT_EQ(mail.urls[0].scheme(), "mailto");
}

TEST_F(Dashboard, ReportControlLabelsAndThePreviewExportOnlyOnDownload) {
    QQuickItem *control = item("reportControl");
    ASSERT_TRUE(control);
    // Locked: grey on grey, taps ignored.
    EXPECT_EQ(text("reportControl"), "Generate Report");
    EXPECT_EQ(control->property("color").value<QColor>(), QColor::fromRgbF(0.8f, 0.8f, 0.8f, 0.4f));
    click("reportControl");
    QTest::qWait(50);  // nothing may happen: the locked control must not call the service
    EXPECT_EQ(std::count(f.api->calls.begin(), f.api->calls.end(), "generateReport"), 0);

    runRound(passedRound());
    ASSERT_TRUE(spinUntil([&] { return control->property("actionEnabled").toBool(); }));
    EXPECT_EQ(text("reportControl"), "Generate Report");
    f.api->hold();
    click("reportControl");
    ASSERT_TRUE(spinUntil([&] { return text("reportControl") == "AI generating report..."; }));
    EXPECT_TRUE(shown(item("reportSpinner")));
    f.api->release();
    auto previewOpen = [&] { return popupOpen("reportPreview"); };
    ASSERT_TRUE(spinUntil(previewOpen));
    EXPECT_TRUE(item("previewText")->property("text").toString().contains("Validation Report"));
    EXPECT_EQ(text("reportControl"), "Download Report");

    const QString pdf = QDir(home.path()).filePath("Velto_Validation_Report.pdf");
    // "Close" and "×" close without a file.
    click("previewClose");
    ASSERT_TRUE(spinUntil([&] { return popupGone("reportPreview"); }));
    click("reportControl");  // reopens without a new cloud call
    ASSERT_TRUE(spinUntil([&] { return previewOpen(); }));
    EXPECT_EQ(std::count(f.api->calls.begin(), f.api->calls.end(), "generateReport"), 1);
    click("previewCloseIcon");
    ASSERT_TRUE(spinUntil([&] { return popupGone("reportPreview"); }));
    QTest::qWait(100);  // nothing may happen: closing the preview must not save or open a file
    EXPECT_FALSE(QFile::exists(pdf));
    EXPECT_TRUE(opener.opened.isEmpty());

    click("reportControl");
    ASSERT_TRUE(spinUntil([&] { return previewOpen(); }));
    click("downloadPdf");
    ASSERT_TRUE(spinUntil([&] { return !opener.opened.isEmpty(); }, std::chrono::milliseconds(10000)));
    EXPECT_TRUE(spinUntil([&] { return popupGone("reportPreview"); }));
    EXPECT_EQ(opener.opened.front(), pdf);
    QFile file(pdf);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.read(5).startsWith("%PDF-"));
    EXPECT_EQ(f.page->report().pdfStatus(), "PDF saved to " + pdf);

    // A later passed round gets its own report instead of reopening the first.
    runRound(passedRound());
    ASSERT_TRUE(spinUntil([&] { return text("reportControl") == "Generate Report"; }))
        << text("reportControl").toStdString() << " run state " << int(f.page->state(A::RunValidation)) << " report state "
        << int(f.page->state(A::GenerateReport));
    click("reportControl");
    ASSERT_TRUE(spinUntil([&] { return previewOpen(); }));
    EXPECT_EQ(std::count(f.api->calls.begin(), f.api->calls.end(), "generateReport"), 2);
}

TEST_F(Dashboard, NodeViewColoursNodesByTheirWorstResultAndFilters) {
    runRound({ev("step_result", std::string("inventory"), std::string("pass"), "Hardware Inventory Collected",
                 Json{{"inventory", {{"gpu-node-2", {{"hostname", "gpu2"}, {"gpu_count", 8},
                                                    {"gpus", Json::array({Json{{"model", "H100"}, {"driver", "550.90"}}})}}}}}}),
              result("health.1.1", "gpu-node-1", "PASSED"), result("health.1.1", "gpu-node-2", "PASSED"),
              result("stress.gemm", "gpu-node-2", "FAILED", "GEMM 310 TFLOPS, below 80 % of expected"),
              completion(false, Json::array({Json{{"test_id", "stress.gemm"}, {"node", "gpu-node-2"}}}))});
    click("nodeViewButton");
    ASSERT_TRUE(spinUntil([&] { return popupOpen("nodeView"); }));
    auto cells = [&] {
        QList<QQuickItem *> all;
        findAll(item("nodeGrid"), "nodeCell", all);
        std::map<QString, QString> colours;
        for (QQuickItem *c : all)
            if (c->isVisible()) colours[c->property("nodeId").toString()] = c->property("color").value<QColor>().name();
        return colours;
    };
    ASSERT_TRUE(spinUntil([&] { return cells().size() == 3; }));
    // One cell per uploaded node, named as the run names its workers; results that spell the
    // number without padding land on the same cells.
    EXPECT_EQ(cells(), (std::map<QString, QString>{
                           {"gpu-node-01", "#1a1a1a"}, {"gpu-node-02", "#e53935"}, {"gpu-node-03", "#e0e0e0"}}));
    EXPECT_EQ(text("failedCountChip"), "1 FAILED");
    // Drawn here by Qt Quick's software renderer, which draws no elevation shadows: the step
    // box and its list are outlined instead.
    QQuickItem *stepBox = item("stepFilter");
    ASSERT_NE(stepBox, nullptr);
    EXPECT_EQ(window->rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
    EXPECT_TRUE(stepBox->property("shadowless").toBool());
    auto *popupBackground = stepBox->property("popup").value<QObject *>()->property("background").value<QObject *>();
    EXPECT_EQ(popupBackground->property("border").value<QObject *>()->property("width").toReal(), 1.0);

    // Failed only; then R1 only, where gpu-node-2 passed.
    click("verdictFilter_failed");
    ASSERT_TRUE(spinUntil([&] { return cells().size() == 1; }));
    EXPECT_EQ(cells().begin()->first, "gpu-node-02");
    f.page->run().nodeModel()->setStepFilter("R1");
    ASSERT_TRUE(spinUntil([&] { return cells().empty(); }));
    click("verdictFilter_passed");
    ASSERT_TRUE(spinUntil([&] { return cells().size() == 2; }));
    EXPECT_EQ(cells()["gpu-node-02"], "#1a1a1a");

    // A click shows the node's address, inventory and results with their reasons.
    f.page->run().nodeModel()->setStepFilter("");
    click("verdictFilter_all");
    ASSERT_TRUE(spinUntil([&] { return cells().size() == 3; }));
    QList<QQuickItem *> all;
    findAll(item("nodeGrid"), "nodeCell", all);
    auto node2 = std::find_if(all.begin(), all.end(), [](QQuickItem *c) { return c->property("nodeId") == "gpu-node-02"; });
    ASSERT_NE(node2, all.end());
    click(*node2);
    ASSERT_TRUE(spinUntil([&] { return text("nodeAddress") == "10.0.0.2"; }));
    const QVariantMap details = f.page->run().nodeModel()->detailsOf("gpu-node-2");
    EXPECT_EQ(details["inventory"].toStringList(),
              (QStringList{"Host: gpu2", QStringLiteral("GPUs: 8 \u00D7 H100, driver 550.90")}));
    const QVariantList results = details["results"].toList();
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results[0].toMap()["testId"], "stress.gemm");  // failures first
    EXPECT_EQ(results[0].toMap()["reason"], "GEMM 310 TFLOPS, below 80 % of expected");
}

TEST_F(Dashboard, AFailedRedeployNamesTheFailedNodesAndWhyUntilOneSucceeds) {
    // A new list while the agents run, as an upload on the dashboard leaves it.
    f.page->nodeList().take(velto::test::PageFixture::draft({"10.0.0.1", "10.0.0.9"}, "more.txt"));
    f.page->agents().setNeedsRedeploy(true);
    ASSERT_TRUE(spinUntil([&] { return shown(item("redeployButton")); }));
    EXPECT_FALSE(shown(item("redeployFailure")));
    f.api->onStartAgents = [] {
        return AgentStartOutcome{{velto::test::running("10.0.0.1"), velto::test::notStarted("10.0.0.9", "port busy")}};
    };
    click("redeployButton");
    ASSERT_TRUE(spinUntil([&] { return shown(item("redeployFailure")); }));
    EXPECT_EQ(text("redeployError"), "Worker readiness check failed: 10.0.0.9: port busy");
    QList<QQuickItem *> lines;
    findAll(item("redeployFailure"), "redeployFailedNode", lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]->property("text").toString(), "10.0.0.9: port busy");
    EXPECT_TRUE(shown(item("redeployButton")));  // the operator can try again
    f.api->onStartAgents = nullptr;
    click("redeployButton");
    ASSERT_TRUE(spinUntil([&] { return !item("redeployButton")->isVisible(); }));
    EXPECT_FALSE(item("redeployFailure")->isVisible());
}

#include "dashboard_view_test.moc"

TEST_F(Dashboard, LayoutTakesItsWideAndNarrowFormsAtTheBreakpoints) {
    // The window's width less the 2 x 20 margins is what the layout has.
    QQuickItem *right = item("rightColumn");
    QQuickItem *header = item("dashboardHeader");
    ASSERT_TRUE(right && header);
    auto resize = [&](int width) {
        window->resize(width, 825);
        return spinUntil([&] { return item("dashboard")->width() == width; });
    };
    ASSERT_TRUE(resize(840));  // 800: wide, the right column 320 beside the centre panel
    EXPECT_EQ(right->width(), 320);
    EXPECT_TRUE(item("centreScroller") != nullptr);
    EXPECT_TRUE(header->property("wide").toBool());
    ASSERT_TRUE(resize(839));  // 799: one column, the centre panel at its head
    ASSERT_TRUE(spinUntil([&] { return right->width() == 799; }));
    EXPECT_EQ(item("centreScroller"), nullptr);
    EXPECT_TRUE(findIn(right, "runCard") != nullptr);
    ASSERT_TRUE(resize(640));  // 600: the header still in one row
    EXPECT_TRUE(header->property("wide").toBool());
    ASSERT_TRUE(resize(639));  // 599: the chips under the title
    EXPECT_FALSE(header->property("wide").toBool());
    EXPECT_GT(item("headerChips")->y(), item("title")->height());
}

TEST_F(Dashboard, KeyboardAloneStartsARunAndOpensTheReport) {
    // Tab until the control has the focus (bounded), then Return.
    auto tabTo = [&](const char *name) {
        for (int i = 0; i < 30; ++i) {
            if (item(name)->hasActiveFocus()) return true;
            QTest::keyClick(window, Qt::Key_Tab);
        }
        return item(name)->hasActiveFocus();
    };
    f.api->onRunValidation = [](std::int64_t, const std::string &) { return passedRound(); };
    ASSERT_TRUE(tabTo("flipFront"));
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(frontShows("Re-run Validation"));
    ASSERT_TRUE(spinUntil([&] { return item("reportControl")->property("actionEnabled").toBool(); }));
    ASSERT_TRUE(tabTo("reportControl"));
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return popupOpen("reportPreview"); }));
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return popupGone("reportPreview"); }));
}
