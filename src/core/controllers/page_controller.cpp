/*
 * Implements the page's action dispatcher over the sub-controllers built in the constructor. A tap
 * becomes a detached task, is checked against the workflow rules, and is routed to the node list
 * upload, a setup step run through the setup flow, the validation run, the report or the support
 * mail. Every awaiting method holds a QPointer to the page and returns without writing state once
 * alive(self) fails after an await. Results move actions between InProgress, Completed, Failed,
 * Available and Locked. shutDown stops the sub-controllers before it disposes the provider.
 */
#include "controllers/page_controller.h"

#include <set>

#include <QCoroTimer>
#include <QDebug>
#include <QUrl>

#include "controllers/support_mail.h"
#include "model/log.h"
#include "model/settings.h"

namespace velto {

namespace {

// Runs a page operation that nobody awaits; its errors are logged instead of vanishing with
// the task.
QCoro::Task<void> detached(QCoro::Task<void> task, const char *what) {
    // Awaiting inside the try turns an exception from the task into a log line. The catch-all
    // means the wrapper never rethrows, so its own task always completes normally.
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        qCWarning(lcSwallowed).noquote() << what << "failed:" << e.what();
    } catch (...) {
        qCWarning(lcSwallowed).noquote() << what << "failed";
    }
}

}  // namespace

// A null provider is replaced by a default ApiProvider before m_flow and the controllers read
// m_provider->api(). This relies on m_provider being declared before them. The report, wizard and
// scheduler receive callbacks into this page for their inputs.
PageController::PageController(std::unique_ptr<ApiProvider> provider, QObject *parent)
    : Controller(parent), m_provider(provider ? std::move(provider) : std::make_unique<ApiProvider>()),
      m_flow(m_provider->api()), m_workflow(new WorkflowController(this)), m_nodeList(new NodeListController(this)),
      m_agents(new AgentsController(this)), m_run(new RunController(m_provider->api(), this)),
      m_report(new ReportController(m_provider->api(), [this] { return reportInputs(); }, this)),
      m_wizard(new WizardController(*m_nodeList, [this](FlowAction step) { return runSetupStep(step); }, this)),
      m_scheduler(new SchedulerController(m_provider->api(), [this] { return runVerdicts(); }, this)) {
    // The report reads the session id through this callback when it needs it, so an id set later
    // by the node list check is seen.
    m_report->setSessionIdSource([this] { return sessionId(); });
    // A report written before the scheduler was changed does not list the changes: the next
    // request writes a new one.
    connect(m_scheduler, &SchedulerController::changesMade, m_report, [this] { m_report->markStale(); });
    // Each new node list reaches the run's cluster addresses without a separate call from the
    // dispatcher.
    connect(m_nodeList, &NodeListController::nodeListChanged, m_run,
            [this] { m_run->setClusterIps(m_nodeList->clusterIps()); });
}

// Goes through shutDown, whose isActive guard turns this into a no-op after an explicit shutDown.
PageController::~PageController() { shutDown(); }

void PageController::shutDown() {
    // The guard lets the destructor call this again without stopping anything twice.
    if (!isActive()) return;
    Controller::shutDown();
    // The run's timer and pause gate first, then the text inputs, then the other controllers,
    // then the provider, which stops the diagnostic poll, the tunnels and both network clients.
    // The animations belong to the views and go with them.
    m_run->shutDown();
    m_wizard->shutDown();
    m_nodeList->shutDown();
    m_agents->shutDown();
    m_report->shutDown();
    m_scheduler->shutDown();
    // The provider is disposed last, after every controller built over its api() has been shut
    // down.
    m_provider->dispose();
}

// ---- workflow rules ------------------------------------------------------------------------

bool PageController::isActionEnabled(FlowAction action) const {
    // Actions that isFlowAction rejects are refused before the workflow is asked. The workflow's
    // answer also depends on whether a report exists.
    if (!isFlowAction(action)) return false;
    return m_workflow->isActionEnabled(action, m_report->reportGenerated());
}

void PageController::unlockPostReportStates() {
    // Besides the workflow's post-report unlocking, the node list is cleared so the next cycle
    // starts from a fresh upload.
    m_workflow->unlockPostReportStates();
    m_nodeList->clear();
}

void PageController::completeSetupStep(FlowAction action) {
    m_workflow->setState(action, ActionState::Completed);
    // unlockNext opens whatever the workflow defines as following the action that has just
    // completed.
    m_workflow->unlockNext(action);
}

// ---- dispatcher ----------------------------------------------------------------------------

