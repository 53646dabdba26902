#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QtQmlIntegration/qqmlintegration.h>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include "clients/ssh/slurm_launcher.h"
#include "controllers/controller.h"
#include "reporting/scheduler_report.h"

namespace velto {

class FennorApi;

// The verdicts of the last run handed back to the scheduler on the operator's confirmation.
// review() reads the scheduler's nodes and opens the dialog: the failed nodes with the reason
// each would be drained with, and the passed nodes an earlier validation drained, which would
// be resumed. cancel() closes it and changes nothing; confirm() drains and resumes, and the
// changes stay listed (in the dialog and in the report) for the rest of the session.
class SchedulerController : public Controller {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the page of the application")
    // Whether the agents start through a scheduler that verdicts can go back to.
    Q_PROPERTY(bool available READ available NOTIFY stateChanged)
    Q_PROPERTY(bool dialogOpen READ dialogOpen NOTIFY stateChanged)
    // Reading the scheduler or applying the verdicts.
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    // One {"address", "node", "reason"} map per node to drain.
    Q_PROPERTY(QVariantList drainNodes READ drainNodes NOTIFY stateChanged)
    // One {"address", "node", "reason"} map per node to resume (its current drain reason).
    Q_PROPERTY(QVariantList resumeNodes READ resumeNodes NOTIFY stateChanged)
    // "" or why the scheduler could not be read or changed.
    Q_PROPERTY(QString error READ error NOTIFY stateChanged)
    // One line per change made after the last confirmation ("vtc-h4 (10.0.0.5) drained: ...").
    Q_PROPERTY(QStringList changeLines READ changeLines NOTIFY stateChanged)
    Q_PROPERTY(bool confirmed READ confirmed NOTIFY stateChanged)

public:
    using VerdictSource = std::function<SchedulerVerdicts()>;
    SchedulerController(FennorApi &api, VerdictSource verdicts, QObject *parent = nullptr);

    bool available() const;
    bool dialogOpen() const { return m_open; }
    bool busy() const { return m_busy; }
    QVariantList drainNodes() const;
    QVariantList resumeNodes() const;
    QString error() const { return m_error; }
    QStringList changeLines() const;
    bool confirmed() const { return m_confirmed; }

    // What the dialog proposes, and every change confirmed in this session, in order.
    const std::vector<SchedulerChange> &proposed() const { return m_proposed; }
    const std::vector<SchedulerChange> &changes() const { return m_changes; }

    // Awaitable forms of review and confirm; false when nothing was done (the page went away,
    // the scheduler could not be read or changed: see error()).
    QCoro::Task<bool> reviewTask();
    QCoro::Task<bool> confirmTask();

    Q_INVOKABLE void review();
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void confirm();

signals:
    void stateChanged();
    // Confirmed changes were made: a report written before does not list them.
    void changesMade();

private:
    FennorApi &m_api;
    VerdictSource m_verdicts;
    bool m_open = false;
    bool m_busy = false;
    bool m_applying = false;
    bool m_confirmed = false;
    QString m_error;
    std::vector<SchedulerChange> m_proposed;
    std::vector<SchedulerChange> m_lastApplied;
    std::vector<SchedulerChange> m_changes;
};

}  // namespace velto
