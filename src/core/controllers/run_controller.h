#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QString>

#include "controllers/controller.h"
#include "engine/run_view_model.h"

class QTimer;

namespace velto {

class ApiProvider;

// The current validation run: owns its view model (issues, test results, progress, metrics,
// timeline, status, round, support prompt), the elapsed-time tick, the pause gate and Stop.
class RunController : public Controller {
    Q_OBJECT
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

public:
    explicit RunController(ApiProvider &provider, QObject *parent = nullptr);

    const RunViewModel &model() const { return m_run; }
    const std::string &status() const { return m_run.status(); }
    qint64 round() const { return m_run.round(); }
    double progress() const { return m_run.progress(); }
    double throughput() const { return m_run.throughput(); }
    double tflops() const { return m_run.tflops(); }
    double networkBandwidth() const { return m_run.networkBandwidth(); }
    bool shouldShowSupportPrompt() const { return m_run.shouldShowSupportPrompt(); }
    bool isPaused() const { return m_isPaused; }
    qint64 elapsedMs() const { return m_run.elapsed().count(); }
    bool elapsedTimerRunning() const { return m_elapsedTimer != nullptr; }
    int suggestionPollRequests() const { return m_suggestionPollRequests; }
    bool isFetchingSuggestions() const { return m_run.isFetchingSuggestions(); }

    // The suggestion poll: at most `attempts` fetches, `interval` apart (60 and 2 s).
    void setSuggestionPollTiming(int attempts, std::chrono::milliseconds interval) {
        m_pollAttempts = attempts;
        m_pollInterval = interval;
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

    // Stop pressed: the gate opens, the tick stops and the timeline goes back to pending.
    void stop();

    void dispose() override;

signals:
    void statusChanged();
    void runChanged();
    void elapsedChanged();
    // The pause gate opened (resume, Stop or disposal).
    void pauseReleased();

private:
    void startRunProgressAnimation();
    void stopRunProgressAnimation();
    void startElapsedTimer();
    QCoro::Task<void> waitWhilePaused();
    RunEnd endRun(const RunEnd &end);
    QString statusText() const { return QString::fromStdString(m_run.status()); }

    ApiProvider &m_provider;
    RunViewModel m_run;
    QTimer *m_elapsedTimer = nullptr;
    bool m_isPaused = false;
    int m_suggestionPollRequests = 0;
    int m_pollAttempts = 60;
    std::chrono::milliseconds m_pollInterval{2000};
    std::string m_sessionId;  // of the current run, for the poll it starts
};

}  // namespace velto