QCoro::Task<void> PageController::performAction(FlowAction action) {
    // Activity and the workflow rules are checked again here, so a late tap on a disabled action
    // does nothing.
    if (!isActive() || !isActionEnabled(action)) co_return;
    switch (action) {
    case FlowAction::ContactSupport:
        // ContactSupport finishes synchronously. It opens the mail link and hides the prompt, and
        // changes no workflow state.
        openSupportMail();
        m_run->hideSupportPrompt();
        co_return;
    case FlowAction::UploadIpList:
        co_await uploadIpList();
        co_return;
    case FlowAction::DeployAgents:
    case FlowAction::StartAgents: {
        // Deploy and start use runSetupStep with no settle pause. The summary is dropped here
        // because a failed step has already been marked Failed.
        auto step = runSetupStep(action);
        co_await std::move(step);
        co_return;
    }
    case FlowAction::RunValidation: {
        QPointer<PageController> self(this);
        // The action is marked InProgress before the pause, and runValidation's stillActive test
        // later reads this same state to tell whether the run is still wanted.
        m_workflow->setState(action, ActionState::InProgress);
        co_await QCoro::sleepFor(m_actionDelay);
        if (!alive(self)) co_return;
        co_await runValidation();
        co_return;
    }
    case FlowAction::GenerateReport:
        co_await generateReport();
        co_return;
    }
}

QCoro::Task<void> PageController::uploadIpList() {
    QPointer<PageController> self(this);
    // Without a host there is nothing to prompt with, so the action's state stays untouched.
    if (!m_host) co_return;
    std::optional<IpUploadDraft> draft;
    try {
        draft = co_await m_host->promptIpListUpload();
    } catch (const std::exception &e) {
        // A prompt that throws is logged, and the action is left in its current state rather than
        // marked Failed.
        qCWarning(lcSwallowed).noquote() << "Node list prompt failed:" << e.what();
        co_return;
    }
    // A cancelled prompt, meaning no draft, also leaves the state unchanged.
    if (!alive(self) || !draft) co_return;
    m_nodeList->take(*draft);
    // Once the agents have been started, taking a new list flags that they need redeploying.
    if (state(FlowAction::StartAgents) == ActionState::Completed) m_agents->setNeedsRedeploy(true);

    if (!m_nodeList->clusterIps().empty()) {
        // A list with addresses is checked through the setup flow, which completes the step only
        // after m_actionDelay following success.
        auto step = runSetupStep(FlowAction::UploadIpList, m_actionDelay);
        co_await std::move(step);
        co_return;
    }
    // A list without any address: nothing to test over SSH; the first health step's checks are
    // asked for instead.
    m_workflow->setState(FlowAction::UploadIpList, ActionState::InProgress);
    bool answered = false;
    try {
        // The answer itself is not used. Only whether the query returns without throwing decides
        // between Failed and Completed.
        auto query = m_provider->api().getStepConfig(sessionId(), "health.1");
        co_await std::move(query);
        answered = true;
    } catch (const std::exception &e) {
        qWarning().noquote() << "Step configuration query failed:" << e.what();
    }
    if (!alive(self)) co_return;
    if (!answered) {
        failAction(FlowAction::UploadIpList);
        co_return;
    }
    // This is the same settle pause the address path gets before the step completes.
    co_await QCoro::sleepFor(m_actionDelay);
    if (!alive(self)) co_return;
    completeSetupStep(FlowAction::UploadIpList);
}

QCoro::Task<SetupStepSummary> PageController::takeSetupStep(FlowAction action) {
    switch (action) {
    case FlowAction::UploadIpList: {
        // The wizard connection's current SSH and Slurm settings are handed to the flow before
        // each check, so edits made since the last check apply.
        m_flow.setSsh(m_wizard->connection()->sshSettings());
        m_flow.setSlurm(m_wizard->connection()->slurmOptions());
        QPointer<PageController> self(this);
        // The session id is the page's as soon as the service named it, before the test.
        auto check = m_flow.checkNodeList(m_nodeList->clusterIps(), [this, self](const NodeListCheck &c) {
            if (!alive(self)) return false;
            if (c.sessionId && !c.sessionId->empty()) m_workflow->setSessionId(*c.sessionId);
            return true;
        });
        co_return summarize(co_await std::move(check));
    }
    case FlowAction::DeployAgents: {
        // Only a QPointer to the wizard is captured, so progress that arrives after the wizard is
        // destroyed is dropped.
        QPointer<WizardController> wizard(m_wizard);
        auto deploy = m_flow.deploy([wizard](const DeployProgress &progress) {
            if (wizard) wizard->setStepProgress(QString::fromStdString(progress.text()));
        });
        co_return summarize(co_await std::move(deploy));
    }
    default: {
        QPointer<PageController> self(this);
        // Every other action is treated as the agent start. Each outcome callback reports whether
        // the page still lives.
        auto start = m_flow.start([self](const AgentStartOutcome &) { return alive(self); });
        const AgentLaunch launch = co_await std::move(start);
        // A discovery error is only logged here. The step's success is whatever summarize reports
        // for the launch.
        if (launch.discoveryError) qWarning().noquote() << "Worker discovery failed:" << launch.discoveryError->c_str();
        co_return summarize(launch);
    }
    }
}

