#include "controllers/prototype_page_state.h"

#include <QCoroTimer>
#include <QDebug>
#include <QUrl>

#include <algorithm>

#include "controllers/ssh_inputs.h"
#include "controllers/support_mail.h"
#include "model/settings.h"
#include "reporting/local_report.h"

namespace velto {

namespace {

// Runs a page operation that nobody awaits; its errors are written to the console instead of
// vanishing with the task.
QCoro::Task<void> detached(QCoro::Task<void> task, const char *what) {
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        qWarning().noquote() << what << "failed:" << e.what();
    } catch (...) {
        qWarning().noquote() << what << "failed";
    }
}

bool alive(const QPointer<PrototypePageState> &page) { return page && page->isMounted(); }

}  // namespace

PrototypePageState::PrototypePageState(std::unique_ptr<ApiProvider> provider, QObject *parent)
    : QObject(parent), _provider(provider ? std::move(provider) : std::make_unique<ApiProvider>()) {
    _actionStates.fill(ActionState::locked);
    _actionStates[static_cast<int>(FlowAction::uploadIpList)] = ActionState::available;
    _run.setStatus("IDLE");
    _composer = std::make_shared<LocalReportComposer>();
}

PrototypePageState::~PrototypePageState() { dispose(); }

void PrototypePageState::dispose() {
    if (!_mounted) return;
    _mounted = false;
    _stopRunProgressAnimation();
    // The animations belong to the views and go with them; then the text inputs, then the
    // provider, which stops the diagnostic poll, the tunnels and both network clients.
    _sshUserCtrl.clear();
    _sshPasswordCtrl.clear();
    _sshPortCtrl.clear();
    _sshKeyFileCtrl.clear();
    _provider->dispose();
}

// ---- workflow rules ------------------------------------------------------------------------

bool PrototypePageState::_isActionEnabled(FlowAction action) const {
    const ActionState s = state(action);
    if (action == FlowAction::contactSupport) return true;
    if (s == ActionState::available || s == ActionState::failed) return true;
    if (action == FlowAction::generateReport && _reportGenerated) return true;
    if (action == FlowAction::runValidation && s == ActionState::completed) return true;
    if ((action == FlowAction::uploadIpList || action == FlowAction::deployAgents ||
         action == FlowAction::startAgents) &&
        s == ActionState::completed && state(FlowAction::runValidation) != ActionState::inProgress)
        return true;
    return false;
}

void PrototypePageState::_unlockNext(FlowAction action) {
    switch (action) {
    case FlowAction::uploadIpList: setState(FlowAction::deployAgents, ActionState::available); break;
    case FlowAction::deployAgents: setState(FlowAction::startAgents, ActionState::available); break;
    case FlowAction::startAgents: setState(FlowAction::runValidation, ActionState::available); break;
    default: break;
    }
}

void PrototypePageState::_unlockPostReportStates() {
    setState(FlowAction::uploadIpList, ActionState::available);
    setState(FlowAction::deployAgents, ActionState::locked);
    setState(FlowAction::startAgents, ActionState::locked);
    setState(FlowAction::runValidation, ActionState::completed);
    setState(FlowAction::contactSupport, ActionState::available);
    _ipListFileName.reset();
    _ipCount.reset();
    _clusterIps = {};
    emit nodeListChanged();
}

void PrototypePageState::setState(FlowAction action, ActionState newState) {
    auto &slot = _actionStates[static_cast<int>(action)];
    if (slot == newState) return;
    slot = newState;
    emit actionStatesChanged();
}

void PrototypePageState::failAction(FlowAction action) { setState(action, ActionState::failed); }

// ---- dispatcher ----------------------------------------------------------------------------

