#pragma once

// The long-lived ssh processes of one SshClient: local ports forwarded to the agents on the
// nodes (a tunnel of its own per node, or a forward over a gateway shared by many nodes) and
// the connection masters that native operations share between begin- and
// endSharedConnection. The client resolves the targets and refuses unsafe ones; this class
// starts, reuses and ends the processes.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include "clients/ssh/ssh_target.h"

class QProcess;
class QTemporaryDir;

namespace velto {

class SshPortForwards {
public:
    static constexpr int kSharedConnectionLinger = 30;  // seconds
    static constexpr std::size_t kForwardsPerGateway = 128;
    static constexpr int kMaxGatewayFailures = 3;

    // Every forward reaches `agentPort` on its node.
    explicit SshPortForwards(int agentPort);
    ~SshPortForwards();  // teardown()
    SshPortForwards(const SshPortForwards &) = delete;
    SshPortForwards &operator=(const SshPortForwards &) = delete;

    // ---- shared connections (keyed by the normalized node address)
    void beginSharedConnection(const std::string &host);
    // One end call: true when it was the last one (the record is kept for closing); false when
    // nothing is to be closed.
    bool releaseSharedConnection(const std::string &key);
    // Forgets the record without closing (its target could not be resolved).
    void forgetSharedConnection(const std::string &key);
    // Forgets the record and asks the connection master to exit (native, safe targets only).
    QCoro::Task<void> closeSharedConnection(std::string key, ssh_detail::ResolvedSshTarget target);
    // "-o ControlMaster=auto ..." for a target between begin- and endSharedConnection, else
    // nothing.
    QStringList sharedConnectionArgs(const ssh_detail::ResolvedSshTarget &target);
    std::size_t sharedConnectionCount() const { return m_sharedHosts.size(); }

    // ---- tunnels of their own (keyed by the node as the caller names it)
    // The recorded tunnel's port while its process lives and the port accepts; a stale tunnel
    // is terminated and forgotten, and nothing is answered.
    QCoro::Task<std::optional<int>> reusableTunnel(std::string host);
    // Starts a tunnel to `target` and records it. Throws a BadStateError when it does not start.
    QCoro::Task<int> openTunnel(std::string host, ssh_detail::ResolvedSshTarget target);

    // ---- forwards over gateways (native targets with a safe address only)
    QCoro::Task<int> forwardAgentPort(std::string host, ssh_detail::ResolvedSshTarget target);

    // Sends the terminate signal to every tunnel process and gateway and forgets them.
    void teardown();

    std::size_t tunnelCount() const { return m_tunnelPorts.size(); }
    std::size_t gatewayCount() const { return m_gateways.size(); }
    std::size_t forwardCount() const { return m_forwards.size(); }

private:
    struct Gateway {
        ssh_detail::ResolvedSshTarget target;
        QString controlPath;
        std::unique_ptr<QProcess> master;
        std::size_t forwards = 0;  // forwards carried or being added
    };
    struct Forward {
        Gateway *gateway = nullptr;
        int port = 0;
    };

    static QCoro::Task<bool> isProcessAlive(QProcess *process);
    static QCoro::Task<bool> isTunnelUsable(int port);
    // A gateway with room for one more forward (reserved), opened to `target` when none has.
    QCoro::Task<Gateway *> gatewayWithRoom(ssh_detail::ResolvedSshTarget target);
    QCoro::Task<std::unique_ptr<Gateway>> openGateway(ssh_detail::ResolvedSshTarget target);
    // Forgets the gateways whose master has ended, with their forwards.
    void dropEndedGateways();
    QCoro::Task<void> cancelForward(Gateway *gateway, int port, QString remote);
    // The private directory for control sockets; "" when it cannot be made.
    QString controlDirectory();

    int m_agentPort;
    std::map<std::string, int> m_sharedHosts;  // normalized address -> begin calls not yet ended
    std::unique_ptr<QTemporaryDir> m_controlDir;
    std::map<std::string, std::unique_ptr<QProcess>> m_tunnelProcesses;
    std::map<std::string, int> m_tunnelPorts;
    std::vector<std::unique_ptr<Gateway>> m_gateways;
    std::map<std::string, Forward> m_forwards;  // normalized address -> its forward
    bool m_gatewayOpening = false;
    int m_gatewayFailures = 0;
    int m_gatewaySerial = 0;
};

}  // namespace velto
