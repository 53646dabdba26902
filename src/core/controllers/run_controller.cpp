#include "controllers/run_controller.h"

#include <QCoroSignal>
#include <QDebug>
#include <QTimer>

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
    // The suggestion poll is not part of this build; failed tests wait for it without one.
    ++m_suggestionPollRequests;
}

QCoro::Task<std::optional<RunEnd>> RunController::runValidationFlow(std::string sessionId,
                                                                    std::function<bool()> stillActive) {
    QPointer<RunController> self(this);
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