QCoro::Task<void> PrototypePageState::_handleActionTap(FlowAction action) {
    if (!_mounted || !_isActionEnabled(action)) co_return;
    QPointer<PrototypePageState> self(this);

    if (action == FlowAction::contactSupport) {
        openSupportMail();
        if (_run.shouldShowSupportPrompt()) {
            _run.setShouldShowSupportPrompt(false);
            emit runChanged();
        }
        co_return;
    }
    if (action == FlowAction::generateReport && _reportGenerated) {
        showReportPreview();
        co_return;
    }
    if (action == FlowAction::uploadIpList) {
        if (!_host) co_return;
        std::optional<IpUploadDraft> draft;
        try {
            draft = co_await _host->promptIpListUpload();
        } catch (const std::exception &e) {
            qWarning().noquote() << "Node list prompt failed:" << e.what();
            co_return;
        }
        if (!alive(self) || !draft) co_return;
        _ipListFileName = draft->fileName;
        _ipCount = draft->count;
        _clusterIps = draft->addresses;
        if (state(FlowAction::startAgents) == ActionState::completed) _needsRedeploy = true;
        emit nodeListChanged();
    }

    setState(action, ActionState::inProgress);

    if (action == FlowAction::uploadIpList && !_clusterIps.empty()) {
        try {
            _applySshConfig();
            Json reply = co_await _provider->submitClusterIps(_clusterIps);
            if (!alive(self)) co_return;
            std::optional<std::string> id = _api().sessionId();
            if (reply.is_object() && reply.contains("session_id") && reply["session_id"].is_string())
                id = reply["session_id"].get<std::string>();
            if (id && !id->empty() && *id != _sessionId) {
                _sessionId = *id;
                emit sessionChanged();
            }
            Json tested = co_await _provider->testNodes();
            if (!alive(self)) co_return;
            if (!result_map::succeeded(tested)) {
                failAction(action);
                co_return;
            }
        } catch (const std::exception &e) {
            qWarning().noquote() << "Node list check failed:" << e.what();
            if (alive(self)) failAction(action);
            co_return;
        }
    } else if (action == FlowAction::uploadIpList) {
        // A list without any address: nothing to test over SSH; ask for the first health
        // step's checks instead. A failure here must not leave the action in progress.
        try {
            co_await _api().getStepConfig(_sessionId, "health.1");
        } catch (const std::exception &e) {
            qWarning().noquote() << "Step configuration query failed:" << e.what();
            if (alive(self)) failAction(action);
            co_return;
        }
        if (!alive(self)) co_return;
    }

    if (action == FlowAction::deployAgents) {
        try {
            Json result = co_await _provider->deployAgents();
            if (!alive(self)) co_return;
            if (!result_map::succeeded(result)) {
                failAction(action);
                co_return;
            }
        } catch (const std::exception &e) {
            qWarning().noquote() << "[deployAgents]" << e.what();
            if (alive(self)) failAction(action);
            co_return;
        }
    }

    if (action == FlowAction::startAgents) {
        try {
            Json result = co_await _provider->startAgents();
            if (!alive(self)) co_return;
            if (!result_map::succeeded(result)) {
                failAction(action);
                co_return;
            }
            try {
                co_await _api().discoverWorkers();
            } catch (const std::exception &e) {
                qWarning().noquote() << "Worker discovery failed:" << e.what();
                if (alive(self)) failAction(action);
                co_return;
            }
            if (!alive(self)) co_return;
        } catch (const std::exception &e) {
            qWarning().noquote() << "Agent start failed:" << e.what();
            if (alive(self)) failAction(action);
            co_return;
        }
    }

    if (action != FlowAction::deployAgents && action != FlowAction::startAgents) {
        co_await QCoro::sleepFor(_actionDelay);
        if (!alive(self)) co_return;
    }

    if (action == FlowAction::runValidation) {
        co_await _runValidationFlow();
        co_return;
    }

    if (action == FlowAction::generateReport) {
        _isGeneratingReport = true;
        emit reportChanged();
        std::optional<std::string> markdown;
        try {
            GenerateReportResponse response = co_await _api().generateReport(_sessionId);
            if (response.success && response.markdown && !response.markdown->empty())
                markdown = response.markdown;
        } catch (const std::exception &e) {
            qInfo().noquote() << QStringLiteral("Report generation API failed: ") + QString::fromUtf8(e.what());
        }
        if (!alive(self)) co_return;
        _isGeneratingReport = false;
        emit reportChanged();
        const ReportInputs inputs = reportInputs();
        try {
            if (!markdown) {
                qInfo().noquote() << "Using local report fallback (API returned no markdown)";
                if (!_composer) throw std::runtime_error("no local report composer");
                markdown = _composer->buildLocalReportMarkdown(inputs);
            }
            if (_composer) markdown = _composer->appendAdvisorySection(*markdown, inputs);
        } catch (const std::exception &e) {
            qWarning().noquote() << "Local report failed:" << e.what();
            failAction(action);
            co_return;
        }
        _reportGenerated = true;
        _reportMarkdown = markdown;
        setState(FlowAction::generateReport, ActionState::completed);
        _run.setStatus("COMPLETED");
        _unlockPostReportStates();
        emit reportChanged();
        emit sessionChanged();
        showReportPreview();
        co_return;
    }

    setState(action, ActionState::completed);
    _unlockNext(action);
}

