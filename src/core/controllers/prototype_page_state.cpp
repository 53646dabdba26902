/*
 * Implements a page's action dispatcher over the sub-controllers built in the constructor, and
 * takes actions from the view as plain integers that are range-checked before the cast to
 * FlowAction. A tap becomes a detached task, passes the workflow rules, and goes to the node list
 * upload, a setup step run through the setup flow, the validation run, the report or the support
 * mail. Awaiting methods hold a QPointer to the page and return without writing state once
 * alive(self) fails after an await. shutDown stops each sub-controller before it disposes the
 * provider.
 */
#include "controllers/prototype_page_state.h"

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
    // The await inside the try turns an exception from the task into a log line. Nothing is
    // rethrown, so the wrapper's own task always completes normally.
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        qCWarning(lcSwallowed).noquote() << what << "failed:" << e.what();
    } catch (...) {
        qCWarning(lcSwallowed).noquote() << what << "failed";
    }
}

}  // namespace

// A null provider becomes a default ApiProvider before m_flow and the controllers read
// m_provider->api(), which relies on m_provider being declared first. The report, wizard and
// scheduler get callbacks into this page for their inputs.
PrototypePageState::PrototypePageState(std::unique_ptr<ApiProvider> provider, QObject *parent)
    : Controller(parent), m_provider(provider ? std::move(provider) : std::make_unique<ApiProvider>()),
      m_flow(m_provider->api()), m_workflow(new WorkflowController(this)), m_nodeList(new NodeListController(this)),
      m_agents(new AgentsController(this)), m_run(new RunController(m_provider->api(), this)),
      m_report(new ReportController(m_provider->api(), [this] { return reportInputs(); }, this)),
      m_wizard(new WizardController(*m_nodeList, [this](FlowAction step) { return runSetupStep(step); }, this)),
      m_scheduler(new SchedulerController(m_provider->api(), [this] { return runVerdicts(); }, this)) {
    // The session id is read through this callback at use time, so an id set later by the node
    // list check reaches the report.
    m_report->setSessionIdSource([this] { return sessionId(); });
    // A report written before the scheduler was changed does not list the changes: the next
    // request writes a new one.
    connect(m_scheduler, &SchedulerController::changesMade, m_report, [this] { m_report->markStale(); });
    // Every new node list is forwarded to the run's cluster addresses.
    connect(m_nodeList, &NodeListController::nodeListChanged, m_run,
            [this] { m_run->setClusterIps(m_nodeList->clusterIps()); });
}

// Goes through shutDown, whose isActive guard makes this a no-op after an explicit shutDown.
PrototypePageState::~PrototypePageState() { shutDown(); }

void PrototypePageState::shutDown() {
    // The guard lets the destructor repeat the call without stopping anything twice.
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
    // The provider goes last, after every controller built over its api() has been shut down.
    m_provider->dispose();
}

// ---- workflow rules ------------------------------------------------------------------------

bool PrototypePageState::isActionEnabled(FlowAction action) const {
    // Asks the workflow directly. The answer also depends on whether a report already exists.
    return m_workflow->isActionEnabled(action, m_report->reportGenerated());
}

bool PrototypePageState::isActionEnabled(int action) const {
    // Valid values lie in [0, kFlowActionCount): -1 or kFlowActionCount itself returns false
    // before any cast.
    if (action < 0 || action >= kFlowActionCount) return false;
    return isActionEnabled(static_cast<FlowAction>(action));
}

void PrototypePageState::unlockPostReportStates() {
    m_workflow->unlockPostReportStates();
    // Besides the workflow's post-report unlocking, the node list is cleared so the next cycle
    // starts with a new upload.
    m_nodeList->clear();
}

void PrototypePageState::completeSetupStep(FlowAction action) {
    m_workflow->setState(action, ActionState::completed);
    // unlockNext opens whatever the workflow defines as following the action that has just
    // completed.
    m_workflow->unlockNext(action);
}

// ---- dispatcher ----------------------------------------------------------------------------

