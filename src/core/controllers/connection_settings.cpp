/*
 * Stores the operator's connection inputs as typed text and turns them into what the setup flow
 * takes. parseSshInputs converts the four SSH strings, and slurmOptions builds trimmed Slurm
 * settings only when the launcher is enabled.
 */
#include "controllers/connection_settings.h"

namespace velto {

// All four inputs are replaced together, followed by a single changed signal.
void ConnectionSettings::setSshInputs(QString user, QString password, QString port, QString keyFile) {
    m_sshUser = std::move(user);
    m_sshPassword = std::move(password);
    m_sshPort = std::move(port);
    m_sshKeyFile = std::move(keyFile);
    emit changed();
}

void ConnectionSettings::setSshKeyFile(QString path) {
    m_sshKeyFile = std::move(path);
    emit changed();
}

SshSettings ConnectionSettings::sshSettings() const {
    // The inputs are parsed afresh on each call; no parsed form is stored.
    return parseSshInputs(m_sshUser.toStdString(), m_sshPassword.toStdString(), m_sshPort.toStdString(),
                          m_sshKeyFile.toStdString());
}

std::optional<SlurmOptions> ConnectionSettings::slurmOptions() const {
    // Nullopt whenever the launcher is off, whatever the Slurm fields hold.
    if (!m_slurmLauncher) return std::nullopt;
    SlurmOptions o;
    o.loginNode = m_slurmLoginNode.trimmed().toStdString();
    o.partition = m_slurmPartition.trimmed().toStdString();
    o.reservation = m_slurmReservation.trimmed().toStdString();
    o.agentPath = m_slurmAgentPath.trimmed().toStdString();
    return o;
}

// Unlike the setters, this emits no changed signal.
void ConnectionSettings::clearSshInputs() {
    m_sshUser.clear();
    m_sshPassword.clear();
    m_sshPort.clear();
    m_sshKeyFile.clear();
}

}  // namespace velto
