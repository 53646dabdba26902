// The wizard, the node list dialog and the window's growth, in the real main window on the
// offscreen platform over the contract's mock. The file chooser is answered through the host.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "app_setup.h"
#include "controllers/page_controller.h"
#include "desktop_host.h"
#include "support/item_search.h"
#include "support/outcomes.h"
#include "support/page_fixture.h"
#include "support/run_task.h"

// Links the module's static plugin, so the main window's QML can import it.
Q_IMPORT_QML_PLUGIN(VeltoFennorPlugin)

using velto::test::findIn;

using namespace velto;
using velto::test::spinUntil;

namespace {

// Whether the item and all its ancestors are visible (what the operator sees).
bool shown(QQuickItem *item) { return item && item->isVisible() && item->opacity() > 0.99; }

// Members are built in the order they are declared. f must come before host and wizard, because
// both read from it while they are built.
struct ViewFixture : ::testing::Test {
    static void SetUpTestSuite() { ui::configureApplication(); }

    velto::test::PageFixture f;
    ui::DesktopHost host{&f.host};
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
    // A reference into the page controller. It stays valid while f lives, which is as long as the
    // fixture lives.
    WizardController &wizard = f.page->wizard();

    // This is done in SetUp, not in the constructor, because gtest's ASSERT macros need a void
    // function.
    void SetUp() override {
        window = ui::loadMainWindow(engine, *f.page, host);
        ASSERT_NE(window, nullptr);
        ui::showFixedWindow(window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    }

    QQuickItem *item(const char *name) {
        // Popups live in the window's overlay, which is part of the content item's tree.
        return findIn(window->contentItem()->parentItem() ? window->contentItem()->parentItem() : window->contentItem(),
                      QString::fromLatin1(name));
    }
    // Fails and names the control if it is missing or hidden, instead of clicking empty space. The
    // click lands on the item's centre, mapped to the scene and rounded to whole pixels.
    void click(const char *name) {
        QQuickItem *it = item(name);
        ASSERT_TRUE(it) << name;
        ASSERT_TRUE(shown(it)) << name << " is not shown";
        const QPointF centre = it->mapToScene(QPointF(it->width() / 2, it->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
    }
    // Reads actionEnabled, not QQuickItem::enabled. A missing item counts as not enabled.
    bool enabled(const char *name) { return item(name) && item(name)->property("actionEnabled").toBool(); }
    // A missing item gives an empty string, so text comparisons fail instead of crashing.
    QString text(const char *name) { return item(name) ? item(name)->property("text").toString() : QString(); }
    void answerChooser(const char *name, const char *content) {
        // Queues the answer on the mock host's file list. Several answers can wait in line, one
        // for each time the chooser opens.
        f.host.files.push_back(ChosenFile{name, QByteArray(content), {}});
    }
    bool waitSize(QSize size) {
        // Compares the exact size, polling for up to 5 s while the window grows or shrinks.
        return spinUntil([&] { return window->size() == size; }, std::chrono::milliseconds(5000));
    }
    // Waits for the step change and its cross-fade.
    bool waitStep(int step) {
        return spinUntil([&] {
            // The array index is the step number, so step must be 0, 1 or 2. shown() also needs
            // opacity above 0.99, so the wait lasts until the cross-fade has ended.
            const char *names[] = {"uploadStep", "deployStep", "startStep"};
            return wizard.wizardStep() == step && shown(item(names[step]));
        });
    }
};

}  // namespace

// The window starts at 480 by 380 with only Choose File enabled. A chosen file adds the draft tile
// (452 high), and the SSH section takes it to 640. Closing the section returns to 452.
TEST_F(ViewFixture, UploadStepFromEmptyToChosenWithSshOpen) {
    EXPECT_EQ(window->size(), QSize(480, 380));
    EXPECT_TRUE(enabled("chooseFileButton"));
    EXPECT_FALSE(enabled("uploadButton"));
    EXPECT_FALSE(shown(item("draftTile")));
    EXPECT_FALSE(shown(item("sshSection")));

    answerChooser("nodes.csv", "10.0.0.1,a\n10.0.0.2\n");
    click("chooseFileButton");
    ASSERT_TRUE(spinUntil([&] { return shown(item("draftTile")); }));
    // back() is the latest chooser request; it asked for .txt and .csv files.
    EXPECT_EQ(f.host.chooserExtensions.back(), (QStringList{"txt", "csv"}));
    EXPECT_EQ(text("draftName"), "nodes.csv");
    EXPECT_EQ(text("draftCount"), "2 IPs detected");
    EXPECT_TRUE(enabled("uploadButton"));
    EXPECT_TRUE(waitSize(QSize(480, 452)));

    click("sshToggle");
    EXPECT_TRUE(waitSize(QSize(480, 640)));
    ASSERT_TRUE(shown(item("sshSection")));
    auto *password = item("sshField_Password");
    ASSERT_TRUE(password);
    EXPECT_EQ(password->property("echoMode").toInt(), 2);  // TextInput.Password
    EXPECT_EQ(password->property("passwordCharacter").toString(), QStringLiteral("\u2022"));
    // The port field has a fixed width of 72 pixels.
    EXPECT_EQ(item("sshField_Port")->width(), 72);
    // The fixed window is as large as the card needs: nothing scrolls.
    auto *scroller = item("stepScroller");
    EXPECT_LE(scroller->property("contentHeight").toDouble(), scroller->height());

    click("sshToggle");
    EXPECT_TRUE(waitSize(QSize(480, 452)));
    // After shrinking, minimum still equals maximum, so the window stays fixed at every size the
    // wizard gives it.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
}

// Slurm options do not exist until their section opens. With the section open the window is 656
// high.
TEST_F(ViewFixture, SlurmFieldsFitTheCardAndTheAgentPathReachesTheLauncherTrimmed) {
    answerChooser("nodes.txt", "10.0.0.1\n");
    click("chooseFileButton");
    ASSERT_TRUE(spinUntil([&] { return enabled("uploadButton"); }));
    click("sshToggle");
    ASSERT_TRUE(waitSize(QSize(480, 640)));
    EXPECT_FALSE(wizard.connection()->slurmOptions().has_value());
    click("slurmToggle");
    ASSERT_TRUE(spinUntil([&] { return shown(item("slurmSection")); }));
    EXPECT_TRUE(waitSize(QSize(480, 656)));

    // Every field of the row is on screen, side by side, and nothing scrolls.
    for (const char *name : {"sshField_Login Node", "sshField_Partition", "sshField_Reservation", "sshField_Agent Path"}) {
        QQuickItem *field = item(name);
        ASSERT_TRUE(shown(field)) << name;
        // mapRectToScene gives the field's box in window coordinates. A left edge at or past 0 and
        // a right edge at or before the window's width mean the field lies wholly inside it, at
        // least 80 pixels wide.
        const QRectF box = field->mapRectToScene(QRectF(0, 0, field->width(), field->height()));
        EXPECT_GE(box.left(), 0) << name;
        EXPECT_LE(box.right(), window->width()) << name;
        EXPECT_GE(box.width(), 80) << name;
    }
    auto *scroller = item("stepScroller");
    EXPECT_LE(scroller->property("contentHeight").toDouble(), scroller->height());

    // Typed into the field, the path is the launcher's, without the blanks around it.
    click("sshField_Agent Path");
    // Sends each character as a key press, leading and trailing spaces included; the controller
    // keeps the path without them.
    for (char c : std::string(" /shared/velto-agent ")) QTest::keyClick(window, c);
    click("sshField_Partition");
    for (char c : std::string("gpu")) QTest::keyClick(window, c);
    ASSERT_TRUE(wizard.connection()->slurmOptions().has_value());
    EXPECT_EQ(wizard.connection()->slurmOptions()->agentPath, "/shared/velto-agent");
    EXPECT_EQ(wizard.connection()->slurmOptions()->partition, "gpu");
    // The reservation that was never typed into is an empty string, not absent, once the options
    // exist.
    EXPECT_EQ(wizard.connection()->slurmOptions()->reservation, "");

    // Closing the section drops the options entirely, not only the values that were typed.
    click("slurmToggle");
    EXPECT_TRUE(waitSize(QSize(480, 640)));
    EXPECT_FALSE(wizard.connection()->slurmOptions().has_value());
}

// Sixty bad lines make an error that starts with the first names in order. The window grows past
// 380 to the card's neededHeight, kept between 200 and 800; a needed height of 930, for example,
// would give 800, within 2 pixels.
TEST_F(ViewFixture, AnInvalidFileShowsTheErrorAndTheWindowGrowsToShowIt) {
    // Many invalid lines: a long error that needs more than the table's height.
    QByteArray lines;
    for (int i = 0; i < 60; ++i) lines += "bad_host_number_" + QByteArray::number(i) + "\n";
    f.host.files.push_back(ChosenFile{"bad.txt", lines, {}});
    click("chooseFileButton");
    ASSERT_TRUE(spinUntil([&] { return shown(item("wizardError")); }));
    EXPECT_TRUE(text("wizardError").startsWith("Invalid host format: bad_host_number_0, bad_host_number_1"));
    ASSERT_TRUE(spinUntil([&] { return window->height() > 380; }));
    const double needed = item("wizardCard")->property("neededHeight").toDouble();
    EXPECT_NEAR(window->height(), std::clamp(needed, 200.0, 800.0), 2.0);
    EXPECT_FALSE(enabled("uploadButton"));  // no draft came of it

    // A good file clears the error and the window goes back to the table.
    answerChooser("nodes.txt", "10.0.0.1\n");
    click("chooseFileButton");
    // The valid file brings back the draft tile's height of 452, and the error is gone.
    EXPECT_TRUE(waitSize(QSize(480, 452)));
    EXPECT_FALSE(shown(item("wizardError")));
}

// A file with only a comment line still enables Upload (it counts as a draft) but shows no count.
// Pressing Upload puts the error on screen, makes no API call and stays on step 0.
TEST_F(ViewFixture, EmptyListIsAnErrorOnScreen) {
    answerChooser("empty.txt", "# nothing\n");
    click("chooseFileButton");
    ASSERT_TRUE(spinUntil([&] { return enabled("uploadButton"); }));
    EXPECT_FALSE(shown(item("draftCount")));
    click("uploadButton");
    ASSERT_TRUE(spinUntil([&] { return shown(item("wizardError")); }));
    EXPECT_EQ(text("wizardError"), "No IP address or hostname in \"empty.txt\". Choose a file with at least one node.");
    EXPECT_TRUE(f.api->calls.empty());
    EXPECT_EQ(wizard.wizardStep(), 0);
}

TEST_F(ViewFixture, FullRunWithDeployRetryEndsInTheDashboard) {
    answerChooser("nodes.txt", "10.0.0.1\n10.0.0.2\n");
    click("chooseFileButton");
    ASSERT_TRUE(spinUntil([&] { return enabled("uploadButton"); }));
    // hold() keeps the next API call waiting, so the test can see the busy state before release()
    // lets it finish.
    f.api->hold();
    click("uploadButton");
    // One held call proves the upload reached the mock API and is still waiting.
    ASSERT_TRUE(spinUntil([&] { return f.api->heldCalls() == 1; }));
    EXPECT_TRUE(shown(findIn(item("uploadButton"), "buttonSpinner")));
    EXPECT_FALSE(enabled("chooseFileButton"));
    f.api->release();
    ASSERT_TRUE(waitStep(1));
    // The deploy step makes the window 480 by 340.
    EXPECT_TRUE(waitSize(QSize(480, 340)));
    EXPECT_TRUE(shown(item("deployButton")));

    // One node installs and one fails. The error names only the failure and its reason, the log
    // shows both icons, and Retry replaces Deploy.
    f.api->onDeployAgents = [] {
        return AgentDeployOutcome{{test::installed("10.0.0.1"), test::notInstalled("10.0.0.2", "disk full")}, {}};
    };
    f.api->hold();
    click("deployButton");
    ASSERT_TRUE(spinUntil([&] { return f.api->heldCalls() == 1; }));
    EXPECT_TRUE(shown(item("deploySpinner")));
    EXPECT_FALSE(shown(item("deployButton")));
    f.api->release();
    ASSERT_TRUE(spinUntil([&] { return shown(item("deployRetryButton")); }));
    EXPECT_EQ(text("wizardError"), "Agent deployment verification failed: 10.0.0.2: disk full");
    EXPECT_FALSE(shown(item("deployButton")));
    EXPECT_TRUE(shown(item("logIconGood")));
    EXPECT_TRUE(shown(item("logIconBad")));

    // Cleared, so that the retry gets the mock's own answer in place of the scripted partial
    // failure.
    f.api->onDeployAgents = nullptr;
    click("deployRetryButton");
    ASSERT_TRUE(waitStep(2));
    // The start step runs by itself, then the window grows into the dashboard.
    ASSERT_TRUE(spinUntil([&] { return !wizard.showWizard(); }, std::chrono::milliseconds(10000)));
    EXPECT_EQ(window->size(), QSize(ui::kDashboardWidth, ui::kDashboardHeight));
    // A minimum width below the dashboard's width means the window is no longer fixed.
    EXPECT_LT(window->minimumSize().width(), ui::kDashboardWidth);  // resizable now
    EXPECT_TRUE(shown(item("dashboardHeader")));
    // Gone with the wizard: its items are released, not only hidden, so the run reuses their memory.
    EXPECT_TRUE(spinUntil([&] { return item("wizardCard") == nullptr; }));
    // After the wizard, the validation run is the next action that can be taken.
    EXPECT_EQ(f.page->state(FlowAction::RunValidation), ActionState::Available);

    // The dashboard's IP list opens the node list dialog; Escape cancels it and leaves the
    // list as it was.
    ASSERT_TRUE(spinUntil([&] { return shown(item("ipListField")); }));
    click("ipListField");
    ASSERT_TRUE(spinUntil([&] { return shown(item("dialogChooseFile")); }));
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return !host.nodeListDialog()->isOpen(); }));
    // After Escape, the two uploaded addresses are still counted and the upload stays completed.
    EXPECT_EQ(f.page->ipCount(), std::optional<std::int64_t>(2));
    EXPECT_EQ(f.page->state(FlowAction::UploadIpList), ActionState::Completed);
}

