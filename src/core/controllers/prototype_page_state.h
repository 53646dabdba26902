#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariant>

#include <QCoroTask>

#include "services/api_provider.h"
#include "controllers/flow_action.h"
#include "controllers/ip_upload_draft.h"
#include "controllers/page_host.h"
#include "model/resolution_issue.h"
#include "engine/run_view_model.h"
#include "reporting/report_composer.h"

namespace velto {

// The single page state of the window: workflow actions and their states, the node list, the
// view model of the current validation run, the report and the wizard's inputs. Views read it
// through properties; every change emits the NOTIFY signal of what it changed.
class PrototypePageState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList actionStates READ actionStatesVariant NOTIFY actionStatesChanged)
    Q_PROPERTY(QString sessionId READ sessionIdText NOTIFY sessionChanged)
    Q_PROPERTY(QString status READ statusText NOTIFY sessionChanged)
    Q_PROPERTY(qint64 round READ round NOTIFY sessionChanged)
    Q_PROPERTY(bool needsRedeploy READ needsRedeploy NOTIFY nodeListChanged)
    Q_PROPERTY(QString ipListFileName READ ipListFileNameText NOTIFY nodeListChanged)
    Q_PROPERTY(int ipCount READ ipCountValue NOTIFY nodeListChanged)
    Q_PROPERTY(QStringList clusterIps READ clusterIpsList NOTIFY nodeListChanged)
    Q_PROPERTY(double progress READ progress NOTIFY runChanged)
    Q_PROPERTY(double throughput READ throughput NOTIFY runChanged)
    Q_PROPERTY(double tflops READ tflops NOTIFY runChanged)
    Q_PROPERTY(double networkBandwidth READ networkBandwidth NOTIFY runChanged)
    Q_PROPERTY(bool shouldShowSupportPrompt READ shouldShowSupportPrompt NOTIFY runChanged)
    Q_PROPERTY(bool isPaused READ isPaused WRITE setPaused NOTIFY runChanged)
    Q_PROPERTY(qint64 elapsedMs READ elapsedMs NOTIFY elapsedChanged)
    Q_PROPERTY(bool isGeneratingReport READ isGeneratingReport NOTIFY reportChanged)
    Q_PROPERTY(bool reportGenerated READ reportGenerated NOTIFY reportChanged)
    Q_PROPERTY(QString reportMarkdown READ reportMarkdownText NOTIFY reportChanged)
    Q_PROPERTY(bool showWizard READ showWizard NOTIFY wizardChanged)
    Q_PROPERTY(bool wizardTransitioning READ wizardTransitioning NOTIFY wizardChanged)
    Q_PROPERTY(int wizardStep READ wizardStep NOTIFY wizardChanged)
    Q_PROPERTY(QString sshUserText MEMBER _sshUserCtrl NOTIFY sshInputsChanged)
    Q_PROPERTY(QString sshPasswordText MEMBER _sshPasswordCtrl NOTIFY sshInputsChanged)
    Q_PROPERTY(QString sshPortText MEMBER _sshPortCtrl NOTIFY sshInputsChanged)
    Q_PROPERTY(QString sshKeyFileText MEMBER _sshKeyFileCtrl NOTIFY sshInputsChanged)

