// The wizard end to end in the real main window over the cloud-backed operations, against the
// test hosts: the node list goes through the real SSH check, the agents are deployed with scp
// and started over ssh. Needs root (the hosts are namespaces); skipped elsewhere.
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

bool writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QQuickItem *findIn(QQuickItem *item, const QString &name) {
    if (item->objectName() == name) return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = findIn(child, name)) return found;
    return nullptr;
}

}  // namespace

TEST(ClusterWizard, UploadDeployAndStartInTheRealWindow) {
    TestCluster *cluster = TestCluster::get();
    if (!cluster) GTEST_SKIP() << TestCluster::skipReason();
    const QList<ClusterHost> hosts = cluster->withProfile("nvidia-h100");
    ASSERT_GE(hosts.size(), 2);

    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // The operator's SSH configuration reaches the hosts with their pinned host keys; the
    // wizard's SSH fields stay empty, as the demo asks.
    QString config;
    for (const ClusterHost &h : hosts)
        config += "Host " + h.address + "\n  User " + h.user + "\n  IdentityFile " + cluster->keyFile +
                  "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + cluster->knownHosts +
                  "\n  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n\n";
    ASSERT_TRUE(writeFile(tmp.path() + "/home/.ssh/config", config.toUtf8()));
    // Agent executables that run but never answer: the start step must report that. Each
    // notes its process id so that the test can end it.
    const QByteArray agent = "#!/bin/sh\necho $$ > /tmp/velto-wizard-e2e-agent-$(hostname).pid\nexec sleep 600\n";
    for (const char *name : {"velto-agent-amd64", "velto-agent-arm64", "velto-agent"})
        ASSERT_TRUE(writeFile(tmp.path() + "/assets/agent/" + name, agent));
    // The hosts are shared with the other cluster tests: before and after, no agent of this
    // test runs or lies on them and no image is loaded. Their simulation files stay.
    auto resetHosts = [&] {
        for (const ClusterHost &h : hosts)
            cluster->run(h, "sudo -n sh -c 'f=/tmp/velto-wizard-e2e-agent-$(hostname).pid; [ -f $f ] && kill $(cat $f); rm -f $f; "
                            "rm -f /opt/velto-agent/velto-agent; : > /usr/local/var/docker/images' 2>/dev/null; "
                            "rm -f ~/.velto-agent/velto-agent; true");
    };
    resetHosts();
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{resetHosts};

    velto::test::LoopbackHttpServer cloud([](const velto::test::HttpRequest &) {
        return velto::test::HttpResponse{200, R"({"session_id":"wizard-e2e","status":"created"})"};
    });
    EnvGuard home("HOME", (tmp.path() + "/home").toUtf8());
    EnvGuard assets("VELTO_ASSETS_DIR", (tmp.path() + "/assets").toUtf8());
    EnvGuard cloudUrl("VELTO_CLOUD_URL", QByteArray::fromStdString(cloud.url()));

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
    EXPECT_EQ(page.sessionId(), "wizard-e2e");

    // The step's content fades in before its button can be clicked.
    ASSERT_TRUE(spinUntil([&] {
        auto *step = findIn(window->contentItem(), "deployStep");
        return step && step->isVisible() && step->opacity() > 0.99;
    }));
    click("deployButton");
    ASSERT_TRUE(spinUntil([&] { return wizard.wizardStep() == 2 || wizard.hasError(); }, std::chrono::seconds(600)));
    ASSERT_FALSE(wizard.hasError()) << wizard.wizardError().toStdString();
    for (const ClusterHost &h : hosts) {
        QString out;
        EXPECT_EQ(cluster->run(h, "cat /opt/velto-agent/velto-agent", &out), 0);
        EXPECT_TRUE(out.contains("sleep 600")) << h.name.toStdString();
    }

    // The start step runs by itself; agents that never answer end it with the readiness error,
    // every node listed, and Retry on offer.
    ASSERT_TRUE(spinUntil([&] { return wizard.hasError() || wizard.wizardTransitioning(); }, std::chrono::seconds(600)));
    ASSERT_TRUE(wizard.hasError());
    EXPECT_TRUE(wizard.wizardError().startsWith("Worker readiness check failed") ||
                wizard.wizardError().startsWith("Worker discovery failed"))
        << wizard.wizardError().toStdString();
    EXPECT_EQ(wizard.wizardLog().size(), hosts.size());
    EXPECT_EQ(page.state(FlowAction::startAgents), ActionState::failed);
    EXPECT_TRUE(findIn(window->contentItem(), "startRetryButton")->isVisible());
    if (qEnvironmentVariableIsSet("VELTO_SCREENSHOT")) window->grabWindow().save(qEnvironmentVariable("VELTO_SCREENSHOT"));
    page.dispose();
}
