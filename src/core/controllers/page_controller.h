#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtQmlIntegration/qqmlintegration.h>
#include <QCoroTask>

#include "controllers/agents_controller.h"
#include "controllers/controller.h"
#include "controllers/flow_action.h"
#include "controllers/node_list_controller.h"
#include "controllers/page_host.h"
#include "controllers/report_controller.h"
#include "controllers/run_controller.h"
#include "controllers/scheduler_controller.h"
#include "controllers/wizard_controller.h"
#include "controllers/workflow_controller.h"
#include "services/api_provider.h"
#include "services/setup_flow.h"

namespace velto {

// The single page of the window: owns the facade's provider and composes one controller per
// concern (workflow states, node list, agents, run, report, wizard). Every operator action
// enters the dispatcher, which checks the workflow rules and awaits the controller that does
// the work. Views bind to the controllers' properties.
class PageController : public Controller {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the page of the application")
    Q_PROPERTY(velto::WorkflowController *workflow READ workflowPtr CONSTANT)
    Q_PROPERTY(velto::NodeListController *nodeList READ nodeListPtr CONSTANT)
    Q_PROPERTY(velto::AgentsController *agents READ agentsPtr CONSTANT)
    Q_PROPERTY(velto::RunController *run READ runPtr CONSTANT)
    Q_PROPERTY(velto::ReportController *report READ reportPtr CONSTANT)
    Q_PROPERTY(velto::WizardController *wizard READ wizardPtr CONSTANT)
    Q_PROPERTY(velto::SchedulerController *scheduler READ schedulerPtr CONSTANT)
    // Stop pressed while the agents run in a scheduler's job: the job is being released.
    Q_PROPERTY(bool releasingAgents READ releasingAgents NOTIFY releasingAgentsChanged)

public:
    // provider null: a provider over the cloud-backed implementation. The host may be set later
    // (the application sets it once its views exist).
    explicit PageController(std::unique_ptr<ApiProvider> provider = nullptr, QObject *parent = nullptr);
    ~PageController() override;

    void setHost(PageHost *host) {
        m_host = host;
        m_wizard->setFileChooser(host);
    }

    // Life cycle: shutDown stops the run's timer, clears the SSH inputs and disposes the provider.
    // After it the page counts as no longer shown; operations in flight stop at their next await.
    void shutDown() override;

    // The controllers.
    WorkflowController &workflow() { return *m_workflow; }
    NodeListController &nodeList() { return *m_nodeList; }
    AgentsController &agents() { return *m_agents; }
    RunController &run() { return *m_run; }
    ReportController &report() { return *m_report; }
    WizardController &wizard() { return *m_wizard; }
    SchedulerController &scheduler() { return *m_scheduler; }
    bool releasingAgents() const { return m_releasingAgents; }
    // The verdicts of the last run, by address (the run's own addresses).
    SchedulerVerdicts runVerdicts() const;


    // Awaitable operations: an operator action, and "Re-deploy Agents" (deploy, then start).
    QCoro::Task<void> performAction(FlowAction action);
    QCoro::Task<void> performRedeploy();

    // One setup step (uploadIpList with the node list taken, deployAgents, startAgents) through
    // the setup flow: the action in progress, then failed, or completed with the next one
    // unlocked after `settle`. Answers the step's summary, or nothing when the page went away
    // meanwhile. The dashboard's actions and the wizard both take their steps here.
    QCoro::Task<std::optional<SetupStepSummary>> runSetupStep(FlowAction action,
                                                              std::chrono::milliseconds settle = {});

    // Entry points for the views: start an operation without waiting for it.
    Q_INVOKABLE void tapAction(velto::FlowAction action);
    Q_INVOKABLE void redeployAgents();
    // Whether a tap on the action may start it.
    Q_INVOKABLE bool isActionEnabled(velto::FlowAction action) const;
    Q_INVOKABLE void stopValidation();
    Q_INVOKABLE void declineSupportPrompt() { m_run->hideSupportPrompt(); }

signals:
    void releasingAgentsChanged();

public:

