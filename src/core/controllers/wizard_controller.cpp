#include "controllers/wizard_controller.h"

namespace velto {

void WizardController::setSshInputs(QString user, QString password, QString port, QString keyFile) {
    m_sshUser = std::move(user);
    m_sshPassword = std::move(password);
    m_sshPort = std::move(port);
    m_sshKeyFile = std::move(keyFile);
    emit sshInputsChanged();
}

SshSettings WizardController::sshSettings() const {
    return parseSshInputs(m_sshUser.toStdString(), m_sshPassword.toStdString(), m_sshPort.toStdString(),
                          m_sshKeyFile.toStdString());
}

void WizardController::dispose() {
    if (!isMounted()) return;
    Controller::dispose();
    m_sshUser.clear();
    m_sshPassword.clear();
    m_sshPort.clear();
    m_sshKeyFile.clear();
}

}  // namespace velto
