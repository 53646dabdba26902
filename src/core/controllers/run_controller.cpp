#include "controllers/run_controller.h"

#include <QCoroTimer>
#include <QDebug>
#include <QElapsedTimer>

#include "controllers/node_address.h"
#include "engine/coordinator.h"
#include "engine/run_stream.h"
#include "model/json_decode.h"
#include "model/log.h"
#include "services/fennor_api.h"

namespace velto {

namespace {
// How long the flow applies events before it lets the window draw. A frame drawn on the CPU
// costs about as much as a batch of this length, so a longer batch means fewer frames for
// the same run; the frame with its batch stays well under 50 ms.
constexpr qint64 kBatchBudgetMs = 20;
}  // namespace

RunController::RunController(FennorApi &api, QObject *parent)
    : Controller(parent), m_api(api), m_poll(new SuggestionPoll(api, m_run, this)),
      m_issueModel(new IssueListModel(this)), m_nodeModel(new NodeGridModel(this)),
      m_timelineModel(new TimelineModel(this)), m_pause(new PauseGate(this)),
      m_tick(new ElapsedTick(std::chrono::seconds(1), this)) {
    m_run.setStatus("IDLE");
    m_issueModel->setAddressOf([this](const std::string &node) { return addressOf(node); });
    m_timelineModel->sync(m_run.timelineSteps());
    connect(m_poll, &SuggestionPoll::fetchingChanged, this, &RunController::runChanged);
    connect(m_poll, &SuggestionPoll::issuesChanged, this, [this] {
        m_issueModel->sync(m_run.issues());
        emit runChanged();
    });
    connect(m_tick, &ElapsedTick::ticked, this, [this] {
        if (!isActive() || !m_run.runStartedAt()) return;
        m_run.tick();
        emit elapsedChanged();
    });
}

void RunController::shutDown() {
    if (!isActive()) return;
    Controller::shutDown();
    m_poll->stop();
    abandonRun();
    stopRunProgressAnimation();
    m_pause->wake();
}

void RunController::setClusterIps(const std::vector<std::string> &ips) {
    m_clusterIps = ips;
    if (!m_hasRun) {
        m_runIps = ips;
        m_issueModel->refreshAddresses();
        m_nodeModel->setRunAddresses(nodeAddresses());
    }
    m_nodeModel->setClusterIps(ips);
}

std::string RunController::addressOf(const std::string &nodeId) const {
    if (auto announced = m_run.addressOf(nodeId)) return *announced;
    return resolveNodeIp(nodeId, m_runIps);
}

std::map<std::string, std::string> RunController::nodeAddresses() const {
    if (!m_run.nodeAddresses().empty()) return m_run.nodeAddresses();
    std::map<std::string, std::string> byId;
    for (std::size_t i = 0; i < m_runIps.size(); ++i) byId[nodeKey(ValidationCoordinator::nodeId(i + 1))] = m_runIps[i];
    return byId;
}

QString RunController::formatElapsed(std::chrono::milliseconds duration) {
    const qint64 total = std::max<qint64>(0, duration.count() / 1000);
    const qint64 h = total / 3600;
    const qint64 m = (total % 3600) / 60;
    const qint64 sec = total % 60;
    if (h > 0) return QStringLiteral("%1h %2m %3s").arg(h).arg(m).arg(sec);
    if (m > 0) return QStringLiteral("%1m %2s").arg(m).arg(sec);
    return QStringLiteral("%1s").arg(sec);
}

void RunController::syncTimeline() { m_timelineModel->sync(m_run.timelineSteps()); }

qint64 RunController::runStartedAtMs() const {
    return m_run.runStartedAt() ? m_run.runStartedAt()->toMSecsSinceEpoch() : -1;
}

void RunController::setPaused(bool paused) {
    if (m_pause->isPaused() == paused) return;
    m_pause->setPaused(paused);
    if (m_stream) m_stream->setPaused(paused);
    emit runChanged();
    if (!paused) m_pause->wake();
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
    m_issueModel->sync(m_run.issues());
    emit runChanged();
}

void RunController::startRunProgressAnimation() {
    // Status "ACTIVE", progress and metrics back to zero, together with the rest of the run's
    // view model; every suggestion box closed, every node untested.
    m_run.reset();
    m_lastError.clear();
    m_pending = RunViewModel::noChange;
    m_suggestionsDue = false;
    // The run's ids stand for the list it starts with until it announces its own.
    m_hasRun = true;
    m_runIps = m_clusterIps;
    m_issueModel->sync(m_run.issues());
    m_issueModel->collapseAll();
    m_nodeModel->setRunAddresses(nodeAddresses());
    m_nodeModel->clearResults();
    emit statusChanged();
    emit runChanged();
    syncTimeline();
}

void RunController::stopRunProgressAnimation() { m_tick->stop(); }

void RunController::startElapsedTimer() {
    m_tick->start();
    emit elapsedChanged();
}

void RunController::abandonRun() {
    if (!m_stream) return;
    std::shared_ptr<RunStream> stream = std::move(m_stream);
    stream->abandon();
}

void RunController::stop() {
    abandonRun();
    flushBatch();  // what was applied before Stop stays shown, and its failures are polled for
    m_pause->setPaused(false);
    stopRunProgressAnimation();
    m_run.stop();
    emit runChanged();
    emit elapsedChanged();
    syncTimeline();
    m_pause->wake();
}

void RunController::applyEvent(const ValidationEvent &event) {
    const RunViewModel::ApplyResult applied = m_run.apply(event);
    m_pending |= applied.changes;
    if (applied.changes & RunViewModel::addressesChanged) {
        m_nodeModel->setRunAddresses(nodeAddresses());
        m_issueModel->refreshAddresses();
    }
    if (applied.testResult) m_nodeModel->record(*applied.testResult, event.step.value_or(""));
    // The inventory arrives with the inventory step's end and again with the completion.
    if (event.data.is_object()) {
        auto inv = event.data.find("inventory");
        if (inv != event.data.end() && inv->is_object()) m_nodeModel->setInventory(*inv);
    }
    // A failure asks for the suggestion poll; it starts once per batch (flushBatch), after the
    // batch's issues are shown, not once per failure with a flush of its own.
    if (applied.startSuggestions) m_suggestionsDue = true;
}

void RunController::flushBatch() {
    flush();
    if (std::exchange(m_suggestionsDue, false)) startSuggestionPoll();
}

void RunController::flush() {
    const unsigned changes = std::exchange(m_pending, RunViewModel::noChange);
    if (changes & RunViewModel::issuesChanged) m_issueModel->sync(m_run.issues());
    if (changes & RunViewModel::testResultsChanged) m_nodeModel->flush();
    if (changes & RunViewModel::timelineChanged) syncTimeline();
    if (changes & (RunViewModel::progressChanged | RunViewModel::metricsChanged | RunViewModel::issuesChanged))
        emit runChanged();
}

QCoro::Task<void> RunController::waitWhilePaused() {
    QPointer<RunController> self(this);
    auto waiting = m_pause->wait([self] { return alive(self); });
    co_await std::move(waiting);
}

RunEnd RunController::endRun(const RunEnd &end) {
    m_stream.reset();
    flush();
    m_issueModel->sync(m_run.issues());
    stopRunProgressAnimation();
    if (!end.logLine.empty()) qInfo().noquote() << QString::fromStdString(end.logLine);
    emit statusChanged();  // the round may have grown
    emit runChanged();
    return end;
}

void RunController::startSuggestionPoll() {
    QCoro::connect(fetchSuggestions(m_sessionId), this, [] {});
}

QCoro::Task<void> RunController::fetchSuggestions(std::string sessionId) {
    if (!isActive()) co_return;
    auto poll = m_poll->fetch(std::move(sessionId));
    co_await std::move(poll);
}

QCoro::Task<std::optional<RunEnd>> RunController::runValidationFlow(std::string sessionId,
                                                                    std::function<bool()> stillActive) {
    QPointer<RunController> self(this);
    abandonRun();  // an earlier flow still waiting ends now
    std::shared_ptr<RunStream> events = RunStream::create(m_pause->isPaused());
    m_stream = events;
    m_poll->cancel();
    m_sessionId = sessionId;
    startRunProgressAnimation();
    startElapsedTimer();
    auto current = [&] { return alive(self) && !events->isAbandoned() && stillActive(); };
    // Leaving without a verdict: the stream is left (its reader ends at its next event) and the
    // tick stops, unless a later run owns them by now.
    auto leave = [&] {
        if (alive(self) && m_stream == events) {
            abandonRun();
            stopRunProgressAnimation();
        }
        return std::optional<RunEnd>();
    };

    const std::int64_t round = m_run.beginRound();
    emit statusChanged();  // the round may have grown
    if (round > 1) {
        try {
            auto clearing = m_api.clearSuggestions(sessionId);
            co_await std::move(clearing);
        } catch (...) {
            // A stale suggestion list is harmless; the run goes on.
            logSwallowed("Clearing the old suggestions failed:", std::current_exception());
        }
        if (!current()) co_return leave();
    }

    {
        QCoro::AsyncGenerator<ValidationEvent> stream = m_api.runValidationStream(round, sessionId);
        events->startReading(std::move(stream), this);
    }

    std::optional<RunEnd> end;
    QElapsedTimer budget;
    budget.start();
    while (!end) {
        RunStream::Item item = co_await events->next();
        if (item.kind == RunStream::Item::abandoned || !current()) co_return leave();
        if (m_pause->isPaused()) {
            flushBatch();
            co_await waitWhilePaused();
            if (!current()) co_return leave();
            budget.restart();
        }
        switch (item.kind) {
        case RunStream::Item::event:
            applyEvent(item.value);
            break;
        case RunStream::Item::end: {
            flushBatch();
            const RunEnd finished = m_run.finishStream();
            if (finished.outcome == RunOutcome::noCompletion)
                m_lastError = QStringLiteral("The validation stream ended without a completion event.");
            end = endRun(finished);
            break;
        }
        case RunStream::Item::error:
            flushBatch();
            m_lastError = QString::fromStdString(item.errorText);
            end = endRun(m_run.failStream(item.errorText));
            break;
        case RunStream::Item::abandoned:
            break;
        }
        if (end) break;
        if (!events->hasQueued() || budget.elapsed() > kBatchBudgetMs) {
            flushBatch();
            if (budget.elapsed() > kBatchBudgetMs) {
                // Let the window draw what was applied.
                co_await QCoro::sleepFor(std::chrono::milliseconds(0));
                if (!current()) co_return leave();
            }
            budget.restart();
        }
    }
    co_return end;
}

}  // namespace velto
