#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QtQmlIntegration/qqmlintegration.h>
#include <QCoroTask>
#include <QString>

#include "controllers/controller.h"
#include "controllers/issue_list_model.h"
#include "controllers/node_grid_model.h"
#include "controllers/run_pacing.h"
#include "controllers/suggestion_poll.h"
#include "controllers/timeline_model.h"
#include "engine/run_view_model.h"

namespace velto {

class FennorApi;
class RunStream;

// The current validation run: owns its view model (issues, test results, progress, metrics,
// timeline, status, round, support prompt), the list models the dashboard shows (issues, nodes,
// timeline), the suggestion poll after a failed round, the elapsed-time tick and the pause gate
// (run_pacing.h) and Stop. The events come through the run's stream reader (engine/run_stream.h).
//
// Events are applied as they arrive and reach the views in batches: the notifications of a
// burst of events go out once the burst is applied or after at most a frame's worth of work,
// and the flow then lets the window draw before it goes on.
class RunController : public Controller {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the page of the application")
    Q_PROPERTY(QString status READ statusText NOTIFY statusChanged)
    Q_PROPERTY(qint64 round READ round NOTIFY statusChanged)
    Q_PROPERTY(double progress READ progress NOTIFY runChanged)
    Q_PROPERTY(double throughput READ throughput NOTIFY runChanged)
    Q_PROPERTY(double tflops READ tflops NOTIFY runChanged)
    Q_PROPERTY(double networkBandwidth READ networkBandwidth NOTIFY runChanged)
    Q_PROPERTY(bool shouldShowSupportPrompt READ shouldShowSupportPrompt NOTIFY runChanged)
    Q_PROPERTY(bool isPaused READ isPaused WRITE setPaused NOTIFY runChanged)
    Q_PROPERTY(qint64 elapsedMs READ elapsedMs NOTIFY elapsedChanged)
    Q_PROPERTY(bool isFetchingSuggestions READ isFetchingSuggestions NOTIFY runChanged)
    // Rows of the waterfall.
    Q_PROPERTY(velto::TimelineModel *timeline READ timelineModel CONSTANT)
    // Milliseconds since the epoch of the run's start, -1 before a run or after Stop.
    Q_PROPERTY(qint64 runStartedAtMs READ runStartedAtMs NOTIFY elapsedChanged)
    // Why the last run ended without a verdict (a stream error, no completion), "" otherwise.
    Q_PROPERTY(QString lastError READ lastError NOTIFY statusChanged)
    Q_PROPERTY(velto::IssueListModel *issues READ issueModel CONSTANT)
    Q_PROPERTY(velto::NodeGridModel *nodes READ nodeModel CONSTANT)

public:
    explicit RunController(FennorApi &api, QObject *parent = nullptr);

    const RunViewModel &model() const { return m_run; }
    const std::string &status() const { return m_run.status(); }
    qint64 round() const { return m_run.round(); }
    double progress() const { return m_run.progress(); }
    double throughput() const { return m_run.throughput(); }
    double tflops() const { return m_run.tflops(); }
    double networkBandwidth() const { return m_run.networkBandwidth(); }
    bool shouldShowSupportPrompt() const { return m_run.shouldShowSupportPrompt(); }
    bool isPaused() const { return m_pause->isPaused(); }
    qint64 elapsedMs() const { return m_run.elapsed().count(); }
    bool elapsedTimerRunning() const { return m_tick->isRunning(); }
    TimelineModel *timelineModel() const { return m_timelineModel; }
    qint64 runStartedAtMs() const;
    QString lastError() const { return m_lastError; }
    IssueListModel *issueModel() const { return m_issueModel; }
    NodeGridModel *nodeModel() const { return m_nodeModel; }

    // Duration text: 7s, 4m 5s, 1h 0m 9s (hours not wrapped into days).
    static QString formatElapsed(std::chrono::milliseconds duration);
    Q_INVOKABLE QString formatElapsedMs(qint64 ms) const { return formatElapsed(std::chrono::milliseconds(ms)); }