// A failed start shows its own error and Retry on step 2. Going back to the deploy step shows that
// step's own log and its Deploy button, not the start step's.
TEST_F(ViewFixture, AfterAFailedStartTheDeployStepShowsItsOwnLinesAndButton) {
    f.api->onStartAgents = [] {
        return AgentStartOutcome{{test::notStarted("10.0.0.1", "port busy")}};
    };
    answerChooser("nodes.txt", "10.0.0.1\n");
    click("chooseFileButton");
    ASSERT_TRUE(spinUntil([&] { return enabled("uploadButton"); }));
    click("uploadButton");
    ASSERT_TRUE(waitStep(1));
    click("deployButton");
    ASSERT_TRUE(waitStep(2));
    ASSERT_TRUE(spinUntil([&] { return shown(item("startRetryButton")); }));
    EXPECT_EQ(text("wizardError"), "Worker readiness check failed: 10.0.0.1: port busy");

    click("stepItem_Deploy");
    ASSERT_TRUE(waitStep(1));
    EXPECT_TRUE(shown(item("deployButton")));
    EXPECT_FALSE(shown(item("deployRetryButton")));
    auto *log = item("deployLog");
    ASSERT_TRUE(log);
    // Only the deploy stage's line is in the log; the failed start left no bad icon there.
    EXPECT_EQ(wizard.wizardLog(), (QStringList{"10.0.0.1: verified"}));
    EXPECT_EQ(findIn(log, "logIconBad"), nullptr);
    EXPECT_TRUE(waitSize(QSize(480, 340)));

    // Later steps do not react.
    click("stepItem_Start");
    QTest::qWait(50);  // nothing may happen: a fixed pause for a step change that must not come
    EXPECT_EQ(wizard.wizardStep(), 1);
}

