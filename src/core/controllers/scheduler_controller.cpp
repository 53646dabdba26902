/*
 * Drives the scheduler dialog in two awaited steps. reviewTask snapshots the last run's verdicts,
 * reads the scheduler's nodes and builds the proposed drains and resumes. confirmTask sends those
 * proposals back and records what the scheduler reports. The flags m_open, m_busy, m_applying and
 * m_confirmed gate the order: confirm needs an open, idle, unconfirmed dialog, and cancel is
 * refused only while changes are being applied. Every state change is announced through
 * stateChanged for the view's properties.
 */
#include "controllers/scheduler_controller.h"

#include <QVariantMap>

#include "model/log.h"
#include "services/fennor_api.h"

namespace velto {

SchedulerController::SchedulerController(FennorApi &api, VerdictSource verdicts, QObject *parent)
    : Controller(parent), m_api(api), m_verdicts(std::move(verdicts)) {}

bool SchedulerController::available() const { return m_api.handsVerdictsToScheduler(); }

namespace {
// Keeps only the changes whose action equals `action`, in their original order, with one map per
// change.
QVariantList rows(const std::vector<SchedulerChange> &changes, const char *action) {
    QVariantList out;
    for (const SchedulerChange &c : changes) {
        if (c.action != action) continue;
        QVariantMap row;
        row.insert(QStringLiteral("address"), QString::fromStdString(c.address));
        row.insert(QStringLiteral("node"), QString::fromStdString(c.node));
        row.insert(QStringLiteral("reason"), QString::fromStdString(c.reason));
        out.push_back(row);
    }
    return out;
}
}  // namespace

QVariantList SchedulerController::drainNodes() const { return rows(m_proposed, "drain"); }
QVariantList SchedulerController::resumeNodes() const { return rows(m_proposed, "resume"); }

QStringList SchedulerController::changeLines() const {
    QStringList out;
    for (const SchedulerChange &c : m_lastApplied) {
        // Any action other than "drain" is worded as a resume.
        const std::string verb = c.action == "drain" ? "drained" : "resumed";
        QString line = QString::fromStdString((c.node.empty() ? c.address : c.node + " (" + c.address + ")") + " " +
                                              (c.applied ? verb : "not " + verb));
        if (c.applied && !c.reason.empty()) line += QStringLiteral(": ") + QString::fromStdString(c.reason);
        if (!c.applied) line += QStringLiteral(": ") + QString::fromStdString(c.error);
        out << line;
    }
    return out;
}

QCoro::Task<bool> SchedulerController::reviewTask() {
    // A second review while one runs, or with no scheduler, returns false and changes no state.
    if (m_busy || !available()) co_return false;
    // Held across the await; afterwards alive(self) decides whether members may still be touched.
    QPointer<SchedulerController> self(this);
    // The verdicts are taken before the read, so a run ending meanwhile does not change this
    // dialog; with no source there is nothing to propose.
    const SchedulerVerdicts verdicts = m_verdicts ? m_verdicts() : SchedulerVerdicts{};
    // The dialog opens at once, busy and empty, and earlier proposals and outcomes are cleared.
    m_open = true;
    m_busy = true;
    m_confirmed = false;
    m_error.clear();
    m_proposed.clear();
    m_lastApplied.clear();
    emit stateChanged();
    std::vector<SlurmNode> known;
    try {
        auto reading = m_api.schedulerNodes();
        known = co_await std::move(reading);
    } catch (const std::exception &e) {
        if (!alive(self)) co_return false;
        // On a failed read the dialog stays open with the error and no proposals.
        m_error = QString::fromUtf8(e.what());
    }
    if (!alive(self)) co_return false;
    m_busy = false;
    if (m_error.isEmpty()) {
        for (const auto &[address, reason] : verdicts.failed) {
            const SlurmNode *n = slurm::findNode(known, address);
            // A failed address the scheduler does not know is still proposed, with no node name
            // and a preset error text.
            m_proposed.push_back({address, n ? n->name : std::string(), "drain", reason, false,
                                  n ? std::string() : "not a node of the Slurm cluster"});
        }
        // As the scheduler will be asked: only nodes drained with this application's reason.
        for (const auto &address : verdicts.passed) {
            const SlurmNode *n = slurm::findNode(known, address);
            // A passed node is resumed only if its state mentions "drain" and its reason starts
            // with kReasonPrefix (rfind at 0 is a prefix test); unknown addresses are skipped.
            if (!n || n->state.find("drain") == std::string::npos || n->reason.rfind(slurm::kReasonPrefix, 0) != 0)
                continue;
            m_proposed.push_back({address, n->name, "resume", n->reason, false, ""});
        }
    }
    emit stateChanged();
    // True when the read succeeded, even if nothing was proposed.
    co_return m_error.isEmpty();
}

QCoro::Task<bool> SchedulerController::confirmTask() {
    // Confirming twice, or before the review has finished, does nothing.
    if (!m_open || m_busy || m_confirmed) co_return false;
    QPointer<SchedulerController> self(this);
    std::map<std::string, std::string> failed;
    std::vector<std::string> passed;
    for (const SchedulerChange &c : m_proposed) {
        // The proposals become the request again; a repeated drain address keeps only the last
        // reason.
        if (c.action == "drain") failed[c.address] = c.reason;
        else passed.push_back(c.address);
    }
    // With nothing to change the dialog simply closes.
    if (failed.empty() && passed.empty()) {
        m_open = false;
        emit stateChanged();
        co_return false;
    }
    m_busy = true;
    // Set so that cancel is ignored until the scheduler answers.
    m_applying = true;
    m_error.clear();
    emit stateChanged();
    std::vector<SchedulerChange> applied;
    try {
        auto apply = m_api.applySchedulerVerdicts(std::move(failed), std::move(passed));
        applied = co_await std::move(apply);
    } catch (const std::exception &e) {
        if (!alive(self)) co_return false;
        m_error = QString::fromUtf8(e.what());
    }
    if (!alive(self)) co_return false;
    m_busy = false;
    m_applying = false;
    // Only this confirmation's results feed changeLines, while m_changes accumulates across the
    // whole session for the report.
    m_confirmed = m_error.isEmpty();
    m_lastApplied = applied;
    m_changes.insert(m_changes.end(), applied.begin(), applied.end());
    emit stateChanged();
    // Listeners are told only when the scheduler returned changes, even if some of them failed.
    if (!applied.empty()) emit changesMade();
    co_return m_confirmed;
}

void SchedulerController::review() {
    // Starts the task without waiting; the result is dropped because the view reads the state
    // instead.
    QCoro::connect(reviewTask(), this, [](bool) {});
}

void SchedulerController::cancel() {
    if (m_applying) return;  // the scheduler is being changed; the outcome is shown
    m_open = false;
    m_proposed.clear();
    emit stateChanged();
}

void SchedulerController::confirm() {
    QCoro::connect(confirmTask(), this, [](bool) {});
}

}  // namespace velto
