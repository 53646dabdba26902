#pragma once

#include <optional>

#include <QObject>
#include <QString>
#include <QtQmlIntegration/qqmlintegration.h>

#include "clients/ssh/slurm_launcher.h"
#include "controllers/ssh_inputs.h"

namespace velto {

// What the operator types for reaching the nodes: the SSH inputs and, when the agents start
// through the Slurm scheduler of a login node, its settings. The wizard's upload step binds to
// these fields; the setup flow takes them as sshSettings() and slurmOptions().
class ConnectionSettings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the wizard")
    Q_PROPERTY(QString sshUserText MEMBER m_sshUser NOTIFY changed)
    Q_PROPERTY(QString sshPasswordText MEMBER m_sshPassword NOTIFY changed)
    Q_PROPERTY(QString sshPortText MEMBER m_sshPort NOTIFY changed)
    Q_PROPERTY(QString sshKeyFileText MEMBER m_sshKeyFile NOTIFY changed)
    // The agents start through the Slurm scheduler of a login node (empty: the first node).
    Q_PROPERTY(bool slurmLauncher MEMBER m_slurmLauncher NOTIFY changed)
    Q_PROPERTY(QString slurmLoginNodeText MEMBER m_slurmLoginNode NOTIFY changed)
    Q_PROPERTY(QString slurmPartitionText MEMBER m_slurmPartition NOTIFY changed)
    Q_PROPERTY(QString slurmReservationText MEMBER m_slurmReservation NOTIFY changed)
    // The agent executable on a path every node shares (empty: the deployed one).
    Q_PROPERTY(QString slurmAgentPathText MEMBER m_slurmAgentPath NOTIFY changed)

public:
    using QObject::QObject;

    void setSshInputs(QString user, QString password, QString port, QString keyFile);
    void setSshKeyFile(QString path);
    // The four SSH inputs as the facade takes them.
    SshSettings sshSettings() const;
    bool slurmLauncher() const { return m_slurmLauncher; }
    // The Slurm launcher's settings when it is chosen; the fields are trimmed.
    std::optional<SlurmOptions> slurmOptions() const;
    // Forgets the SSH inputs (the password among them).
    void clearSshInputs();

signals:
    void changed();

private:
    QString m_sshUser;
    QString m_sshPassword;
    QString m_sshPort;
    QString m_sshKeyFile;
    bool m_slurmLauncher = false;
    QString m_slurmLoginNode;
    QString m_slurmPartition;
    QString m_slurmReservation;
    QString m_slurmAgentPath;
};

}  // namespace velto
