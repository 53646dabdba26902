#include "controllers/run_controller.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QDebug>
#include <QElapsedTimer>
#include <QTimer>

#include "controllers/node_address.h"
#include "engine/coordinator.h"
#include "engine/result_channel.h"
#include "model/json_decode.h"
#include "model/log.h"
#include "services/fennor_api.h"

namespace velto {

namespace {

// How long the flow applies events before it lets the window draw: well within a frame.
constexpr qint64 kBatchBudgetMs = 8;
// How many events the stream's reader may queue ahead of the flow.
constexpr std::size_t kReadAhead = 4096;

}  // namespace

// What the stream hands the flow: an event, its end, its error, or the run's abandonment.
struct RunStreamItem {
    enum Kind { event, end, error, abandoned } kind = event;
    ValidationEvent value;
    std::string errorText;
};

// One run's link between its stream and its flow. The stream is read by its own task, which
// queues the events here; the flow takes them from the queue. The reader runs at most a
// bounded number of events ahead and stops reading while the run is paused, so a paused run
// holds its stream as it would if the flow read it itself. Abandoning the run wakes the flow
// at once; the reader ends at once when it waits, else at the stream's next event, and
// leaving the stream cancels the run's remaining work.
struct RunTicket {
    bool abandoned = false;
    bool paused = false;
    bool readerWaiting = false;
    std::shared_ptr<detail::ResultChannel<RunStreamItem>> queue = std::make_shared<detail::ResultChannel<RunStreamItem>>();
    std::shared_ptr<detail::ResultChannel<int>> wakeups = std::make_shared<detail::ResultChannel<int>>();

    bool readerMayGoOn() const { return !paused && queue->size() < kReadAhead; }
    void wakeReader() {
        if (!readerWaiting || (!abandoned && !readerMayGoOn())) return;
        readerWaiting = false;
        wakeups->push(0);
    }
};

namespace {

QCoro::Task<void> readStream(QCoro::AsyncGenerator<ValidationEvent> stream, std::shared_ptr<RunTicket> ticket) {
    QElapsedTimer budget;
    budget.start();
    try {
        auto it = co_await stream.begin();
        while (it != stream.end()) {
            if (ticket->abandoned) co_return;
            ticket->queue->push(RunStreamItem{RunStreamItem::event, *it, {}});
            if (budget.elapsed() > kBatchBudgetMs) {
                // A stream that never waits (a local one) must not hold the window.
                co_await QCoro::sleepFor(std::chrono::milliseconds(0));
                budget.restart();
            }
            while (!ticket->abandoned && !ticket->readerMayGoOn()) {
                ticket->readerWaiting = true;
                co_await ticket->wakeups->next();
            }
            if (ticket->abandoned) co_return;
            co_await ++it;
        }
        if (!ticket->abandoned) ticket->queue->push(RunStreamItem{RunStreamItem::end, {}, {}});
    } catch (const std::exception &e) {
        if (!ticket->abandoned) ticket->queue->push(RunStreamItem{RunStreamItem::error, {}, e.what()});
    } catch (...) {
        if (!ticket->abandoned) ticket->queue->push(RunStreamItem{RunStreamItem::error, {}, "unknown error"});
    }
}

}  // namespace

RunController::RunController(FennorApi &api, QObject *parent)
    : Controller(parent), m_api(api), m_poll(new SuggestionPoll(api, m_run, this)),
      m_issueModel(new IssueListModel(this)), m_nodeModel(new NodeGridModel(this)) {
    m_run.setStatus("IDLE");
    m_issueModel->setAddressOf([this](const std::string &node) { return addressOf(node); });
    connect(m_poll, &SuggestionPoll::fetchingChanged, this, &RunController::runChanged);
    connect(m_poll, &SuggestionPoll::issuesChanged, this, [this] {
        m_issueModel->sync(m_run.issues());
        emit runChanged();
    });
}

void RunController::shutDown() {
    if (!isActive()) return;
    Controller::shutDown();
    m_poll->stop();
    abandonRun();
    stopRunProgressAnimation();
    emit pauseReleased();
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

QVariantList RunController::timeline() const {
    QVariantList rows;
    for (const TimelineStep &step : m_run.timelineSteps())
        rows << QVariantMap{{QStringLiteral("id"), QString::fromStdString(step.id)},
                            {QStringLiteral("name"), QString::fromStdString(step.name)},
                            {QStringLiteral("status"), QString::fromStdString(step.status)},
                            {QStringLiteral("message"), QString::fromStdString(step.message)},
                            {QStringLiteral("isolation"), QString::fromStdString(step.isolation)},
                            {QStringLiteral("startMs"), step.startTime ? step.startTime->toMSecsSinceEpoch() : qint64(-1)},
                            {QStringLiteral("elapsedMs"), step.elapsed ? qint64(step.elapsed->count()) : qint64(-1)}};
    return rows;
}

qint64 RunController::runStartedAtMs() const {
    return m_run.runStartedAt() ? m_run.runStartedAt()->toMSecsSinceEpoch() : -1;
}

void RunController::setPaused(bool paused) {
    if (m_isPaused == paused) return;
    m_isPaused = paused;
    if (m_ticket) {
        m_ticket->paused = paused;
        m_ticket->wakeReader();
    }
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
    m_issueModel->sync(m_run.issues());
    emit runChanged();
}

void RunController::startRunProgressAnimation() {
    // Status "ACTIVE", progress and metrics back to zero, together with the rest of the run's
    // view model; every suggestion box closed, every node untested.
    m_run.reset();
    m_lastError.clear();
    m_pending = RunViewModel::noChange;
    // The run's ids stand for the list it starts with until it announces its own.
    m_hasRun = true;
    m_runIps = m_clusterIps;
    m_issueModel->sync(m_run.issues());
    m_issueModel->collapseAll();
    m_nodeModel->setRunAddresses(nodeAddresses());
    m_nodeModel->clearResults();
    emit statusChanged();
    emit runChanged();
    emit timelineChanged();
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
        if (!isActive() || !m_run.runStartedAt()) return;
        m_run.tick();
        emit elapsedChanged();
    });
    m_elapsedTimer->start();
    emit elapsedChanged();
}

