// The wizard and the dashboard end to end in the real main window over the cloud-backed
// operations with the embedded session service, against the test hosts: the node list goes
// through the real SSH check, the real agent is deployed and started, the workers are
// discovered through their tunnels and the window grows into the dashboard; then a round fails
// on the host whose GPU fell off the bus, with the fault named on its card and a suggestion from
// the session service, the operator uploads the list without that host, re-deploys, the next
// round passes, and the report is previewed and written as a PDF. Needs root (the hosts are
// namespaces); skipped elsewhere.
#include <gtest/gtest.h>

#include <functional>

#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "app_setup.h"
#include "controllers/page_controller.h"
#include "desktop_host.h"
#include "reporting/pdf_download.h"
#include "support/item_search.h"
#include "support/env_guard.h"
#include "support/loopback_http.h"
#include "support/page_fixture.h"
#include "support/run_task.h"
#include "support/test_cluster.h"

Q_IMPORT_QML_PLUGIN(VeltoFennorPlugin)

using velto::test::findIn;

using namespace velto;
using velto::test::ClusterHost;
using velto::test::EnvGuard;
using velto::test::spinUntil;
using velto::test::TestCluster;

TEST(ClusterWizard, FromTheNodeListThroughAFailedRoundToTheReportInTheRealWindow) {
    TestCluster *cluster = TestCluster::get();
    if (!cluster) GTEST_SKIP() << TestCluster::skipReason();
    const QList<ClusterHost> healthy = cluster->withProfile("nvidia-h100");
    const QList<ClusterHost> faulty = cluster->withProfile("nvidia-xid79");
    ASSERT_GE(healthy.size(), 2);
    ASSERT_GE(faulty.size(), 1);
    // The faulty host in the middle: once it leaves the list, the third host becomes the second.
    const QList<ClusterHost> hosts{healthy[0], faulty.front(), healthy[1]};

    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // The operator's SSH configuration reaches the hosts with their pinned host keys; the
    // wizard's SSH fields stay empty, as the demo asks.
    ASSERT_TRUE(cluster->writeOperatorConfig(tmp.path() + "/home", hosts));
    // The hosts are shared with the other cluster tests: before and after, no agent of a test
    // runs on them (each host has its own process namespace), the deployed binary and the loaded
    // images are gone, and their simulation files stay.
    auto resetHosts = [&] {
        for (const ClusterHost &h : hosts)
            cluster->run(h, "sudo -n sh -c 'pkill -x velto-agent; rm -f /opt/velto-agent/velto-agent; "
                            ": > /usr/local/var/docker/images' 2>/dev/null; rm -f ~/.velto-agent/velto-agent; true");
    };
    resetHosts();
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{resetHosts};

    // The embedded session service, its database in this test's directory; the agent
    // executables from the build.
    EnvGuard home("HOME", (tmp.path() + "/home").toUtf8());
    EnvGuard data("XDG_DATA_HOME", (tmp.path() + "/data").toUtf8());
    EnvGuard cloudUrl("VELTO_CLOUD_URL");
    qunsetenv("VELTO_CLOUD_URL");

    ui::configureApplication();
    PageController page;  // the cloud-backed operations
    velto::test::ScriptedHost chooser;
    QFile list(cluster->writeNodeList(hosts, "wizard-nodes.txt"));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    chooser.files.push_back(ChosenFile{"wizard-nodes.txt", list.readAll(), list.fileName()});
    ui::DesktopHost host(&chooser);
    QQmlApplicationEngine engine;
    QQuickWindow *window = ui::loadMainWindow(engine, page, host);
    ASSERT_NE(window, nullptr);
    ui::showFixedWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    WizardController &wizard = page.wizard();
    auto shownStep = [&](const char *name) {
        auto *step = findIn(window->contentItem(), QString::fromLatin1(name));
        return step && step->isVisible() && step->opacity() > 0.99;
    };
    auto click = [&](const char *name) {
        QQuickItem *it = findIn(window->contentItem(), QString::fromLatin1(name));
        ASSERT_TRUE(it && it->isVisible()) << name;
        QTest::mouseClick(window, Qt::LeftButton, {}, it->mapToScene(QPointF(it->width() / 2, it->height() / 2)).toPoint());
    };

    click("chooseFileButton");
    ASSERT_TRUE(spinUntil([&] { return wizard.draftCount() == hosts.size(); }));
    click("uploadButton");
    ASSERT_TRUE(spinUntil([&] { return wizard.wizardStep() == 1 || wizard.hasError(); }, std::chrono::seconds(120)));
    ASSERT_FALSE(wizard.hasError()) << wizard.wizardError().toStdString();
    EXPECT_EQ(window->size(), QSize(480, 340));
    EXPECT_NE(page.sessionId(), "N/A");  // the session service opened a session

    ASSERT_TRUE(spinUntil([&] { return shownStep("deployStep"); }));
    click("deployButton");
    ASSERT_TRUE(spinUntil([&] { return wizard.wizardStep() == 2 || wizard.hasError(); }, std::chrono::seconds(600)));
    ASSERT_FALSE(wizard.hasError()) << wizard.wizardError().toStdString();

    // The start step runs by itself; with every worker discovered the window grows into the
    // dashboard.
    ASSERT_TRUE(spinUntil([&] { return wizard.hasError() || !wizard.showWizard(); }, std::chrono::seconds(600)));
    ASSERT_FALSE(wizard.hasError()) << wizard.wizardError().toStdString();
    QStringList running;
    for (const ClusterHost &h : hosts) running << h.address + ": running";
    EXPECT_EQ(wizard.wizardLog(), running);
    EXPECT_EQ(window->size(), QSize(ui::kDashboardWidth, ui::kDashboardHeight));
    EXPECT_EQ(page.state(FlowAction::StartAgents), ActionState::Completed);
    EXPECT_EQ(page.state(FlowAction::RunValidation), ActionState::Available);
    auto *header = findIn(window->contentItem(), "dashboardHeader");
    EXPECT_TRUE(header && header->isVisible());

    // The first round: it fails on the faulty host (gpu-node-02), and its card names the Xid and
    // shows the host's address.
    auto root = [&] { return window->contentItem()->parentItem() ? window->contentItem()->parentItem() : window->contentItem(); };
    auto item = [&](const QString &name) { return findIn(root(), name); };
    auto clickItem = [&](QQuickItem *it) {
        ASSERT_TRUE(it && it->isVisible());
        QTest::mouseClick(window, Qt::LeftButton, {}, it->mapToScene(QPointF(it->width() / 2, it->height() / 2)).toPoint());
    };
    auto popupOpen = [&](const char *name) {
        QObject *popup = window->findChild<QObject *>(QString::fromLatin1(name));
        return popup && popup->property("opened").toBool();
    };
    page.run().setSuggestionPollTiming(90, std::chrono::milliseconds(1000));
    ASSERT_TRUE(spinUntil([&] { return item("flipFront") && item("flipFront")->isVisible(); }));
    clickItem(item("flipFront"));
    ASSERT_TRUE(spinUntil([&] { return page.state(FlowAction::RunValidation) != ActionState::InProgress; },
                          std::chrono::seconds(600)));
    ASSERT_EQ(page.state(FlowAction::RunValidation), ActionState::Failed) << page.run().lastError().toStdString();
    int xidRow = -1;
    for (std::size_t i = 0; i < page.issues().size(); ++i) {
        const ResolutionIssue &issue = page.issues()[i];
        EXPECT_EQ(issue.nodes, std::vector<std::string>{"gpu-node-02"}) << issue.id;
        if (issue.error.find("Xid") != std::string::npos && issue.error.find("fallen off the bus") != std::string::npos &&
            xidRow < 0)
            xidRow = int(i);
    }
    ASSERT_GE(xidRow, 0) << "no issue names the Xid";
    QObject *issueList = window->findChild<QObject *>(QStringLiteral("rightColumn"));
    ASSERT_TRUE(issueList);
    QMetaObject::invokeMethod(issueList, "positionViewAtIndex", Q_ARG(int, xidRow), Q_ARG(int, 0));
    const QString cardName = QStringLiteral("issueCard_%1").arg(xidRow);
    ASSERT_TRUE(spinUntil([&] { return item(cardName) && item(cardName)->isVisible(); }));
    EXPECT_EQ(findIn(item(cardName), "issueNodes")->property("text").toString(), "IPs: " + faulty.front().address);
    // The session service's suggestion reaches the card; a tap opens it.
    ASSERT_TRUE(spinUntil([&] { return page.issues()[std::size_t(xidRow)].suggestion.has_value(); },
                          std::chrono::seconds(120)));
    clickItem(findIn(item(cardName), "issueError"));
    ASSERT_TRUE(spinUntil([&] { return findIn(item(cardName), "suggestionBox")->height() > 20; }));
    EXPECT_FALSE(findIn(item(cardName), "suggestionText")->property("text").toString().isEmpty());
    if (qEnvironmentVariableIsSet("VELTO_SCREENSHOT")) window->grabWindow().save(qEnvironmentVariable("VELTO_SCREENSHOT"));

    // The list without the faulty host, then "Re-deploy Agents".
    QFile repaired(cluster->writeNodeList({healthy[0], healthy[1]}, "wizard-repaired.txt"));
    ASSERT_TRUE(repaired.open(QIODevice::ReadOnly));
    chooser.files.push_back(ChosenFile{"wizard-repaired.txt", repaired.readAll(), repaired.fileName()});
    clickItem(item("ipListField"));
    ASSERT_TRUE(spinUntil([&] { return item("dialogChooseFile") && item("dialogChooseFile")->isVisible(); }));
    clickItem(item("dialogChooseFile"));
    ASSERT_TRUE(spinUntil([&] { return item("dialogDraft") && item("dialogDraft")->isVisible(); }));
    clickItem(item("dialogUpload"));
    ASSERT_TRUE(spinUntil([&] { return page.state(FlowAction::UploadIpList) == ActionState::Completed; },
                          std::chrono::seconds(120)));
    // Round 1's card still names the host that failed, not the one now second in the list.
    IssueListModel *cards = page.run().issueModel();
    EXPECT_EQ(cards->data(cards->index(xidRow), IssueListModel::NodesTextRole).toString(), faulty.front().address);
    ASSERT_TRUE(spinUntil([&] { return item("redeployButton") && item("redeployButton")->isVisible(); }));
    clickItem(item("redeployButton"));
    ASSERT_TRUE(spinUntil([&] { return !page.needsRedeploy(); }, std::chrono::seconds(600)));
    EXPECT_EQ(page.state(FlowAction::StartAgents), ActionState::Completed);

    // The second round passes; the report is generated, previewed and written as a PDF.
    struct Opener : FileOpener {
        QStringList opened;
        bool open(const QString &path) override {
            opened << path;
            return true;
        }
    } opener;
    page.report().setFileOpener(&opener);
    EnvGuard tmpDir("TMPDIR", tmp.path().toUtf8());
    clickItem(item("flipFront"));
    ASSERT_TRUE(spinUntil([&] { return page.state(FlowAction::RunValidation) == ActionState::Completed ||
                                       page.state(FlowAction::RunValidation) == ActionState::Failed; },
                          std::chrono::seconds(600)));
    ASSERT_EQ(page.state(FlowAction::RunValidation), ActionState::Completed) << page.run().lastError().toStdString();
    ASSERT_TRUE(spinUntil([&] { return item("reportControl")->property("actionEnabled").toBool(); }));
    clickItem(item("reportControl"));
    ASSERT_TRUE(spinUntil([&] { return popupOpen("reportPreview"); }, std::chrono::seconds(120)));
    const QString preview = item("previewText")->property("text").toString();
    EXPECT_FALSE(preview.isEmpty());
    // Each host keeps its own row: the faulty one with its round 1 failures and nothing after,
    // the third host under its address with both rounds passed although it was gpu-node-02 in
    // round 2.
    const std::string md = page.report().reportMarkdown().value_or("");
    const auto row = [&](const ClusterHost &h) {
        const std::string cell = " | " + h.address.toStdString() + " | ";
        const auto at = md.find(cell);
        if (at == std::string::npos) return std::string();
        const auto start = md.rfind('\n', at) + 1;
        return md.substr(start, md.find('\n', at) - start);
    };
    EXPECT_NE(row(faulty.front()).find("| gpu-node-02 | "), std::string::npos) << md;
    EXPECT_NE(row(faulty.front()).find(" | – | hard failure |"), std::string::npos) << md;
    EXPECT_NE(row(healthy[1]).find("| gpu-node-03, gpu-node-02 | "), std::string::npos) << md;
    EXPECT_NE(row(healthy[1]).find(" passed | passed |"), std::string::npos) << md;
    EXPECT_EQ(row(healthy[1]).find("marginal"), std::string::npos) << md;
    EXPECT_NE(md.find("- " + faulty.front().address.toStdString() + " health.1."), std::string::npos) << md;
    clickItem(item("downloadPdf"));
    ASSERT_TRUE(spinUntil([&] { return !opener.opened.isEmpty(); }, std::chrono::seconds(60)));
    QFile pdf(opener.opened.front());
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    EXPECT_TRUE(pdf.read(5).startsWith("%PDF-"));
    EXPECT_GT(pdf.size(), 1000);
    page.shutDown();
}
