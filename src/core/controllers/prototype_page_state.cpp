#include "controllers/prototype_page_state.h"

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
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        qCWarning(lcSwallowed).noquote() << what << "failed:" << e.what();
    } catch (...) {
        qCWarning(lcSwallowed).noquote() << what << "failed";
    }
}

}  // namespace

PrototypePageState::PrototypePageState(std::unique_ptr<ApiProvider> provider, QObject *parent)
    : Controller(parent), m_provider(provider ? std::move(provider) : std::make_unique<ApiProvider>()),
      m_workflow(new WorkflowController(this)), m_nodeList(new NodeListController(*m_provider, this)),
      m_agents(new AgentsController(*m_provider, this)), m_run(new RunController(*m_provider, this)),
      m_report(new ReportController(*m_provider, [this] { return reportInputs(); }, this)),
      m_wizard(new WizardController(*m_workflow, *m_nodeList, *m_agents, this)) {
    m_wizard->setApplySshConfig([this] { _applySshConfig(); });
    m_report->setSessionIdSource([this] { return sessionId(); });
    connect(m_nodeList, &NodeListController::sessionIdReceived, m_workflow,
            [this](const QString &id) { m_workflow->setSessionId(id.toStdString()); });
    connect(m_nodeList, &NodeListController::nodeListChanged, m_run,
            [this] { m_run->setClusterIps(m_nodeList->clusterIps()); });
}

PrototypePageState::~PrototypePageState() { dispose(); }

void PrototypePageState::dispose() {
    if (!isMounted()) return;
    Controller::dispose();
    // The run's timer and pause gate first, then the text inputs, then the other controllers,
    // then the provider, which stops the diagnostic poll, the tunnels and both network clients.
    // The animations belong to the views and go with them.
    m_run->dispose();
    m_wizard->dispose();
    m_nodeList->dispose();
    m_agents->dispose();
    m_report->dispose();
    m_provider->dispose();
}

// ---- workflow rules ------------------------------------------------------------------------

bool PrototypePageState::_isActionEnabled(FlowAction action) const {
    return m_workflow->isActionEnabled(action, m_report->reportGenerated());
}

bool PrototypePageState::isActionEnabled(int action) const {
    if (action < 0 || action >= kFlowActionCount) return false;
    return _isActionEnabled(static_cast<FlowAction>(action));
}

void PrototypePageState::_unlockPostReportStates() {
    m_workflow->unlockPostReportStates();
    m_nodeList->clear();
}

void PrototypePageState::completeSetupStep(FlowAction action) {
    m_workflow->setState(action, ActionState::completed);
    _unlockNext(action);
}

// ---- dispatcher ----------------------------------------------------------------------------

QCoro::Task<PrototypePageState::StepOutcome> PrototypePageState::attempt(QCoro::Task<bool> step, const char *what) {
    QPointer<PrototypePageState> self(this);
    bool succeeded = false;
    try {
        succeeded = co_await std::move(step);
    } catch (const std::exception &e) {
        qWarning().noquote() << what << e.what();
    }
    if (!alive(self)) co_return StepOutcome::abandoned;
    co_return succeeded ? StepOutcome::succeeded : StepOutcome::failed;
}

QCoro::Task<void> PrototypePageState::_handleActionTap(FlowAction action) {
    if (!isMounted() || !_isActionEnabled(action)) co_return;
    switch (action) {
    case FlowAction::contactSupport:
        openSupportMail();
        m_run->hideSupportPrompt();
        co_return;
    case FlowAction::uploadIpList:
        co_await uploadIpList();
        co_return;
    case FlowAction::deployAgents:
    case FlowAction::startAgents:
        co_await runSetupStep(action);
        co_return;
    case FlowAction::runValidation: {
        QPointer<PrototypePageState> self(this);
        m_workflow->setState(action, ActionState::inProgress);
        co_await QCoro::sleepFor(m_actionDelay);
        if (!alive(self)) co_return;
        co_await _runValidationFlow();
        co_return;
    }
    case FlowAction::generateReport:
        co_await generateReport();
        co_return;
    }
}

QCoro::Task<void> PrototypePageState::uploadIpList() {
    QPointer<PrototypePageState> self(this);
    if (!m_host) co_return;
    std::optional<IpUploadDraft> draft;
    try {
        draft = co_await m_host->promptIpListUpload();
    } catch (const std::exception &e) {
        qCWarning(lcSwallowed).noquote() << "Node list prompt failed:" << e.what();
        co_return;
    }
    if (!alive(self) || !draft) co_return;
    m_nodeList->take(*draft);
    if (state(FlowAction::startAgents) == ActionState::completed) m_agents->setNeedsRedeploy(true);

    m_workflow->setState(FlowAction::uploadIpList, ActionState::inProgress);
    StepOutcome outcome = StepOutcome::failed;
    if (!m_nodeList->clusterIps().empty()) {
        _applySshConfig();
        outcome = co_await attempt(m_nodeList->submitAndTest(), "Node list check failed:");
    } else {
        // A list without any address: nothing to test over SSH.
        outcome = co_await attempt(m_nodeList->queryFirstStepConfig(sessionId()), "Step configuration query failed:");
    }
    if (outcome == StepOutcome::abandoned) co_return;
    if (outcome == StepOutcome::failed) {
        failAction(FlowAction::uploadIpList);
        co_return;
    }
    co_await QCoro::sleepFor(m_actionDelay);
    if (!alive(self)) co_return;
    completeSetupStep(FlowAction::uploadIpList);
}