void RunController::abandonRun() {
    if (!m_ticket) return;
    std::shared_ptr<RunTicket> ticket = std::move(m_ticket);
    ticket->abandoned = true;
    ticket->queue->push(RunStreamItem{RunStreamItem::abandoned, {}, {}});
    ticket->wakeReader();
}

void RunController::stop() {
    abandonRun();
    flush();  // what was applied before Stop stays shown
    m_isPaused = false;
    stopRunProgressAnimation();
    m_run.stop();
    emit runChanged();
    emit elapsedChanged();
    emit timelineChanged();
    emit pauseReleased();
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
    if (applied.startSuggestions) {
        flush();  // the poll reads the issues
        startSuggestionPoll();
    }
}

void RunController::flush() {
    const unsigned changes = std::exchange(m_pending, RunViewModel::noChange);
    if (changes & RunViewModel::issuesChanged) m_issueModel->sync(m_run.issues());
    if (changes & RunViewModel::testResultsChanged) m_nodeModel->flush();
    if (changes & RunViewModel::timelineChanged) emit timelineChanged();
    if (changes & (RunViewModel::progressChanged | RunViewModel::metricsChanged | RunViewModel::issuesChanged))
        emit runChanged();
}

QCoro::Task<void> RunController::waitWhilePaused() {
    QPointer<RunController> self(this);
    while (alive(self) && m_isPaused) co_await qCoro(this, &RunController::pauseReleased);
}

RunEnd RunController::endRun(const RunEnd &end) {
    m_ticket.reset();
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
    auto ticket = std::make_shared<RunTicket>();
    ticket->paused = m_isPaused;
    m_ticket = ticket;
    m_poll->cancel();
    m_sessionId = sessionId;
    startRunProgressAnimation();
    startElapsedTimer();
    auto current = [&] { return alive(self) && !ticket->abandoned && stillActive(); };
    // Leaving without a verdict: the stream is left (its reader ends at its next event) and the
    // tick stops, unless a later run owns them by now.
    auto leave = [&] {
        if (alive(self) && m_ticket == ticket) {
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
        QCoro::Task<void> reading = readStream(std::move(stream), ticket);
        QCoro::connect(std::move(reading), this, [] {});
    }

    std::optional<RunEnd> end;
    QElapsedTimer budget;
    budget.start();
    while (!end) {
        RunStreamItem item = co_await ticket->queue->next();
        ticket->wakeReader();
        if (item.kind == RunStreamItem::abandoned || !current()) co_return leave();
        if (m_isPaused) {
            flush();
            co_await waitWhilePaused();
            if (!current()) co_return leave();
            budget.restart();
        }
        switch (item.kind) {
        case RunStreamItem::event:
            applyEvent(item.value);
            break;
        case RunStreamItem::end: {
            const RunEnd finished = m_run.finishStream();
            if (finished.outcome == RunOutcome::noCompletion)
                m_lastError = QStringLiteral("The validation stream ended without a completion event.");
            end = endRun(finished);
            break;
        }
        case RunStreamItem::error:
            m_lastError = QString::fromStdString(item.errorText);
            end = endRun(m_run.failStream(item.errorText));
            break;
        case RunStreamItem::abandoned:
            break;
        }
        if (end) break;
        if (ticket->queue->empty() || budget.elapsed() > kBatchBudgetMs) {
            flush();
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
