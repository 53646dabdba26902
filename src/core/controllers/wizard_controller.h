#pragma once

#include <QString>

#include "controllers/controller.h"
#include "controllers/ssh_inputs.h"

namespace velto {

// The setup wizard: whether it is shown, its step, and the operator's SSH inputs. The wizard's
// own sequences (upload and check, deploy, start) will live here beside them.
class WizardController : public Controller {
    Q_OBJECT
    Q_PROPERTY(bool showWizard READ showWizard NOTIFY wizardChanged)
    Q_PROPERTY(bool wizardTransitioning READ wizardTransitioning NOTIFY wizardChanged)
    Q_PROPERTY(int wizardStep READ wizardStep NOTIFY wizardChanged)
    Q_PROPERTY(QString sshUserText MEMBER m_sshUser NOTIFY sshInputsChanged)
    Q_PROPERTY(QString sshPasswordText MEMBER m_sshPassword NOTIFY sshInputsChanged)
    Q_PROPERTY(QString sshPortText MEMBER m_sshPort NOTIFY sshInputsChanged)
    Q_PROPERTY(QString sshKeyFileText MEMBER m_sshKeyFile NOTIFY sshInputsChanged)

public:
    using Controller::Controller;

    bool showWizard() const { return m_showWizard; }
    bool wizardTransitioning() const { return m_wizardTransitioning; }
    int wizardStep() const { return m_wizardStep; }

    void setSshInputs(QString user, QString password, QString port, QString keyFile);
    // The four inputs as the facade takes them.
    SshSettings sshSettings() const;

    // Clears the inputs (the password among them) when the page goes away.
    void dispose() override;

signals:
    void wizardChanged();
    void sshInputsChanged();

private:
    bool m_showWizard = true;
    bool m_wizardTransitioning = false;
    int m_wizardStep = 0;
    QString m_sshUser;
    QString m_sshPassword;
    QString m_sshPort;
    QString m_sshKeyFile;
};

}  // namespace velto