    // State, read by tests (the views read the controllers).
    ActionState state(FlowAction action) const { return m_workflow->state(action); }
    const std::string &sessionId() const { return m_workflow->sessionId(); }
    const std::string &status() const { return m_run->status(); }
    qint64 round() const { return m_run->round(); }
    bool needsRedeploy() const { return m_agents->needsRedeploy(); }
    const std::optional<std::string> &ipListFileName() const { return m_nodeList->ipListFileName(); }
    const std::optional<std::int64_t> &ipCount() const { return m_nodeList->ipCount(); }
    const std::vector<std::string> &clusterIps() const { return m_nodeList->clusterIps(); }
    const std::vector<ResolutionIssue> &issues() const { return m_run->model().issues(); }
    const std::vector<TestResult> &testResults() const { return m_run->model().testResults(); }
    double progress() const { return m_run->progress(); }
    double tflops() const { return m_run->tflops(); }
    const std::vector<TimelineStep> &timelineSteps() const { return m_run->model().timelineSteps(); }
    bool shouldShowSupportPrompt() const { return m_run->shouldShowSupportPrompt(); }
    bool elapsedTimerRunning() const { return m_run->elapsedTimerRunning(); }
    bool isGeneratingReport() const { return m_report->isGeneratingReport(); }
    bool reportGenerated() const { return m_report->reportGenerated(); }
    const std::optional<std::string> &reportMarkdown() const { return m_report->reportMarkdown(); }
    bool showWizard() const { return m_wizard->showWizard(); }
    ApiProvider &provider() { return *m_provider; }
    ReportInputs reportInputs() const;

    // The wizard's SSH inputs (text controllers).
    void setSshInputs(QString user, QString password, QString port, QString keyFile) {
        m_wizard->connection()->setSshInputs(std::move(user), std::move(password), std::move(port), std::move(keyFile));
    }

    // Puts an action into a state directly, as restoring a workflow or a test needs.
    void setActionState(FlowAction action, ActionState newState) { m_workflow->setState(action, newState); }

    // The pause before validation and report work starts (500 ms).
    void setActionDelay(std::chrono::milliseconds delay) { m_actionDelay = delay; }

private:
    // After a report: the post-report states, and the node list forgotten for the next cycle.
    void unlockPostReportStates();

    QCoro::Task<void> runValidation();

    QCoro::Task<void> uploadIpList();
    QCoro::Task<SetupStepSummary> takeSetupStep(FlowAction action);
    QCoro::Task<void> generateReport();
    // The setup step succeeded: completed, and the next step unlocked.
    void completeSetupStep(FlowAction action);
    void failAction(FlowAction action) { m_workflow->setState(action, ActionState::Failed); }
    void finishRun(const RunEnd &end);
    void openSupportMail();
    void showReportPreview();

    WorkflowController *workflowPtr() const { return m_workflow; }
    NodeListController *nodeListPtr() const { return m_nodeList; }
    AgentsController *agentsPtr() const { return m_agents; }
    RunController *runPtr() const { return m_run; }
    ReportController *reportPtr() const { return m_report; }
    WizardController *wizardPtr() const { return m_wizard; }
    SchedulerController *schedulerPtr() const { return m_scheduler; }
    // After Stop: the scheduler's job of the agents cancelled; Start waits until it is.
    QCoro::Task<void> releaseAgentJob();

    std::unique_ptr<ApiProvider> m_provider;
    SetupFlow m_flow;
    WorkflowController *m_workflow;
    NodeListController *m_nodeList;
    AgentsController *m_agents;
    RunController *m_run;
    ReportController *m_report;
    WizardController *m_wizard;
    SchedulerController *m_scheduler;
    bool m_releasingAgents = false;
    PageHost *m_host = nullptr;
    std::chrono::milliseconds m_actionDelay{500};
};

}  // namespace velto
