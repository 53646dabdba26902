#include "controllers/run_controller.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QDebug>
#include <QTimer>

#include "controllers/suggestion_matching.h"
#include "model/log.h"
#include "services/api_provider.h"

namespace velto {

RunController::RunController(ApiProvider &provider, QObject *parent)
    : Controller(parent), m_provider(provider) {
    m_run.setStatus("IDLE");
}

void RunController::dispose() {
    if (!isMounted()) return;
    Controller::dispose();
    stopRunProgressAnimation();
    emit pauseReleased();
}

void RunController::setPaused(bool paused) {
    if (m_isPaused == paused) return;
    m_isPaused = paused;
    emit runChanged();
    if (!paused) emit pauseReleased();
}

void RunController::setStatus(std::string status) {
    m_run.setStatus(std::move(status));
    emit statusChanged();
}

void RunController::hideSupportPrompt() {
    if (!m_run.shouldShowSupportPrompt()) return;
    m_run.setShouldShowSupportPrompt(false);
    emit runChanged();
}

void RunController::setIssues(std::vector<ResolutionIssue> issues) {
    m_run.setIssues(std::move(issues));
    emit runChanged();
}

void RunController::startRunProgressAnimation() {
    // Status "ACTIVE", progress and metrics back to zero, together with the rest of the run's
    // view model.
    m_run.reset();
    emit statusChanged();
    emit runChanged();
}

void RunController::stopRunProgressAnimation() {
    if (!m_elapsedTimer) return;
    m_elapsedTimer->stop();
    m_elapsedTimer->deleteLater();
    m_elapsedTimer = nullptr;
}

void RunController::startElapsedTimer() {
    stopRunProgressAnimation();
    m_elapsedTimer = new QTimer(this);
    m_elapsedTimer->setInterval(1000);
    connect(m_elapsedTimer, &QTimer::timeout, this, [this] {
        if (!isMounted() || !m_run.runStartedAt()) return;
        m_run.tick();
        emit elapsedChanged();
    });
    m_elapsedTimer->start();
    emit elapsedChanged();
}

void RunController::stop() {
    m_isPaused = false;
    stopRunProgressAnimation();
    m_run.stop();
    emit runChanged();
    emit elapsedChanged();
    emit pauseReleased();
}

QCoro::Task<void> RunController::waitWhilePaused() {
    QPointer<RunController> self(this);
    while (alive(self) && m_isPaused) co_await qCoro(this, &RunController::pauseReleased);
}

RunEnd RunController::endRun(const RunEnd &end) {
    stopRunProgressAnimation();
    if (!end.logLine.empty()) qInfo().noquote() << QString::fromStdString(end.logLine);
    emit statusChanged();  // the round may have grown
    emit runChanged();
    return end;
}

void RunController::startSuggestionPoll() {
    ++m_suggestionPollRequests;
    QCoro::connect(fetchSuggestions(m_sessionId), this, [] {});
}

QCoro::Task<void> RunController::fetchSuggestions(std::string sessionId) {
    if (!isMounted() || m_run.isFetchingSuggestions()) co_return;
    QPointer<RunController> self(this);
    qInfo().noquote() << QStringLiteral("[suggestions] _fetchSuggestions called, session=%1, issues=%2")
                             .arg(QString::fromStdString(sessionId))
                             .arg(m_run.issues().size());
    m_run.setFetchingSuggestions(true);
    emit runChanged();
    auto finish = [this] {
        m_run.setFetchingSuggestions(false);
        emit runChanged();
    };
    try {
        for (int n = 1; n <= m_pollAttempts; ++n) {
            if (n > 1) co_await QCoro::sleepFor(m_pollInterval);
            if (!alive(self)) co_return;
            try {
                qInfo().noquote() << QStringLiteral("[suggestions] attempt %1: fetching...").arg(n);
                const std::vector<Json> list = co_await m_provider.getSuggestions(sessionId);
                qInfo().noquote() << QStringLiteral("[suggestions] attempt %1: got %2 suggestions").arg(n).arg(list.size());
                if (!alive(self) || list.empty()) continue;
                bool matchedAny = false;
                std::vector<ResolutionIssue> next;
                next.reserve(m_run.issues().size());
                for (const ResolutionIssue &issue : m_run.issues()) {
                    SuggestionMatch match = matchSuggestion(issue, list);
                    if (match.matched) {
                        matchedAny = true;
                        qInfo().noquote() << "[suggestions] matched issue" << QString::fromStdString(issue.id);
                    } else if (!isResolved(issue)) {
                        qInfo().noquote() << "[suggestions] no match for issue" << QString::fromStdString(issue.id);
                    }
                    next.push_back(std::move(match.issue));
                }
                setIssues(std::move(next));
                std::size_t unresolved = 0;
                for (const ResolutionIssue &issue : m_run.issues())
                    if (!isResolved(issue)) ++unresolved;
                qInfo().noquote() << QStringLiteral("[suggestions] matchedAny=%1 unresolved=%2")
                                         .arg(matchedAny ? "true" : "false")
                                         .arg(unresolved);
                if (!m_run.issues().empty() && unresolved == 0) {
                    finish();
                    co_return;
                }
            } catch (const std::exception &e) {
                qInfo().noquote() << QStringLiteral("[suggestions] Failed to fetch (attempt %1): %2")
                                         .arg(n)
                                         .arg(QString::fromUtf8(e.what()));
            }
        }
        qInfo().noquote() << "[suggestions] exhausted all" << m_pollAttempts << "attempts without match";
    } catch (...) {
        logSwallowed("[suggestions] poll ended:", std::current_exception());
    }
    if (alive(self)) finish();
}

QCoro::Task<std::optional<RunEnd>> RunController::runValidationFlow(std::string sessionId,
                                                                    std::function<bool()> stillActive) {
    QPointer<RunController> self(this);
    m_sessionId = sessionId;
    startRunProgressAnimation();
    startElapsedTimer();

    if (m_run.round() > 1) {
        try {
            co_await m_provider.clearSuggestions(sessionId);
        } catch (...) {
            // A stale suggestion list is harmless; the run goes on.
            logSwallowed("Clearing the old suggestions failed:", std::current_exception());
        }
        if (!alive(self)) co_return std::nullopt;
    }

    std::optional<RunEnd> end;
    try {
        auto stream = m_provider.runValidationStream(m_run.round(), sessionId);
        auto it = co_await stream.begin();
        while (it != stream.end()) {
            co_await waitWhilePaused();
            if (!alive(self) || !stillActive()) {
                if (alive(self)) stopRunProgressAnimation();
                co_return std::nullopt;  // leaving the loop cancels the stream
            }
            const RunViewModel::ApplyResult applied = m_run.apply(*it);
            if (applied.changes != RunViewModel::noChange) emit runChanged();
            if (applied.startSuggestions) startSuggestionPoll();
            co_await ++it;
        }
    } catch (const std::exception &e) {
        if (!alive(self)) co_return std::nullopt;
        end = endRun(m_run.failStream(e.what()));
    }
    if (!alive(self)) co_return std::nullopt;
    if (!end) end = endRun(m_run.finishStream());
    co_return end;
}

}  // namespace velto