QCoro::Task<void> PrototypePageState::performAction(FlowAction action) {
    // Activity and the rules are checked again here, so a late tap on a disabled action does
    // nothing.
    if (!isActive() || !isActionEnabled(action)) co_return;
    switch (action) {
    case FlowAction::contactSupport:
        // contactSupport finishes synchronously. It opens the mail link and hides the prompt, and
        // changes no workflow state.
        openSupportMail();
        m_run->hideSupportPrompt();
        co_return;
    case FlowAction::uploadIpList:
        co_await uploadIpList();
        co_return;
    case FlowAction::deployAgents:
    case FlowAction::startAgents: {
        // Deploy and start use runSetupStep with no settle pause. The summary is dropped because a
        // failed step has already been marked failed.
        auto step = runSetupStep(action);
        co_await std::move(step);
        co_return;
    }
    case FlowAction::runValidation: {
        QPointer<PrototypePageState> self(this);
        // The action is set inProgress before the pause, and runValidation's stillActive test
        // reads this same state later.
        m_workflow->setState(action, ActionState::inProgress);
        co_await QCoro::sleepFor(m_actionDelay);
        if (!alive(self)) co_return;
        co_await runValidation();
        co_return;
    }
    case FlowAction::generateReport:
        co_await generateReport();
        co_return;
    }
}

QCoro::Task<void> PrototypePageState::uploadIpList() {
    QPointer<PrototypePageState> self(this);
    // Without a host there is no prompt, so the action's state stays untouched.
    if (!m_host) co_return;
    std::optional<IpUploadDraft> draft;
    try {
        draft = co_await m_host->promptIpListUpload();
    } catch (const std::exception &e) {
        // A prompt that throws is logged, and the action keeps its current state rather than
        // becoming failed.
        qCWarning(lcSwallowed).noquote() << "Node list prompt failed:" << e.what();
        co_return;
    }
    // A cancelled prompt, meaning no draft, leaves the state unchanged too.
    if (!alive(self) || !draft) co_return;
    m_nodeList->take(*draft);
    // If the agents have already been started, taking a new list flags that they need redeploying.
    if (state(FlowAction::startAgents) == ActionState::completed) m_agents->setNeedsRedeploy(true);

    if (!m_nodeList->clusterIps().empty()) {
        // A list with addresses goes through the setup flow, which completes the step
        // m_actionDelay after success.
        auto step = runSetupStep(FlowAction::uploadIpList, m_actionDelay);
        co_await std::move(step);
        co_return;
    }
    // A list without any address: nothing to test over SSH; the first health step's checks are
    // asked for instead.
    m_workflow->setState(FlowAction::uploadIpList, ActionState::inProgress);
    bool answered = false;
    try {
        // The answer is not used. Only whether the query returns without throwing decides between
        // failed and completed.
        auto query = m_provider->api().getStepConfig(sessionId(), "health.1");
        co_await std::move(query);
        answered = true;
    } catch (const std::exception &e) {
        qWarning().noquote() << "Step configuration query failed:" << e.what();
    }
    if (!alive(self)) co_return;
    if (!answered) {
        failAction(FlowAction::uploadIpList);
        co_return;
    }
    // This is the same settle pause the address path gets before completing.
    co_await QCoro::sleepFor(m_actionDelay);
    if (!alive(self)) co_return;
    completeSetupStep(FlowAction::uploadIpList);
}

QCoro::Task<SetupStepSummary> PrototypePageState::takeSetupStep(FlowAction action) {
    switch (action) {
    case FlowAction::uploadIpList: {
        // The wizard's current SSH and Slurm settings go to the flow before each check, so edits
        // since the last check apply.
        m_flow.setSsh(m_wizard->sshSettings());
        m_flow.setSlurm(m_wizard->slurmOptions());
        QPointer<PrototypePageState> self(this);
        // The session id is the page's as soon as the service named it, before the test.
        auto check = m_flow.checkNodeList(m_nodeList->clusterIps(), [this, self](const NodeListCheck &c) {
            if (!alive(self)) return false;
            if (c.sessionId && !c.sessionId->empty()) m_workflow->setSessionId(*c.sessionId);
            return true;
        });
        co_return summarize(co_await std::move(check));
    }
    case FlowAction::deployAgents: {
        // No progress callback is passed, so only the final summary comes back from the deploy.
        auto deploy = m_flow.deploy();
        co_return summarize(co_await std::move(deploy));
    }
    default: {
        QPointer<PrototypePageState> self(this);
        // Every action other than the two above is run as the agent start. Each outcome callback
        // reports whether the page still lives.
        auto start = m_flow.start([self](const AgentStartOutcome &) { return alive(self); });
        const AgentLaunch launch = co_await std::move(start);
        // A discovery error is only logged. Success is whatever summarize reports for the launch.
        if (launch.discoveryError) qWarning().noquote() << "Worker discovery failed:" << launch.discoveryError->c_str();
        co_return summarize(launch);
    }
    }
}