QCoro::Task<std::optional<SetupStepSummary>> PageController::runSetupStep(FlowAction action,
                                                                              std::chrono::milliseconds settle) {
    QPointer<PageController> self(this);
    m_workflow->setState(action, ActionState::InProgress);
    SetupStepSummary summary;
    try {
        auto step = takeSetupStep(action);
        summary = co_await std::move(step);
    } catch (const std::exception &e) {
        // An exception is turned into an error summary for its step: UploadIpList maps to
        // nodeList, DeployAgents to deploy, and anything else to start. Callers therefore get a
        // summary instead of an exception.
        const SetupStep step = action == FlowAction::UploadIpList  ? SetupStep::nodeList
                               : action == FlowAction::DeployAgents ? SetupStep::deploy
                                                                    : SetupStep::start;
        const char *what = step == SetupStep::nodeList ? "Node list check failed:"
                           : step == SetupStep::deploy ? "[deployAgents]"
                                                       : "Agent start failed:";
        qWarning().noquote() << what << e.what();
        summary = summarizeError(step, e.what());
    }
    // nullopt tells callers that the page went away during the step, and that no state was
    // written.
    if (!alive(self)) co_return std::nullopt;
    if (!summary.succeeded) {
        // A failed summary is still returned, so the wizard or the dashboard can show which nodes
        // failed.
        failAction(action);
        co_return summary;
    }
    // The default settle of zero completes at once. uploadIpList passes m_actionDelay here.
    if (settle.count() > 0) {
        co_await QCoro::sleepFor(settle);
        if (!alive(self)) co_return std::nullopt;
    }
    completeSetupStep(action);
    co_return summary;
}

QCoro::Task<void> PageController::generateReport() {
    // An existing report is shown again without being regenerated.
    if (m_report->reportGenerated()) {
        showReportPreview();
        co_return;
    }
    QPointer<PageController> self(this);
    m_workflow->setState(FlowAction::GenerateReport, ActionState::InProgress);
    co_await QCoro::sleepFor(m_actionDelay);
    if (!alive(self)) co_return;
    // generated stays false when generate throws, so both an exception and a false answer mark the
    // action Failed.
    bool generated = false;
    try {
        auto generate = m_report->generate(sessionId());
        generated = co_await std::move(generate);
    } catch (const std::exception &e) {
        qWarning().noquote() << "Local report failed:" << e.what();
    }
    if (!alive(self)) co_return;
    if (!generated) {
        failAction(FlowAction::GenerateReport);
        co_return;
    }
    m_workflow->setState(FlowAction::GenerateReport, ActionState::Completed);
    // After a report, the run status becomes COMPLETED and the post-report states open, which also
    // clears the node list, before the preview is shown.
    m_run->setStatus("COMPLETED");
    unlockPostReportStates();
    showReportPreview();
}

QCoro::Task<void> PageController::performRedeploy() {
    if (!isActive()) co_return;
    QPointer<PageController> self(this);
    // Both steps are reset to Available and the last failure is cleared before the loop runs them
    // again.
    m_workflow->setState(FlowAction::DeployAgents, ActionState::Available);
    m_workflow->setState(FlowAction::StartAgents, ActionState::Available);
    m_agents->clearRedeployFailure();
    // Deploy runs before start. The loop stops at the first disabled step, vanished page or failed
    // step, and only a full pass clears needsRedeploy.
    for (const FlowAction step : {FlowAction::DeployAgents, FlowAction::StartAgents}) {
        if (!isActionEnabled(step)) co_return;
        auto run = runSetupStep(step);
        const std::optional<SetupStepSummary> summary = co_await std::move(run);
        if (!summary || !alive(self)) co_return;
        if (!summary->succeeded) {
            // The dashboard shows which nodes failed and why, as the wizard does.
            m_agents->setRedeployFailure(*summary);
            co_return;
        }
    }
    m_agents->setNeedsRedeploy(false);
}

void PageController::openSupportMail() {
    // The link carries the session id, run status, round and the number of resolution issues.
    // StrictMode makes QUrl reject malformed encoding instead of correcting it, and without a host
    // nothing opens.
    const std::string link = buildSupportMailLink(settings::supportEmail().toStdString(), sessionId(), status(),
                                                  round(), issues().size());
    if (m_host) m_host->openUrl(QUrl::fromEncoded(QByteArray::fromStdString(link), QUrl::StrictMode));
}

void PageController::showReportPreview() {
    if (m_host) m_host->showReportPreview();
}

