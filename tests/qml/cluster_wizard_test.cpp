// The wizard end to end in the real main window over the cloud-backed operations with the
// embedded session service, against the test hosts: the node list goes through the real SSH
// check, the real agent is deployed and started, the workers are discovered through their
// tunnels, and the window grows into the dashboard. Needs root (the hosts are namespaces);
// skipped elsewhere.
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
#include "controllers/prototype_page_state.h"
#include "desktop_host.h"
#include "support/env_guard.h"
#include "support/loopback_http.h"
#include "support/page_fixture.h"
#include "support/run_task.h"
#include "support/test_cluster.h"

Q_IMPORT_QML_PLUGIN(VeltoFennorPlugin)

using namespace velto;
using velto::test::ClusterHost;
using velto::test::EnvGuard;
using velto::test::spinUntil;
using velto::test::TestCluster;

namespace {

QQuickItem *findIn(QQuickItem *item, const QString &name) {
    if (item->objectName() == name) return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = findIn(child, name)) return found;
    return nullptr;
}

}  // namespace

TEST(ClusterWizard, FromTheNodeListToTheDashboardInTheRealWindow) {
    TestCluster *cluster = TestCluster::get();
    if (!cluster) GTEST_SKIP() << TestCluster::skipReason();
    const QList<ClusterHost> hosts = cluster->withProfile("nvidia-h100");
    ASSERT_GE(hosts.size(), 2);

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
    PrototypePageState page;  // the cloud-backed operations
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
    EXPECT_EQ(page.state(FlowAction::startAgents), ActionState::completed);
    EXPECT_EQ(page.state(FlowAction::runValidation), ActionState::available);
    auto *header = findIn(window->contentItem(), "dashboardHeader");
    EXPECT_TRUE(header && header->isVisible());
    if (qEnvironmentVariableIsSet("VELTO_SCREENSHOT")) window->grabWindow().save(qEnvironmentVariable("VELTO_SCREENSHOT"));
    page.dispose();
}