void PrototypePageState::_applySshConfig() {
    const SshSettings s = parseSshInputs(_sshUserCtrl.toStdString(), _sshPasswordCtrl.toStdString(),
                                         _sshPortCtrl.toStdString(), _sshKeyFileCtrl.toStdString());
    _provider->setSshUser(s.user);
    _provider->setSshPassword(s.password);
    _provider->setSshPort(s.port);
    _provider->setSshKeyFilePath(s.keyFilePath);
}

QCoro::Task<void> PrototypePageState::_redeployAgents() {
    if (!_mounted) co_return;
    QPointer<PrototypePageState> self(this);
    setState(FlowAction::deployAgents, ActionState::available);
    setState(FlowAction::startAgents, ActionState::available);
    co_await _handleActionTap(FlowAction::deployAgents);
    if (!alive(self)) co_return;
    if (state(FlowAction::deployAgents) == ActionState::completed) {
        co_await _handleActionTap(FlowAction::startAgents);
        if (!alive(self)) co_return;
    }
    if (state(FlowAction::startAgents) == ActionState::completed && _needsRedeploy) {
        _needsRedeploy = false;
        emit nodeListChanged();
    }
}

void PrototypePageState::openSupportMail() {
    const std::string link = buildSupportMailLink(settings::supportEmail().toStdString(), _sessionId, _run.status(),
                                                  _run.round(), _run.issues().size());
    if (_host) _host->openUrl(QUrl::fromEncoded(QByteArray::fromStdString(link), QUrl::StrictMode));
}

void PrototypePageState::showReportPreview() {
    if (_host) _host->showReportPreview();
}

ReportInputs PrototypePageState::reportInputs() const {
    ReportInputs inputs;
    inputs.sessionId = _sessionId;
    inputs.throughput = _run.throughput();
    inputs.tflops = _run.tflops();
    inputs.networkBandwidth = _run.networkBandwidth();
    inputs.issues = _run.issues();
    inputs.testResults = _run.testResults();
    return inputs;
}

// ---- validation run ------------------------------------------------------------------------

void PrototypePageState::_startRunProgressAnimation() {
    // Status "ACTIVE", progress and metrics back to zero, together with the rest of the run's
    // view model.
    _run.reset();
    emit sessionChanged();
    emit runChanged();
}

void PrototypePageState::_stopRunProgressAnimation() {
    if (_elapsedTimer) {
        _elapsedTimer->stop();
        _elapsedTimer->deleteLater();
        _elapsedTimer = nullptr;
    }
}

void PrototypePageState::setPaused(bool paused) {
    if (_isPaused == paused) return;
    _isPaused = paused;
    emit runChanged();
}

void PrototypePageState::stopValidation() {
    if (state(FlowAction::runValidation) != ActionState::inProgress) return;
    _isPaused = false;
    setState(FlowAction::runValidation, ActionState::available);
    _stopRunProgressAnimation();
    _run.stop();
    emit runChanged();
    emit elapsedChanged();
}

void PrototypePageState::declineSupportPrompt() {
    if (!_run.shouldShowSupportPrompt()) return;
    _run.setShouldShowSupportPrompt(false);
    emit runChanged();
}