public:
    // provider null: a provider over the cloud-backed implementation. host and composer may be
    // set later (the application sets them once its views exist).
    explicit PrototypePageState(std::unique_ptr<ApiProvider> provider = nullptr, QObject *parent = nullptr);
    ~PrototypePageState() override;

    void setHost(PageHost *host) { _host = host; }
    void setReportComposer(std::shared_ptr<const ReportComposer> composer) { _composer = std::move(composer); }

    // Life cycle: dispose stops the run's timer, clears the SSH inputs and disposes the provider.
    // After it the page counts as no longer shown; operations in flight stop at their next await.
    void dispose();
    bool isMounted() const { return _mounted; }

    // Workflow rules.
    bool _isActionEnabled(FlowAction action) const;
    void _unlockNext(FlowAction action);
    void _unlockPostReportStates();

    // Operations.
    QCoro::Task<void> _handleActionTap(FlowAction action);
    void _applySshConfig();
    QCoro::Task<void> _redeployAgents();
    QCoro::Task<void> _runValidationFlow();
    void _startRunProgressAnimation();
    void _stopRunProgressAnimation();

    // Entry points for the views: start an operation without waiting for it.
    Q_INVOKABLE void tapAction(int action);
    Q_INVOKABLE void redeployAgents();
    Q_INVOKABLE bool isActionEnabled(int action) const { return _isActionEnabled(static_cast<FlowAction>(action)); }
    Q_INVOKABLE int actionState(int action) const { return static_cast<int>(state(static_cast<FlowAction>(action))); }
    Q_INVOKABLE void stopValidation();
    Q_INVOKABLE void declineSupportPrompt();

    // State, read by views and tests.
    ActionState state(FlowAction action) const { return _actionStates[static_cast<int>(action)]; }
    const std::string &sessionId() const { return _sessionId; }
    const std::string &status() const { return _run.status(); }
    qint64 round() const { return _run.round(); }
    bool needsRedeploy() const { return _needsRedeploy; }
    const std::optional<std::string> &ipListFileName() const { return _ipListFileName; }
    const std::optional<std::int64_t> &ipCount() const { return _ipCount; }
    const std::vector<std::string> &clusterIps() const { return _clusterIps; }
    const std::vector<ResolutionIssue> &issues() const { return _run.issues(); }
    const std::vector<Json> &testResults() const { return _run.testResults(); }
    double progress() const { return _run.progress(); }
    double throughput() const { return _run.throughput(); }
    double tflops() const { return _run.tflops(); }
    double networkBandwidth() const { return _run.networkBandwidth(); }
    const std::vector<TimelineStep> &timelineSteps() const { return _run.timelineSteps(); }
    bool shouldShowSupportPrompt() const { return _run.shouldShowSupportPrompt(); }
    const RunViewModel &run() const { return _run; }
    bool isPaused() const { return _isPaused; }
    void setPaused(bool paused);
    qint64 elapsedMs() const { return _run.elapsed().count(); }
    bool elapsedTimerRunning() const { return _elapsedTimer != nullptr; }
    int suggestionPollRequests() const { return _suggestionPollRequests; }
    bool isGeneratingReport() const { return _isGeneratingReport; }
    bool reportGenerated() const { return _reportGenerated; }
    const std::optional<std::string> &reportMarkdown() const { return _reportMarkdown; }
    bool showWizard() const { return _showWizard; }
    bool wizardTransitioning() const { return _wizardTransitioning; }
    int wizardStep() const { return _wizardStep; }
    ApiProvider &provider() { return *_provider; }
    FennorApi &_api() { return _provider->api(); }
    ReportInputs reportInputs() const;

    // The wizard's SSH inputs (text controllers).
    void setSshInputs(QString user, QString password, QString port, QString keyFile);

    // Puts an action into a state directly, as restoring a workflow or a test needs.
    void setActionState(FlowAction action, ActionState newState) { setState(action, newState); }

    // The pause before validation and report work starts (500 ms).
    void setActionDelay(std::chrono::milliseconds delay) { _actionDelay = delay; }

signals:
    void actionStatesChanged();
    void sessionChanged();
    void nodeListChanged();
    void runChanged();
    void elapsedChanged();
    void reportChanged();
    void wizardChanged();
    void sshInputsChanged();

private:
    void setState(FlowAction action, ActionState state);
    void failAction(FlowAction action);
    void openSupportMail();
    void showReportPreview();
    void emitChanges(unsigned changes);
    void startSuggestionPoll();
    void finishRun(const RunEnd &end);

    QVariantList actionStatesVariant() const;
    QString sessionIdText() const { return QString::fromStdString(_sessionId); }
    QString statusText() const { return QString::fromStdString(_run.status()); }
    QString ipListFileNameText() const { return _ipListFileName ? QString::fromStdString(*_ipListFileName) : QString(); }
    int ipCountValue() const { return static_cast<int>(_ipCount.value_or(0)); }
    QStringList clusterIpsList() const;
    QString reportMarkdownText() const { return _reportMarkdown ? QString::fromStdString(*_reportMarkdown) : QString(); }

    // Workflow.
    std::unique_ptr<ApiProvider> _provider;
    std::array<ActionState, kFlowActionCount> _actionStates{};
    std::string _sessionId = "N/A";
    bool _needsRedeploy = false;

    // Node list.
    std::optional<std::string> _ipListFileName;
    std::optional<std::int64_t> _ipCount;
    std::vector<std::string> _clusterIps;

    // Validation run view model.
    // Issues, test results, progress, metrics, timeline rows, status, round, support prompt,
    // suggestion flag and elapsed time of the current run.
    RunViewModel _run;
    std::set<std::string> _expandedIssueIds;
    QTimer *_elapsedTimer = nullptr;
    bool _isPaused = false;
    bool _controlsFlipped = false;

    // Report.
    bool _isGeneratingReport = false;
    bool _reportGenerated = false;
    std::optional<std::string> _reportMarkdown;

    // Wizard.
    bool _showWizard = true;
    bool _wizardTransitioning = false;
    int _wizardStep = 0;
    std::optional<std::string> _wizardError;
    bool _wizardBusy = false;
    std::optional<IpUploadDraft> _wizardDraft;
    std::vector<std::string> _wizardLog;
    bool _sshExpanded = false;
    double _lastWizardHeight = 0.0;
    QString _sshUserCtrl;
    QString _sshPasswordCtrl;
    QString _sshPortCtrl;
    QString _sshKeyFileCtrl;

    PageHost *_host = nullptr;
    std::shared_ptr<const ReportComposer> _composer;
    std::chrono::milliseconds _actionDelay{500};
    bool _mounted = true;
    int _suggestionPollRequests = 0;
};

}  // namespace velto