// Tab order runs Choose File, then the SSH toggle, then the User field. Return in a field submits
// the upload exactly once.
TEST_F(ViewFixture, KeyboardAloneGetsThroughTheWizard) {
    answerChooser("nodes.txt", "10.0.0.1\n");
    // Tab reaches "Choose File" first; Return presses it.
    QTest::keyClick(window, Qt::Key_Tab);
    // The first focus change is polled for; the later focus checks read the focus item at once
    // after each key.
    ASSERT_TRUE(spinUntil([&] { return window->activeFocusItem() == item("chooseFileButton"); }));
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return enabled("uploadButton"); }));
    // Into the SSH section and type a user; Return in the field runs "Upload & Verify".
    QTest::keyClick(window, Qt::Key_Tab);
    ASSERT_EQ(window->activeFocusItem(), item("sshToggle"));
    QTest::keyClick(window, Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return shown(item("sshSection")); }));
    QTest::keyClick(window, Qt::Key_Tab);
    ASSERT_EQ(window->activeFocusItem(), item("sshField_User"));
    for (char c : std::string("ops")) QTest::keyClick(window, c);
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(waitStep(1));
    // Counting the calls shows that Return submitted the IP list once, not twice.
    EXPECT_EQ(std::count(f.api->calls.begin(), f.api->calls.end(), "submitClusterIps"), 1);
    EXPECT_EQ(f.api->sshUser, "ops");
    // On the deploy step Return presses "Deploy Agents".
    QTest::keyClick(window, Qt::Key_Return);
    // A single Return runs the deploy, and the start step follows by itself until the wizard is
    // hidden.
    ASSERT_TRUE(spinUntil([&] { return !wizard.showWizard(); }, std::chrono::milliseconds(10000)));
}

