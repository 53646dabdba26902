/*
 * Drives the three-step setup wizard. The views call the invokables, which start guarded
 * coroutines. Each sequence first checks the busy, pending and step flags, then runs the page's
 * setup step through m_runStep and records its lines and error. After a success it waits a pause,
 * and then wizardAdvance moves to the next step. Reaching the start step launches the start
 * sequence by itself, and finishing that step asks the view for the dashboard transition, which
 * ends with finishTransition. The coroutines check alive(self) after each await and stop when it
 * fails.
 */
#include "controllers/wizard_controller.h"

#include <QCoroTimer>
#include <QDebug>

#include "controllers/file_chooser.h"
#include "controllers/node_list_file.h"
#include "controllers/node_list_controller.h"
#include "model/log.h"

namespace velto {

WizardController::WizardController(QObject *parent)
    : Controller(parent), m_connection(new ConnectionSettings(this)) {}

WizardController::WizardController(NodeListController &nodeList, SetupStepRunner runStep, QObject *parent)
    : Controller(parent), m_nodeList(&nodeList), m_runStep(std::move(runStep)),
      m_connection(new ConnectionSettings(this)) {}

QString WizardController::draftFileName() const {
    return m_wizardDraft ? QString::fromStdString(m_wizardDraft->fileName) : QString();
}

int WizardController::draftCount() const {
    return m_wizardDraft && m_wizardDraft->count ? static_cast<int>(*m_wizardDraft->count) : 0;
}

void WizardController::shutDown() {
    // Returns early unless isActive(), so the base shutdown and the clearing of the SSH inputs run
    // only while that holds.
    if (!isActive()) return;
    Controller::shutDown();
    m_connection->clearSshInputs();
}

// ---- window height -------------------------------------------------------------------------

void WizardController::resizeWizardWindow() {
    // The state handed to the sizer; for example, the upload step with a draft and SSH expanded
    // gives 640 px, plus 16 when the Slurm launcher row is shown.
    const WizardWindowSize::State state{m_wizardStep == UploadStep, m_wizardDraft.has_value(), m_sshExpanded,
                                        m_wizardError.has_value(), m_connection->slurmLauncher()};
    if (m_windowSize.update(state)) emit windowHeightChanged();
}

void WizardController::reportCardHeight(double height) {
    m_windowSize.setMeasuredCardHeight(height);
    // A measured height moves the window only while an error is shown, the wizard is visible and
    // no transition runs; otherwise the fixed heights apply.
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
    // A cancelled dialog leaves the key file as it was; the controller may have gone while the
    // dialog was open, so alive is checked before any member is touched.
    if (!path || !alive(self)) co_return;
    m_connection->setSshKeyFile(std::move(*path));
}

void WizardController::goToStep(int step) {
    // Only earlier steps can be chosen, and never while a step runs, an advance is pending or the
    // transition has begun; from the start step (2), only 0 or 1 is accepted.
    if (m_wizardBusy || m_advancePending || step < 0 || step >= m_wizardStep || m_wizardTransitioning) return;
    m_wizardStep = step;
    m_wizardError.reset();
    // Makes the next resize emit windowHeightChanged for the revisited step even if its height
    // equals the last one.
    m_windowSize.forget();
    changed();
    resizeWizardWindow();
}

QCoro::Task<void> WizardController::chooseFileAsync() {
    if (!m_chooser || m_wizardBusy) co_return;
    QPointer<WizardController> self(this);
    auto choosing = chooseNodeListFile(*m_chooser);
    std::optional<NodeListChoice> choice = co_await std::move(choosing);
    if (!choice || !alive(self)) co_return;
    m_wizardError = choice->error;
    // A file without one valid host keeps the earlier draft.
    if (choice->draft) m_wizardDraft = std::move(choice->draft);
    changed();
    resizeWizardWindow();
}

// ---- sequences -----------------------------------------------------------------------------

QCoro::Task<bool> WizardController::takeStep(FlowAction action) {
    QPointer<WizardController> self(this);
    // Captured before the await so that the lines are stored under the step that actually ran.
    const int step = m_wizardStep;
    m_wizardBusy = true;
    setStepProgress(QString());
    // The upload step's log is left alone, both here and when the summary arrives.
    if (step != UploadStep) m_logs.clear(step);
    setError(std::nullopt);
    // (Tasks are made first and awaited by name: GCC 12 destroys the temporaries of an awaited
    // call expression twice.)
    auto run = m_runStep(action);
    const std::optional<SetupStepSummary> summary = co_await std::move(run);
    // No summary (the page went) or a destroyed controller: returns false and touches nothing
    // more.
    if (!summary || !alive(self)) co_return false;
    setStepProgress(QString());
    if (step != UploadStep) m_logs.set(step, summary->lines);
    // Busy is cleared before the error is set, so the wizardChanged from setError already shows
    // the step as idle.
    m_wizardBusy = false;
    if (!summary->succeeded) {
        setError(QString::fromStdString(summary->error));
        co_return false;
    }
    // The error was already cleared at the start; this signal publishes the new log and the busy
    // flag.
    changed();
    co_return true;
}

QCoro::Task<void> WizardController::takeStepThenAdvance(FlowAction action, std::chrono::milliseconds pause) {
    auto step = takeStep(action);
    // A failed or abandoned step keeps the wizard on the current step, so the same sequence can be
    // started again.
    if (!co_await std::move(step)) co_return;
    auto advance = advanceAfter(pause);
    co_await std::move(advance);
}

QCoro::Task<void> WizardController::uploadAsync() {
    if (!ready() || m_wizardBusy || m_advancePending || !m_wizardDraft) co_return;
    if (m_wizardDraft->addresses.empty()) {
        // Nothing to submit: going on would deploy to no node or to an older list.
        setError(QStringLiteral("No IP address or hostname in \"%1\". Choose a file with at least one node.")
                     .arg(draftFileName()));
        co_return;
    }
    // The draft is handed to the node list before the upload step runs.
    m_nodeList->take(*m_wizardDraft);
    co_await takeStepThenAdvance(FlowAction::UploadIpList, m_advanceDelay);
}

QCoro::Task<void> WizardController::runDeployAsync() {
    // Each sequence runs only at its own step: deploy at 1, start at 2.
    if (!ready() || m_wizardBusy || m_advancePending || m_wizardStep != DeployStep) co_return;
    co_await takeStepThenAdvance(FlowAction::DeployAgents, m_advanceDelay);
}

QCoro::Task<void> WizardController::runStartAsync() {
    if (!ready() || m_wizardBusy || m_advancePending || m_wizardStep != StartStep) co_return;
    co_await takeStepThenAdvance(FlowAction::StartAgents, m_startAdvanceDelay);
}

void WizardController::setStepProgress(const QString &text) {
    if (text == m_stepProgress) return;
    m_stepProgress = text;
    emit stepProgressChanged();
}

QCoro::Task<void> WizardController::advanceAfter(std::chrono::milliseconds pause) {
    QPointer<WizardController> self(this);
    const int step = m_wizardStep;
    // Set before sleeping, so that goToStep and the sequences refuse to start during the pause.
    m_advancePending = true;
    co_await QCoro::sleepFor(pause);
    if (!alive(self)) co_return;
    m_advancePending = false;
    // A second press during the pause must not skip a step.
    if (m_wizardStep == step) wizardAdvance();
}

void WizardController::wizardAdvance() {
    // Past the last step there is nothing to advance to; the wizard hands over to the dashboard
    // instead.
    if (m_wizardStep == StartStep) {
        beginWizardToDashTransition();
        return;
    }
    ++m_wizardStep;
    m_wizardError.reset();
    m_wizardBusy = false;
    // The new step starts with an empty log and no draft, and with busy cleared.
    m_logs.clear(m_wizardStep);
    m_wizardDraft.reset();
    changed();
    resizeWizardWindow();
    // The start step runs by itself on arrival, without a click.
    if (m_wizardStep == StartStep) runStart();
}

void WizardController::beginWizardToDashTransition() {
    // Only the first request emits transitionRequested.
    if (m_wizardTransitioning) return;
    m_wizardTransitioning = true;
    changed();
    emit transitionRequested();
}

void WizardController::finishTransition() {
    // A second call emits nothing.
    if (!m_showWizard) return;
    m_showWizard = false;
    changed();
}

// ---- view entry points ---------------------------------------------------------------------

namespace {
// Wraps a sequence so that any exception is passed to logSwallowed with the `what` label instead
// of escaping into the event loop.
QCoro::Task<void> guarded(QCoro::Task<void> task, const char *what) {
    try {
        co_await std::move(task);
    } catch (...) {
        logSwallowed(what, std::current_exception());
    }
}
}  // namespace

// QCoro::connect runs the guarded task with this object as context and an empty completion
// callback; the invokable itself returns at once while the coroutine continues.
void WizardController::chooseFile() { QCoro::connect(guarded(chooseFileAsync(), "File chooser:"), this, [] {}); }
void WizardController::uploadIp() { QCoro::connect(guarded(uploadAsync(), "Upload & Verify:"), this, [] {}); }
void WizardController::runDeploy() { QCoro::connect(guarded(runDeployAsync(), "Deploy:"), this, [] {}); }
void WizardController::chooseIdentityFile() {
    QCoro::connect(guarded(chooseIdentityFileAsync(), "Identity file chooser:"), this, [] {});
}
void WizardController::runStart() { QCoro::connect(guarded(runStartAsync(), "Start:"), this, [] {}); }

}  // namespace velto