QCoro::Task<void> PrototypePageState::runSetupStep(FlowAction action) {
    m_workflow->setState(action, ActionState::inProgress);
    StepOutcome outcome = StepOutcome::failed;
    if (action == FlowAction::deployAgents)
        outcome = co_await attempt(m_agents->deploy(), "[deployAgents]");
    else
        outcome = co_await attempt(m_agents->start(), "Agent start failed:");
    if (outcome == StepOutcome::abandoned) co_return;
    if (outcome == StepOutcome::failed) {
        failAction(action);
        co_return;
    }
    completeSetupStep(action);
}

QCoro::Task<void> PrototypePageState::generateReport() {
    if (m_report->reportGenerated()) {
        showReportPreview();
        co_return;
    }
    QPointer<PrototypePageState> self(this);
    m_workflow->setState(FlowAction::generateReport, ActionState::inProgress);
    co_await QCoro::sleepFor(m_actionDelay);
    if (!alive(self)) co_return;
    const StepOutcome outcome = co_await attempt(m_report->generate(sessionId()), "Local report failed:");
    if (outcome == StepOutcome::abandoned) co_return;
    if (outcome == StepOutcome::failed) {
        failAction(FlowAction::generateReport);
        co_return;
    }
    m_workflow->setState(FlowAction::generateReport, ActionState::completed);
    m_run->setStatus("COMPLETED");
    _unlockPostReportStates();
    showReportPreview();
}

void PrototypePageState::_applySshConfig() {
    const SshSettings s = m_wizard->sshSettings();
    m_provider->setSshUser(s.user);
    m_provider->setSshPassword(s.password);
    m_provider->setSshPort(s.port);
    m_provider->setSshKeyFilePath(s.keyFilePath);
}

QCoro::Task<void> PrototypePageState::_redeployAgents() {
    if (!isMounted()) co_return;
    QPointer<PrototypePageState> self(this);
    m_workflow->setState(FlowAction::deployAgents, ActionState::available);
    m_workflow->setState(FlowAction::startAgents, ActionState::available);
    co_await _handleActionTap(FlowAction::deployAgents);
    if (!alive(self)) co_return;
    if (state(FlowAction::deployAgents) == ActionState::completed) {
        co_await _handleActionTap(FlowAction::startAgents);
        if (!alive(self)) co_return;
    }
    if (state(FlowAction::startAgents) == ActionState::completed) m_agents->setNeedsRedeploy(false);
}

void PrototypePageState::openSupportMail() {
    const std::string link = buildSupportMailLink(settings::supportEmail().toStdString(), sessionId(), status(),
                                                  round(), issues().size());
    if (m_host) m_host->openUrl(QUrl::fromEncoded(QByteArray::fromStdString(link), QUrl::StrictMode));
}

void PrototypePageState::showReportPreview() {
    if (m_host) m_host->showReportPreview();
}

ReportInputs PrototypePageState::reportInputs() const {
    const RunViewModel &run = m_run->model();
    ReportInputs inputs;
    inputs.sessionId = sessionId();
    inputs.throughput = run.throughput();
    inputs.tflops = run.tflops();
    inputs.networkBandwidth = run.networkBandwidth();
    inputs.issues = run.issues();
    inputs.testResults = run.testResults();
    inputs.isolation = run.isolationLines();
    inputs.nodeAddresses = m_run->nodeAddresses();
    return inputs;
}

// ---- validation run ------------------------------------------------------------------------

QCoro::Task<void> PrototypePageState::_runValidationFlow() {
    QPointer<PrototypePageState> self(this);
    std::function<bool()> stillActive = [this] { return state(FlowAction::runValidation) == ActionState::inProgress; };
    const std::optional<RunEnd> end = co_await m_run->runValidationFlow(sessionId(), std::move(stillActive));
    if (!end || !alive(self)) co_return;
    finishRun(*end);
}

void PrototypePageState::finishRun(const RunEnd &end) {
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
    if (state(FlowAction::runValidation) != ActionState::inProgress) return;
    m_workflow->setState(FlowAction::runValidation, ActionState::available);
    m_run->stop();
}

// ---- view entry points ---------------------------------------------------------------------

void PrototypePageState::tapAction(int action) {
    if (action < 0 || action >= kFlowActionCount) return;
    const auto flowAction = static_cast<FlowAction>(action);
    QCoro::connect(detached(_handleActionTap(flowAction), toString(flowAction)), this, [] {});
}

void PrototypePageState::redeployAgents() {
    QCoro::connect(detached(_redeployAgents(), "Re-deploy"), this, [] {});
}

}  // namespace velto
