#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QString>
#include <QStringList>

#include "controllers/controller.h"
#include "services/setup_flow.h"

namespace velto {

// The worker agents as the dashboard shows them: whether they run an older node list than the
// one uploaded last (then the workflow offers "Re-deploy Agents"), and why the last re-deploy
// failed, with the nodes that failed and their reasons.
class AgentsController : public Controller {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the page of the application")
    Q_PROPERTY(bool needsRedeploy READ needsRedeploy NOTIFY needsRedeployChanged)
    Q_PROPERTY(QString redeployError READ redeployError NOTIFY redeployFailureChanged)
    Q_PROPERTY(QStringList redeployFailedNodes READ redeployFailedNodes NOTIFY redeployFailureChanged)

public:
    using Controller::Controller;

    bool needsRedeploy() const { return m_needsRedeploy; }
    void setNeedsRedeploy(bool needs);

    // "" unless the last re-deploy failed; then the step's error text and one
    // "host: reason" line per failed node.
    QString redeployError() const { return m_redeployError; }
    QStringList redeployFailedNodes() const { return m_redeployFailedNodes; }
    void setRedeployFailure(const SetupStepSummary &failed);
    void clearRedeployFailure();

signals:
    void needsRedeployChanged();
    void redeployFailureChanged();

private:
    bool m_needsRedeploy = false;
    QString m_redeployError;
    QStringList m_redeployFailedNodes;
};

}  // namespace velto