ReportInputs PageController::reportInputs() const {
    // Starts from the run model, then takes the run controller's address map. Scheduler changes
    // are attached only when there are any, and the field stays unset otherwise.
    ReportInputs inputs = reportInputsOf(m_run->model(), sessionId());
    // The controller's map also covers a run that announced no addresses (its node list then).
    inputs.nodeAddresses = m_run->nodeAddresses();
    if (!m_scheduler->changes().empty()) inputs.scheduler = m_scheduler->changes();
    return inputs;
}

SchedulerVerdicts PageController::runVerdicts() const {
    const ReportInputs inputs = reportInputs();
    std::set<std::string> addresses;
    for (const auto &[id, address] : inputs.nodeAddresses) addresses.insert(address);
    return schedulerVerdicts(m_run->model().testResults(), [&](const std::string &node) {
        const std::string address = inputs.addressOf(node);
        return addresses.count(address) ? address : std::string();
    });
}

// ---- validation run ------------------------------------------------------------------------

QCoro::Task<void> PageController::runValidation() {
    QPointer<PageController> self(this);
    // stillActive goes to the run flow and reads RunValidation's state each time it is called, so
    // any move away from InProgress is visible to the flow.
    std::function<bool()> stillActive = [this] { return state(FlowAction::RunValidation) == ActionState::InProgress; };
    const std::optional<RunEnd> end = co_await m_run->runValidationFlow(sessionId(), std::move(stillActive));
    // With no end, or a page gone meanwhile, the workflow states are left as they are.
    if (!end || !alive(self)) co_return;
    finishRun(*end);
}

void PageController::finishRun(const RunEnd &end) {
    // On a pass, Validation is completed, the report is offered and support is locked. Otherwise
    // Validation fails and support is offered. In both cases the suggestion poll starts only if
    // the end asks for it.
    if (end.outcome == RunOutcome::passed) {
        // A report stored earlier is of an earlier round: this round gets its own.
        m_report->markStale();
        m_workflow->setState(FlowAction::RunValidation, ActionState::Completed);
        m_workflow->setState(FlowAction::GenerateReport, ActionState::Available);
        m_workflow->setState(FlowAction::ContactSupport, ActionState::Locked);
    } else {
        m_workflow->setState(FlowAction::RunValidation, ActionState::Failed);
        m_workflow->setState(FlowAction::ContactSupport, ActionState::Available);
    }
    if (end.startSuggestions) m_run->startSuggestionPoll();
}

void PageController::stopValidation() {
    // Stop acts only on a run that is in progress.
    if (state(FlowAction::RunValidation) != ActionState::InProgress) return;
    m_run->stop();
    // Without a scheduler job holding the agents, Validation is offered again at once. With one,
    // it stays Locked until releaseAgentJob finishes.
    if (!m_provider->api().holdsAgentJob()) {
        m_workflow->setState(FlowAction::RunValidation, ActionState::Available);
        return;
    }
    // The agents of the scheduler's job end with it; Start is offered again once it is released
    // (the next run starts them in a new job).
    m_workflow->setState(FlowAction::RunValidation, ActionState::Locked);
    // The release runs in the background and detached logs any failure. The empty callback only
    // lets QCoro::connect run the task with the page as context.
    QCoro::connect(detached(releaseAgentJob(), "Releasing the scheduler's job"), this, [] {});
}

QCoro::Task<void> PageController::releaseAgentJob() {
    QPointer<PageController> self(this);
    // releasingAgents stays true for the whole release, and views follow it through the notify
    // signal.
    m_releasingAgents = true;
    emit releasingAgentsChanged();
    std::string error;
    try {
        auto release = m_provider->api().releaseAgents();
        // releaseAgents answers an error text that is empty on success. A thrown exception is
        // folded into the same string.
        error = co_await std::move(release);
    } catch (const std::exception &e) {
        error = e.what();
    }
    if (!alive(self)) co_return;
    if (!error.empty()) qWarning().noquote() << "Releasing the scheduler's job failed:" << QString::fromStdString(error);
    // The flag clears whether or not the release worked. Validation is unlocked only if nothing
    // moved it out of Locked in the meantime.
    m_releasingAgents = false;
    emit releasingAgentsChanged();
    if (state(FlowAction::RunValidation) == ActionState::Locked)
        m_workflow->setState(FlowAction::RunValidation, ActionState::Available);
}

// ---- view entry points ---------------------------------------------------------------------

void PageController::tapAction(FlowAction action) {
    if (!isFlowAction(action)) return;
    // The action's name labels the log line if the task fails.
    QCoro::connect(detached(performAction(action), toString(action)), this, [] {});
}

void PageController::redeployAgents() {
    // Anything the redeploy throws is logged under "Re-deploy"; failed steps show through the
    // agents controller instead.
    QCoro::connect(detached(performRedeploy(), "Re-deploy"), this, [] {});
}

}  // namespace velto
