#include "controllers/wizard_controller.h"

#include <map>

#include <cmath>

#include <QCoroTimer>
#include <QDebug>

#include "controllers/agents_controller.h"
#include "controllers/file_chooser.h"
#include "controllers/node_list.h"
#include "controllers/node_list_controller.h"
#include "controllers/workflow_controller.h"
#include "model/log.h"
#include "model/cluster_outcome.h"

namespace velto {

namespace {
// Node lists are plain text or CSV files.
QStringList nodeListExtensions() { return {QStringLiteral("txt"), QStringLiteral("csv")}; }
}  // namespace

namespace {

QString joined(const std::vector<std::string> &items) {
    QStringList list;
    for (const auto &item : items) list.push_back(QString::fromStdString(item));
    return list.join(QStringLiteral(", "));
}

QString hostOf(const std::string &hostname) {
    return hostname.empty() ? QStringLiteral("?") : QString::fromStdString(hostname);
}

// Result lines of a deploy or start ("host: verified" / "host: FAILED") and the first failure
// that came with an error text.
struct NodeLines {
    QStringList lines;
    std::optional<QString> firstFailure;
};

// The first image that failed to load on each node of a deployment's container phase, as
// "image: error"; a failure of the whole phase (the archive directory is gone) under "".
std::map<QString, QString> imageFailures(const std::optional<ContainerDeployment> &containers) {
    std::map<QString, QString> failures;
    if (!containers) return failures;
    if (containers->error && !containers->error->empty()) failures[QString()] = QString::fromStdString(*containers->error);
    for (const ImageOutcome &image : containers->images) {
        for (const ImageLoad &node : image.nodes) {
            if (node.loaded) continue;
            const QString host = hostOf(node.hostname);
            if (!failures.count(host))
                failures[host] = QString::fromStdString(image.name) + QStringLiteral(": ") + QString::fromStdString(node.error);
        }
    }
    return failures;
}

// Result lines of every node of a deploy or start; `images` are the deployment's image failures.
template <class Node>
NodeLines linesOf(const std::vector<Node> &nodes, const QString &okWord,
                  const std::map<QString, QString> &images = {}) {
    NodeLines out;
    // A node whose agent is in place but whose workload images did not load is not verified:
    // its line says FAILED and the image's reason reaches the error.
    for (const Node &node : nodes) {
        const QString host = hostOf(node.hostname);
        const auto image = images.find(host);
        const bool ok = node.succeeded();
        if (ok && image != images.end()) {
            out.lines.push_back(host + QStringLiteral(": FAILED"));
            if (!out.firstFailure) out.firstFailure = host + QStringLiteral(": ") + image->second;
            continue;
        }
        out.lines.push_back(host + QStringLiteral(": ") + (ok ? okWord : QStringLiteral("FAILED")));
        if (!ok && !node.error.empty() && !out.firstFailure)
            out.firstFailure = host + QStringLiteral(": ") + QString::fromStdString(node.error);
    }
    const auto whole = images.find(QString());
    if (!out.firstFailure && whole != images.end()) out.firstFailure = whole->second;
    return out;
}

}  // namespace

WizardController::WizardController(QObject *parent) : Controller(parent) {}

WizardController::WizardController(WorkflowController &workflow, NodeListController &nodeList,
                                   AgentsController &agents, QObject *parent)
    : Controller(parent), m_workflow(&workflow), m_nodeList(&nodeList), m_agents(&agents) {}

QString WizardController::draftFileName() const {
    return m_wizardDraft ? QString::fromStdString(m_wizardDraft->fileName) : QString();
}

int WizardController::draftCount() const {
    return m_wizardDraft && m_wizardDraft->count ? static_cast<int>(*m_wizardDraft->count) : 0;
}

void WizardController::setSshInputs(QString user, QString password, QString port, QString keyFile) {
    m_sshUser = std::move(user);
    m_sshPassword = std::move(password);
    m_sshPort = std::move(port);
    m_sshKeyFile = std::move(keyFile);
    emit sshInputsChanged();
}

SshSettings WizardController::sshSettings() const {
    return parseSshInputs(m_sshUser.toStdString(), m_sshPassword.toStdString(), m_sshPort.toStdString(),
                          m_sshKeyFile.toStdString());
}

void WizardController::dispose() {
    if (!isMounted()) return;
    Controller::dispose();
    m_sshUser.clear();
    m_sshPassword.clear();
    m_sshPort.clear();
    m_sshKeyFile.clear();
}

// ---- window height -------------------------------------------------------------------------

double WizardController::tableHeight() const {
    if (m_wizardStep != uploadStep) return 340;
    if (m_wizardDraft) return m_sshExpanded ? 640 : 452;
    return m_sshExpanded ? 568 : 380;
}

void WizardController::resizeWizardWindow() {
    double height = 0;
    if (m_wizardError) {
        // An error text has no fixed room: the window follows the card's content, as the view
        // measured it, within bounds.
        if (m_measuredCardHeight <= 0) return;
        height = std::clamp(m_measuredCardHeight, kMinMeasuredHeight, kMaxMeasuredHeight);
    } else {
        height = tableHeight();
    }
    if (std::abs(height - m_lastWizardHeight) < 2) return;
    m_lastWizardHeight = height;
    emit windowHeightChanged();
}

void WizardController::reportCardHeight(double height) {
    m_measuredCardHeight = height;
    if (m_wizardError && m_showWizard && !m_wizardTransitioning) resizeWizardWindow();
}

void WizardController::setError(std::optional<QString> error) {
    const bool had = m_wizardError.has_value();
    m_wizardError = std::move(error);
    changed();
    // Showing or dropping an error changes what the card needs.
    if (had || m_wizardError) resizeWizardWindow();
}

// ---- operator input ------------------------------------------------------------------------

void WizardController::toggleSsh() {
    m_sshExpanded = !m_sshExpanded;
    changed();
    resizeWizardWindow();
}

QCoro::Task<void> WizardController::chooseIdentityFileAsync() {
    if (!m_chooser || m_wizardBusy) co_return;
    QPointer<WizardController> self(this);
    std::optional<QString> path = co_await m_chooser->choosePath();
    if (!path || !alive(self)) co_return;
    m_sshKeyFile = *path;
    emit sshInputsChanged();
}

void WizardController::goToStep(int step) {
    if (m_wizardBusy || m_advancePending || step < 0 || step >= m_wizardStep || m_wizardTransitioning) return;
    m_wizardStep = step;
    m_wizardError.reset();
    m_lastWizardHeight = 0;
    changed();
    resizeWizardWindow();
}

QCoro::Task<void> WizardController::chooseFileAsync() {
    if (!m_chooser || m_wizardBusy) co_return;
    QPointer<WizardController> self(this);
    const QStringList extensions = nodeListExtensions();
    std::optional<ChosenFile> file = co_await m_chooser->chooseFile(extensions);
    if (!file || !alive(self)) co_return;
    const ParsedNodeList parsed = parseIpFile(file->content);
    if (!parsed.invalid.empty()) {
        m_wizardError = QStringLiteral("Invalid host format: ") + joined(parsed.invalid);
        if (parsed.valid.empty()) {
            changed();
            resizeWizardWindow();
            co_return;
        }
    } else {
        m_wizardError.reset();
    }
    m_wizardDraft = makeIpUploadDraft(file->name.toStdString(), parsed);
    changed();
    resizeWizardWindow();
}

// ---- sequences -----------------------------------------------------------------------------

QCoro::Task<void> WizardController::uploadAsync() {
    if (!ready() || m_wizardBusy || m_advancePending || !m_wizardDraft) co_return;
    QPointer<WizardController> self(this);
    if (m_wizardDraft->addresses.empty()) {
        // Nothing to submit: going on would deploy to no node or to an older list.
        setError(QStringLiteral("No IP address or hostname in \"%1\". Choose a file with at least one node.")
                     .arg(draftFileName()));
        co_return;
    }
    m_wizardBusy = true;
    setError(std::nullopt);
    m_nodeList->take(*m_wizardDraft);
    m_workflow->setState(FlowAction::uploadIpList, ActionState::inProgress);
    try {
        if (m_applySshConfig) m_applySshConfig();
        const NodeTestOutcome tested = co_await m_nodeList->submitAndTestNodes();
        if (!alive(self)) co_return;
        // The test failed exactly when a node did not answer: the first such node is named.
        if (const NodeReachability *node = tested.firstFailure()) {
            m_workflow->setState(FlowAction::uploadIpList, ActionState::failed);
            m_wizardBusy = false;
            setError(QStringLiteral("SSH connectivity test failed: ") + hostOf(node->hostname) +
                     (node->error.empty() ? QStringLiteral(": unreachable")
                                          : QStringLiteral(": ") + QString::fromStdString(node->error)));
            co_return;
        }
        m_workflow->setState(FlowAction::uploadIpList, ActionState::completed);
        m_wizardBusy = false;
        changed();
        m_workflow->unlockNext(FlowAction::uploadIpList);
        co_await advanceAfter(m_advanceDelay);
    } catch (const std::exception &e) {
        if (!alive(self)) co_return;
        m_workflow->setState(FlowAction::uploadIpList, ActionState::failed);
        m_wizardBusy = false;
        setError(QStringLiteral("Upload error: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<void> WizardController::runDeployAsync() {
    if (!ready() || m_wizardBusy || m_advancePending || m_wizardStep != deployStep) co_return;
    QPointer<WizardController> self(this);
    m_wizardBusy = true;
    m_logs[deployStep].clear();
    m_workflow->setState(FlowAction::deployAgents, ActionState::inProgress);
    setError(std::nullopt);
    try {
        const AgentDeployOutcome result = co_await m_agents->deployNodes();
        if (!alive(self)) co_return;
        NodeLines lines = linesOf(result.nodes, QStringLiteral("verified"), imageFailures(result.containers));
        m_logs[deployStep] = lines.lines;
        if (!result.success()) {
            m_workflow->setState(FlowAction::deployAgents, ActionState::failed);
            m_wizardBusy = false;
            setError(lines.firstFailure ? QStringLiteral("Agent deployment verification failed: ") + *lines.firstFailure
                                        : QStringLiteral("Agent deployment verification failed."));
            co_return;
        }
        m_workflow->setState(FlowAction::deployAgents, ActionState::completed);
        m_wizardBusy = false;
        changed();
        m_workflow->unlockNext(FlowAction::deployAgents);
        co_await advanceAfter(m_advanceDelay);
    } catch (const std::exception &e) {
        if (!alive(self)) co_return;
        qWarning().noquote() << "[deployAgents]" << e.what();
        m_workflow->setState(FlowAction::deployAgents, ActionState::failed);
        m_wizardBusy = false;
        setError(QStringLiteral("Deploy agents failed: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<void> WizardController::runStartAsync() {
    if (!ready() || m_wizardBusy || m_advancePending || m_wizardStep != startStep) co_return;
    QPointer<WizardController> self(this);
    m_wizardBusy = true;
    m_logs[startStep].clear();
    m_workflow->setState(FlowAction::startAgents, ActionState::inProgress);
    setError(std::nullopt);
    try {
        const AgentStartOutcome result = co_await m_agents->startNodes();
        if (!alive(self)) co_return;
        NodeLines lines = linesOf(result.nodes, QStringLiteral("running"));
        m_logs[startStep] = lines.lines;
        if (!result.success()) {
            m_workflow->setState(FlowAction::startAgents, ActionState::failed);
            m_wizardBusy = false;
            setError(lines.firstFailure ? QStringLiteral("Worker readiness check failed: ") + *lines.firstFailure
                                        : QStringLiteral("Worker readiness check failed."));
            co_return;
        }
        changed();
        co_await m_agents->discoverWorkers();
        if (!alive(self)) co_return;
        m_workflow->setState(FlowAction::startAgents, ActionState::completed);
        m_wizardBusy = false;
        changed();
        m_workflow->unlockNext(FlowAction::startAgents);
        co_await advanceAfter(m_startAdvanceDelay);
    } catch (const std::exception &e) {
        if (!alive(self)) co_return;
        m_workflow->setState(FlowAction::startAgents, ActionState::failed);
        m_wizardBusy = false;
        const QString text = QString::fromUtf8(e.what());
        setError((text.contains(QLatin1String("A2A discovery failed")) ? QStringLiteral("Worker discovery failed: ")
                                                                       : QStringLiteral("Start agents failed: ")) +
                 text);
    }
}

QCoro::Task<void> WizardController::advanceAfter(std::chrono::milliseconds pause) {
    QPointer<WizardController> self(this);
    const int step = m_wizardStep;
    m_advancePending = true;
    co_await QCoro::sleepFor(pause);
    if (!alive(self)) co_return;
    m_advancePending = false;
    // A second press during the pause must not skip a step.
    if (m_wizardStep == step) wizardAdvance();
}

void WizardController::wizardAdvance() {
    if (m_wizardStep == startStep) {
        beginWizardToDashTransition();
        return;
    }
    ++m_wizardStep;
    m_wizardError.reset();
    m_wizardBusy = false;
    m_logs[m_wizardStep].clear();
    m_wizardDraft.reset();
    changed();
    resizeWizardWindow();
    if (m_wizardStep == startStep) runStart();
}

void WizardController::beginWizardToDashTransition() {
    if (m_wizardTransitioning) return;
    m_wizardTransitioning = true;
    changed();
    emit transitionRequested();
}

void WizardController::finishTransition() {
    if (!m_showWizard) return;
    m_showWizard = false;
    changed();
}

// ---- view entry points ---------------------------------------------------------------------

namespace {
QCoro::Task<void> guarded(QCoro::Task<void> task, const char *what) {
    try {
        co_await std::move(task);
    } catch (...) {
        logSwallowed(what, std::current_exception());
    }
}
}  // namespace

void WizardController::chooseFile() { QCoro::connect(guarded(chooseFileAsync(), "File chooser:"), this, [] {}); }
void WizardController::uploadIp() { QCoro::connect(guarded(uploadAsync(), "Upload & Verify:"), this, [] {}); }
void WizardController::runDeploy() { QCoro::connect(guarded(runDeployAsync(), "Deploy:"), this, [] {}); }
void WizardController::chooseIdentityFile() {
    QCoro::connect(guarded(chooseIdentityFileAsync(), "Identity file chooser:"), this, [] {});
}
void WizardController::runStart() { QCoro::connect(guarded(runStartAsync(), "Start:"), this, [] {}); }

}  // namespace velto