TEST_F(ViewFixture, EveryWizardControlHasAnAccessibleName) {
    // Opens the SSH section on the controller directly, so the SSH fields exist without any click.
    wizard.toggleSsh();
    const char *controls[] = {"chooseFileButton", "uploadButton", "sshToggle", "sshField_User", "sshField_Port",
                              "sshField_Password", "sshField_Identity File", "identityFileButton", "stepItem_IPs"};
    for (const char *name : controls) {
        QQuickItem *it = item(name);
        ASSERT_TRUE(it) << name;
        QObject *attached = nullptr;
        // The Accessible attached object is looked for among the item's QObject children by its
        // class name. Every listed control must have one with a non-empty name.
        for (QObject *child : it->children())
            if (QString::fromLatin1(child->metaObject()->className()).startsWith("QQuickAccessibleAttached"))
                attached = child;
        ASSERT_TRUE(attached) << name;
        EXPECT_FALSE(attached->property("name").toString().isEmpty()) << name;
    }
}

TEST_F(ViewFixture, NodeListDialogParsesCancelsAndUploads) {
    NodeListDialog *dialog = host.nodeListDialog();
    // Cancel (Escape) answers nothing.
    std::optional<IpUploadDraft> first = IpUploadDraft{};
    bool firstDone = false;
    QCoro::connect(dialog->prompt(), window, [&](std::optional<IpUploadDraft> d) {
        first = d;
        firstDone = true;
    });
    ASSERT_TRUE(spinUntil([&] { return shown(item("dialogChooseFile")); }));
    // Upload before any file gives an error and keeps the dialog open.
    click("dialogUpload");
    ASSERT_TRUE(spinUntil([&] { return shown(item("dialogError")); }));
    EXPECT_EQ(text("dialogError"), "Please choose a file first.");
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return firstDone; }));
    EXPECT_FALSE(first.has_value());
    EXPECT_FALSE(dialog->isOpen());

    // Invalid lines are listed; the valid ones still make the draft, which "Upload" answers.
    std::optional<IpUploadDraft> chosen;
    bool done = false;
    QCoro::connect(dialog->prompt(), window, [&](std::optional<IpUploadDraft> d) {
        chosen = d;
        done = true;
    });
    ASSERT_TRUE(spinUntil([&] { return shown(item("dialogChooseFile")); }));
    answerChooser("mixed.txt", "10.0.0.7, gpu-a # rack 3\n-bad\n10.0.0.7\n");
    click("dialogChooseFile");
    ASSERT_TRUE(spinUntil([&] { return shown(item("dialogDraft")); }));
    // Only "-bad" is invalid. The line with a second field and a trailing comment still counts, so
    // the count is 2.
    EXPECT_EQ(text("dialogError"), "Invalid host format: -bad");
    EXPECT_EQ(text("dialogDraftCount"), "Detected IPs: 2");
    // A file with nothing valid keeps the earlier draft.
    answerChooser("worse.txt", "a_b\n");
    click("dialogChooseFile");
    ASSERT_TRUE(spinUntil([&] { return text("dialogError") == "Invalid host format: a_b"; }));
    // The rejected file changes the error text but keeps mixed.txt's draft, and that draft is what
    // Upload answers.
    EXPECT_EQ(text("dialogDraftCount"), "Detected IPs: 2");
    click("dialogUpload");
    ASSERT_TRUE(spinUntil([&] { return done; }));
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->fileName, "mixed.txt");
    EXPECT_EQ(chosen->addresses, (std::vector<std::string>{"10.0.0.7", "10.0.0.7"}));

    // An empty list is refused on screen.
    bool thirdDone = false;
    QCoro::connect(dialog->prompt(), window, [&](std::optional<IpUploadDraft>) { thirdDone = true; });
    ASSERT_TRUE(spinUntil([&] { return shown(item("dialogChooseFile")); }));
    // A UTF-8 byte-order mark, CRLF line endings and only a comment line: a draft with no
    // addresses.
    answerChooser("empty.csv", "\xEF\xBB\xBF# header only\r\n");
    click("dialogChooseFile");
    ASSERT_TRUE(spinUntil([&] { return shown(item("dialogDraft")); }));
    click("dialogUpload");
    ASSERT_TRUE(spinUntil([&] { return text("dialogError").startsWith("No IP address"); }));
    // The refused upload left the prompt unanswered; only Cancel answers it.
    EXPECT_FALSE(thirdDone);
    click("dialogCancel");
    ASSERT_TRUE(spinUntil([&] { return thirdDone; }));
}