QCoro::Task<std::optional<SetupStepSummary>> PrototypePageState::runSetupStep(FlowAction action,
                                                                              std::chrono::milliseconds settle) {
    QPointer<PrototypePageState> self(this);
    m_workflow->setState(action, ActionState::inProgress);
    SetupStepSummary summary;
    try {
        auto step = takeSetupStep(action);
        summary = co_await std::move(step);
    } catch (const std::exception &e) {
        // An exception becomes an error summary for its step: uploadIpList maps to nodeList,
        // deployAgents to deploy, and anything else to start. The caller therefore receives a
        // summary, not an exception.
        const SetupStep step = action == FlowAction::uploadIpList  ? SetupStep::nodeList
                               : action == FlowAction::deployAgents ? SetupStep::deploy
                                                                    : SetupStep::start;
        const char *what = step == SetupStep::nodeList ? "Node list check failed:"
                           : step == SetupStep::deploy ? "[deployAgents]"
                                                       : "Agent start failed:";
        qWarning().noquote() << what << e.what();
        summary = summarizeError(step, e.what());
    }
    // nullopt tells callers that the page went away during the step and that no state was written.
    if (!alive(self)) co_return std::nullopt;
    if (!summary.succeeded) {
        // The failed summary is still returned, so callers can show which nodes failed.
        failAction(action);
        co_return summary;
    }
    // The default settle of zero completes at once. uploadIpList passes m_actionDelay.
    if (settle.count() > 0) {
        co_await QCoro::sleepFor(settle);
        if (!alive(self)) co_return std::nullopt;
    }
    completeSetupStep(action);
    co_return summary;
}

QCoro::Task<void> PrototypePageState::generateReport() {
    // A report that already exists is just shown again.
    if (m_report->reportGenerated()) {
        showReportPreview();
        co_return;
    }
    QPointer<PrototypePageState> self(this);
    m_workflow->setState(FlowAction::generateReport, ActionState::inProgress);
    co_await QCoro::sleepFor(m_actionDelay);
    if (!alive(self)) co_return;
    // generated stays false when generate throws, so an exception and a false answer both mark the
    // action failed.
    bool generated = false;
    try {
        auto generate = m_report->generate(sessionId());
        generated = co_await std::move(generate);
    } catch (const std::exception &e) {
        qWarning().noquote() << "Local report failed:" << e.what();
    }
    if (!alive(self)) co_return;
    if (!generated) {
        failAction(FlowAction::generateReport);
        co_return;
    }
    m_workflow->setState(FlowAction::generateReport, ActionState::completed);
    // On success the status becomes COMPLETED and the post-report states open, which clears the
    // node list, before the preview is shown.
    m_run->setStatus("COMPLETED");
    unlockPostReportStates();
    showReportPreview();
}

