#pragma once

#include <string>

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>
#include <QString>
#include <QVariantList>

#include "controllers/workflow_rules.h"

namespace velto {

// The workflow's action states and the cloud session id. The rules that decide them are the
// pure functions of workflow_rules; this object holds the result and tells the views.
class WorkflowController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the page of the application")
    Q_PROPERTY(QVariantList actionStates READ actionStatesVariant NOTIFY actionStatesChanged)
    Q_PROPERTY(QString sessionId READ sessionIdText NOTIFY sessionIdChanged)

public:
    explicit WorkflowController(QObject *parent = nullptr);

    ActionState state(FlowAction action) const { return workflow_rules::stateOf(m_states, action); }
    const workflow_rules::ActionStates &states() const { return m_states; }
    void setState(FlowAction action, ActionState state);
    bool isActionEnabled(FlowAction action, bool reportGenerated) const {
        return workflow_rules::isActionEnabled(m_states, action, reportGenerated);
    }
    void unlockNext(FlowAction completed) { setStates(workflow_rules::unlockNext(m_states, completed)); }
    void unlockPostReportStates() { setStates(workflow_rules::unlockPostReportStates(m_states)); }

    // "N/A" until the facade's session id is known.
    const std::string &sessionId() const { return m_sessionId; }
    void setSessionId(std::string id);

signals:
    void actionStatesChanged();
    void sessionIdChanged();

private:
    void setStates(const workflow_rules::ActionStates &states);
    QVariantList actionStatesVariant() const;
    QString sessionIdText() const { return QString::fromStdString(m_sessionId); }

    workflow_rules::ActionStates m_states = workflow_rules::initialStates();
    std::string m_sessionId = "N/A";
};

}  // namespace velto
