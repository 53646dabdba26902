#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QtQmlIntegration/qqmlintegration.h>
#include <QCoroTask>
#include <QString>
#include <QStringList>

#include "controllers/connection_settings.h"
#include "controllers/controller.h"
#include "controllers/flow_action.h"
#include "controllers/ip_upload_draft.h"
#include "controllers/ssh_inputs.h"
#include "controllers/wizard_step_logs.h"
#include "controllers/wizard_window_size.h"
#include "services/setup_flow.h"

namespace velto {

class FileChooser;
class NodeListController;

// Takes one setup step (the page's runSetupStep): its summary, or nothing when the page went.
using SetupStepRunner = std::function<QCoro::Task<std::optional<SetupStepSummary>>(FlowAction)>;

// The setup wizard: upload and SSH check, agent deployment, agent start with worker discovery.
// Holds the step, the chosen file, the error text, the per-step result lines (WizardStepLogs),
// the SSH and Slurm fields (ConnectionSettings) and the window height the current step needs; the views bind to these and call the
// invokables. Each step is taken by the page's setup step, as the dashboard's actions are; the
// wizard shows what it answers.
class WizardController : public Controller {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the page of the application")
    Q_PROPERTY(bool showWizard READ showWizard NOTIFY wizardChanged)
    Q_PROPERTY(bool wizardTransitioning READ wizardTransitioning NOTIFY wizardChanged)
    Q_PROPERTY(int wizardStep READ wizardStep NOTIFY wizardChanged)
    Q_PROPERTY(bool wizardBusy READ wizardBusy NOTIFY wizardChanged)
    Q_PROPERTY(QString wizardError READ wizardError NOTIFY wizardChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY wizardChanged)
    Q_PROPERTY(bool hasDraft READ hasDraft NOTIFY wizardChanged)
    Q_PROPERTY(QString draftFileName READ draftFileName NOTIFY wizardChanged)
    Q_PROPERTY(int draftCount READ draftCount NOTIFY wizardChanged)
    Q_PROPERTY(QStringList wizardLog READ wizardLog NOTIFY wizardChanged)
    // How far the running step has come ("" when it tells nothing), shown under the spinner.
    Q_PROPERTY(QString stepProgress READ stepProgress NOTIFY stepProgressChanged)
    Q_PROPERTY(bool sshExpanded READ sshExpanded NOTIFY wizardChanged)
    Q_PROPERTY(double windowHeight READ windowHeight NOTIFY windowHeightChanged)
    // The SSH and Slurm fields of the upload step.
    Q_PROPERTY(velto::ConnectionSettings *connection READ connection CONSTANT)

public:
    enum Step { UploadStep = 0, DeployStep = 1, StartStep = 2 };
    Q_ENUM(Step)


    // Without the collaborators (tests of the inputs alone) the sequences do nothing.
    explicit WizardController(QObject *parent = nullptr);
    WizardController(NodeListController &nodeList, SetupStepRunner runStep, QObject *parent = nullptr);

    void setFileChooser(FileChooser *chooser) { m_chooser = chooser; }
    // The pauses before the next step (400 ms after upload and deploy, 600 ms after start).
    void setAdvanceDelays(std::chrono::milliseconds afterSetup, std::chrono::milliseconds afterStart) {
        m_advanceDelay = afterSetup;
        m_startAdvanceDelay = afterStart;
    }

    bool showWizard() const { return m_showWizard; }
    bool wizardTransitioning() const { return m_wizardTransitioning; }
    int wizardStep() const { return m_wizardStep; }
    bool wizardBusy() const { return m_wizardBusy; }
    QString wizardError() const { return m_wizardError.value_or(QString()); }
    bool hasError() const { return m_wizardError.has_value(); }
    bool hasDraft() const { return m_wizardDraft.has_value(); }
    const std::optional<IpUploadDraft> &draft() const { return m_wizardDraft; }
    QString draftFileName() const;
    // 0 while the count is absent.
    int draftCount() const;
    // The result lines of the current step's last sequence.
    QStringList wizardLog() const { return m_logs.lines(m_wizardStep); }
    bool sshExpanded() const { return m_sshExpanded; }
    QString stepProgress() const { return m_stepProgress; }
    // Set by the step while it runs; cleared when a step begins and when it ends.
    void setStepProgress(const QString &text);
    double windowHeight() const { return m_windowSize.height(); }

    ConnectionSettings *connection() const { return m_connection; }

    // The sequences, awaitable (tests) and started by the views' invokables.
    QCoro::Task<void> chooseFileAsync();
    QCoro::Task<void> uploadAsync();
    QCoro::Task<void> runDeployAsync();
    QCoro::Task<void> runStartAsync();
    QCoro::Task<void> chooseIdentityFileAsync();

    Q_INVOKABLE void chooseFile();
    Q_INVOKABLE void uploadIp();
    Q_INVOKABLE void runDeploy();
    Q_INVOKABLE void runStart();
    Q_INVOKABLE void toggleSsh();
    // Fills the identity file input from the file chooser.
    Q_INVOKABLE void chooseIdentityFile();
    // A click on the indicator item of a done step; ignored for the others and while busy.
    Q_INVOKABLE void goToStep(int step);
    // The card's laid-out height as the view measured it; it sizes the window while an error
    // is shown.
    Q_INVOKABLE void reportCardHeight(double height);
    // The view's transition animation has ended: the wizard is gone for good.
    Q_INVOKABLE void finishTransition();
    // Sizes the window for the current step and state.
    Q_INVOKABLE void resizeWizardWindow();

    // Clears the inputs (the password among them) when the page goes away.
    void shutDown() override;

signals:
    void wizardChanged();
    void windowHeightChanged();
    void stepProgressChanged();
    // The wizard is done: the view grows the window and reveals the dashboard, then calls
    // finishTransition.
    void transitionRequested();

private:
    bool ready() const { return m_nodeList && m_runStep; }
    // Takes the current step's action and shows its summary; true when it succeeded.
    QCoro::Task<bool> takeStep(FlowAction action);
    // The same, then the next step after the pause.
    QCoro::Task<void> takeStepThenAdvance(FlowAction action, std::chrono::milliseconds pause);
    void setError(std::optional<QString> error);
    void changed() { emit wizardChanged(); }
    void wizardAdvance();
    // Waits the pause, then advances unless the page went or the step changed meanwhile.
    QCoro::Task<void> advanceAfter(std::chrono::milliseconds pause);
    void beginWizardToDashTransition();

    NodeListController *m_nodeList = nullptr;
    SetupStepRunner m_runStep;
    FileChooser *m_chooser = nullptr;
    std::chrono::milliseconds m_advanceDelay{400};
    std::chrono::milliseconds m_startAdvanceDelay{600};

    bool m_showWizard = true;
    QString m_stepProgress;
    bool m_wizardTransitioning = false;
    int m_wizardStep = UploadStep;
    bool m_wizardBusy = false;
    // A sequence succeeded and the step changes after the pause: nothing may start meanwhile.
    bool m_advancePending = false;
    std::optional<QString> m_wizardError;
    std::optional<IpUploadDraft> m_wizardDraft;
    WizardStepLogs m_logs;
    bool m_sshExpanded = false;
    WizardWindowSize m_windowSize;
    ConnectionSettings *m_connection;
};

}  // namespace velto