QCoro::Task<void> PrototypePageState::performRedeploy() {
    if (!isActive()) co_return;
    QPointer<PrototypePageState> self(this);
    // Both steps are reset to available and the previous failure is cleared before the loop runs
    // them again.
    m_workflow->setState(FlowAction::deployAgents, ActionState::available);
    m_workflow->setState(FlowAction::startAgents, ActionState::available);
    m_agents->clearRedeployFailure();
    // deployAgents runs before startAgents. The loop stops at the first disabled step, vanished
    // page or failed step, and only a full pass clears needsRedeploy.
    for (const FlowAction step : {FlowAction::deployAgents, FlowAction::startAgents}) {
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

void PrototypePageState::openSupportMail() {
    // The link carries the session id, status, round and the number of issues. StrictMode makes
    // QUrl reject malformed encoding, and without a host nothing opens.
    const std::string link = buildSupportMailLink(settings::supportEmail().toStdString(), sessionId(), status(),
                                                  round(), issues().size());
    if (m_host) m_host->openUrl(QUrl::fromEncoded(QByteArray::fromStdString(link), QUrl::StrictMode));
}

void PrototypePageState::showReportPreview() {
    if (m_host) m_host->showReportPreview();
}

ReportInputs PrototypePageState::reportInputs() const {
    // Starts from the run model and then takes the run controller's address map. Scheduler changes
    // are attached only when there are any.
    ReportInputs inputs = reportInputsOf(m_run->model(), sessionId());
    // The controller's map also covers a run that announced no addresses (its node list then).
    inputs.nodeAddresses = m_run->nodeAddresses();
    if (!m_scheduler->changes().empty()) inputs.scheduler = m_scheduler->changes();
    return inputs;
}

SchedulerVerdicts PrototypePageState::runVerdicts() const {
    const ReportInputs inputs = reportInputs();
    std::set<std::string> addresses;
    for (const auto &[id, address] : inputs.nodeAddresses) addresses.insert(address);
    return schedulerVerdicts(m_run->model().testResults(), [&](const std::string &node) {
        const std::string address = inputs.addressOf(node);
        return addresses.count(address) ? address : std::string();
    });
}

// ---- validation run ------------------------------------------------------------------------

QCoro::Task<void> PrototypePageState::runValidation() {
    QPointer<PrototypePageState> self(this);
    // stillActive is handed to the run flow and reads runValidation's state on each call, so a
    // move away from inProgress is visible to the flow.
    std::function<bool()> stillActive = [this] { return state(FlowAction::runValidation) == ActionState::inProgress; };
    const std::optional<RunEnd> end = co_await m_run->runValidationFlow(sessionId(), std::move(stillActive));
    // With no end, or a page gone in the meantime, the workflow states are left as they are.
    if (!end || !alive(self)) co_return;
    finishRun(*end);
}

void PrototypePageState::finishRun(const RunEnd &end) {
    // On a pass, validation is completed, the report is offered and support is locked. Otherwise
    // validation fails and support is offered. In both cases the suggestion poll starts only when
    // the end asks for it.
    if (end.outcome == RunOutcome::passed) {
        // A report stored earlier is of an earlier round: this round gets its own.
        m_report->markStale();
        m_workflow->setState(FlowAction::runValidation, ActionState::completed);
        m_workflow->setState(FlowAction::generateReport, ActionState::available);
        m_workflow->setState(FlowAction::contactSupport, ActionState::locked);
    } else {
        m_workflow->setState(FlowAction::runValidation, ActionState::failed);
        m_workflow->setState(FlowAction::contactSupport, ActionState::available);
    }
    if (end.startSuggestions) m_run->startSuggestionPoll();
}

void PrototypePageState::stopValidation() {
    // Stop acts only on a run that is in progress.
    if (state(FlowAction::runValidation) != ActionState::inProgress) return;
    m_run->stop();
    // With no scheduler job holding the agents, validation is offered again at once. Otherwise it
    // stays locked until releaseAgentJob ends.
    if (!m_provider->api().holdsAgentJob()) {
        m_workflow->setState(FlowAction::runValidation, ActionState::available);
        return;
    }
    // The agents of the scheduler's job end with it; Start is offered again once it is released
    // (the next run starts them in a new job).
    m_workflow->setState(FlowAction::runValidation, ActionState::locked);
    // The release runs in the background with failures logged by detached. The empty callback only
    // lets QCoro::connect run the task with the page as context.
    QCoro::connect(detached(releaseAgentJob(), "Releasing the scheduler's job"), this, [] {});
}

QCoro::Task<void> PrototypePageState::releaseAgentJob() {
    QPointer<PrototypePageState> self(this);
    // releasingAgents stays true for the whole release, and views follow it through the notify
    // signal.
    m_releasingAgents = true;
    emit releasingAgentsChanged();
    std::string error;
    try {
        auto release = m_provider->api().releaseAgents();
        // releaseAgents answers an error text that is empty on success. A thrown exception lands
        // in the same string.
        error = co_await std::move(release);
    } catch (const std::exception &e) {
        error = e.what();
    }
    if (!alive(self)) co_return;
    if (!error.empty()) qWarning().noquote() << "Releasing the scheduler's job failed:" << QString::fromStdString(error);
    // The flag clears whether or not the release worked. Validation is unlocked only if it is
    // still locked, so a state set meanwhile by something else is kept.
    m_releasingAgents = false;
    emit releasingAgentsChanged();
    if (state(FlowAction::runValidation) == ActionState::locked)
        m_workflow->setState(FlowAction::runValidation, ActionState::available);
}

// ---- view entry points ---------------------------------------------------------------------

void PrototypePageState::tapAction(int action) {
    // Integers outside [0, kFlowActionCount) from the view are dropped before any task is created.
    if (action < 0 || action >= kFlowActionCount) return;
    const auto flowAction = static_cast<FlowAction>(action);
    // The action's name labels the log line if the task fails.
    QCoro::connect(detached(performAction(flowAction), toString(flowAction)), this, [] {});
}

void PrototypePageState::redeployAgents() {
    // Anything the redeploy throws is logged under "Re-deploy"; failed steps show through the
    // agents controller.
    QCoro::connect(detached(performRedeploy(), "Re-deploy"), this, [] {});
}

}  // namespace velto