    // The uploaded node list. A run's node ids stand for the addresses of the list it was
    // started with (or that it announced), so the issues and results of a run keep their
    // addresses when a new list is uploaded; the node view lists the new list's hosts beside
    // the hosts that have results.
    void setClusterIps(const std::vector<std::string> &ips);
    // The address a node id of the current (or last) run stands for, else the id itself.
    std::string addressOf(const std::string &nodeId) const;
    // Every node id of the current (or last) run with its address.
    std::map<std::string, std::string> nodeAddresses() const;
    bool isFetchingSuggestions() const { return m_run.isFetchingSuggestions(); }

    // The suggestion poll: at most `attempts` fetches, `interval` apart (60 and 2 s).
    void setSuggestionPollTiming(int attempts, std::chrono::milliseconds interval) {
        m_poll->setTiming(attempts, interval);
    }
    // Polls the cloud's suggestions for the session and attaches them to the open issues. Ends
    // when every issue (at least one) carries one, after the last attempt, or when the page
    // goes. Returns at once while another poll runs. Never throws.
    QCoro::Task<void> fetchSuggestions(std::string sessionId);

    // A paused run holds its next event until the run is resumed, stopped or the page goes.
    void setPaused(bool paused);
    void setStatus(std::string status);
    void hideSupportPrompt();
    // Replaces the issues the page shows.
    void setIssues(std::vector<ResolutionIssue> issues);

    // One validation round with the facade's event stream. `stillActive` tells whether the
    // workflow still wants the run (Stop makes it false); the flow leaves at the next event
    // once it does not. Answers how the run ended, or nothing when it was abandoned (Stop or
    // the page going away). Never throws: a stream error ends the run as failed.
    QCoro::Task<std::optional<RunEnd>> runValidationFlow(std::string sessionId, std::function<bool()> stillActive);

    // Starts the suggestion poll for the failed tests (it guards itself against running twice)
    // without waiting for it.
    void startSuggestionPoll();

    // Stop pressed: the run is abandoned at once (its flow ends now, and events its stream
    // still delivers reach no later run), the gate opens, the tick stops and the timeline goes
    // back to pending.
    void stop();
    // Whether a run flow is under way (between its start and its end or abandonment).
    bool hasActiveRun() const { return m_stream != nullptr; }

    void shutDown() override;

signals:
    void statusChanged();
    void runChanged();
    void elapsedChanged();

private:
    void startRunProgressAnimation();
    void stopRunProgressAnimation();
    void startElapsedTimer();
    QCoro::Task<void> waitWhilePaused();
    RunEnd endRun(const RunEnd &end);
    QString statusText() const { return QString::fromStdString(m_run.status()); }
    void applyEvent(const ValidationEvent &event);
    // Sends the notifications of the changes applied since the last flush.
    void flush();
    // flush, then the suggestion poll when a failure of the batch asked for it.
    void flushBatch();
    // Brings the timeline's rows up to the run's steps.
    void syncTimeline();
    void abandonRun();

    FennorApi &m_api;
    RunViewModel m_run;
    std::string m_sessionId;  // of the current run, for the poll it starts
    SuggestionPoll *m_poll;
    IssueListModel *m_issueModel;
    NodeGridModel *m_nodeModel;
    TimelineModel *m_timelineModel;
    PauseGate *m_pause;
    ElapsedTick *m_tick;
    std::vector<std::string> m_clusterIps;
    std::vector<std::string> m_runIps;  // the list the current (or last) run started with
    bool m_hasRun = false;              // until the first run the uploaded list is the run's
    QString m_lastError;
    std::shared_ptr<RunStream> m_stream;  // of the run under way
    unsigned m_pending = RunViewModel::noChange;
    bool m_suggestionsDue = false;  // a failure since the last flushBatch asked for the poll
};

}  // namespace velto