void PrototypePageState::emitChanges(unsigned changes) {
    if (changes != RunViewModel::noChange) emit runChanged();
}

void PrototypePageState::finishRun(const RunEnd &end) {
    if (end.outcome == RunOutcome::passed) {
        setState(FlowAction::runValidation, ActionState::completed);
        setState(FlowAction::generateReport, ActionState::available);
        setState(FlowAction::contactSupport, ActionState::locked);
    } else {
        setState(FlowAction::runValidation, ActionState::failed);
        setState(FlowAction::contactSupport, ActionState::available);
    }
    if (!end.logLine.empty()) qInfo().noquote() << QString::fromStdString(end.logLine);
    emit sessionChanged();  // the round may have grown
    emit runChanged();
}

QCoro::Task<void> PrototypePageState::_runValidationFlow() {
    QPointer<PrototypePageState> self(this);
    _startRunProgressAnimation();
    _expandedIssueIds.clear();
    _stopRunProgressAnimation();
    _elapsedTimer = new QTimer(this);
    _elapsedTimer->setInterval(1000);
    connect(_elapsedTimer, &QTimer::timeout, this, [this] {
        if (!_mounted || !_run.runStartedAt()) return;
        _run.tick();
        emit elapsedChanged();
    });
    _elapsedTimer->start();
    emit elapsedChanged();

    if (_run.round() > 1) {
        try {
            co_await _provider->clearSuggestions(_sessionId);
        } catch (const std::exception &) {
            // A stale suggestion list is harmless; the run goes on.
        }
        if (!alive(self)) co_return;
    }

    try {
        auto stream = _api().runValidationStream(_run.round(), _sessionId);
        auto it = co_await stream.begin();
        while (it != stream.end()) {
            while (alive(self) && _isPaused) co_await QCoro::sleepFor(std::chrono::milliseconds(200));
            if (!alive(self) || state(FlowAction::runValidation) != ActionState::inProgress) {
                if (alive(self)) _stopRunProgressAnimation();
                co_return;  // leaving the loop cancels the stream
            }
            const RunViewModel::ApplyResult applied = _run.apply(*it);
            emitChanges(applied.changes);
            if (applied.startSuggestions) startSuggestionPoll();
            co_await ++it;
        }
    } catch (const std::exception &e) {
        if (!alive(self)) co_return;
        _stopRunProgressAnimation();
        const RunEnd end = _run.failStream(e.what());
        finishRun(end);
        if (end.startSuggestions) startSuggestionPoll();
        co_return;
    }
    if (!alive(self)) co_return;
    _stopRunProgressAnimation();
    const RunEnd end = _run.finishStream();
    finishRun(end);
    if (end.startSuggestions) startSuggestionPoll();
}

void PrototypePageState::startSuggestionPoll() {
    // The suggestion poll is not part of this build; failed tests wait for it without one.
    ++_suggestionPollRequests;
}

// ---- view entry points ---------------------------------------------------------------------

void PrototypePageState::tapAction(int action) {
    if (action < 0 || action >= kFlowActionCount) return;
    QCoro::connect(detached(_handleActionTap(static_cast<FlowAction>(action)), toString(static_cast<FlowAction>(action))),
                   this, [] {});
}

void PrototypePageState::redeployAgents() {
    QCoro::connect(detached(_redeployAgents(), "Re-deploy"), this, [] {});
}

void PrototypePageState::setSshInputs(QString user, QString password, QString port, QString keyFile) {
    _sshUserCtrl = std::move(user);
    _sshPasswordCtrl = std::move(password);
    _sshPortCtrl = std::move(port);
    _sshKeyFileCtrl = std::move(keyFile);
    emit sshInputsChanged();
}

QVariantList PrototypePageState::actionStatesVariant() const {
    QVariantList list;
    for (ActionState s : _actionStates) list.push_back(static_cast<int>(s));
    return list;
}

QStringList PrototypePageState::clusterIpsList() const {
    QStringList list;
    for (const auto &ip : _clusterIps) list.push_back(QString::fromStdString(ip));
    return list;
}

}  // namespace velto
