/*
 * Runs and tracks three kinds of ssh child processes for one client. The first kind is connection
 * masters shared by ordinary operations: a per-host reference count in m_sharedHosts, with control
 * sockets in a lazily made private directory. The second kind is dedicated tunnels (`ssh -N -L`),
 * keyed "host:agentPort" in m_tunnelProcesses and m_tunnelPorts. The third kind is gateway
 * masters, each carrying forwards added by `ssh -O forward`, recorded in m_forwards with a slot
 * count on the gateway. Readiness is never assumed: each process is polled for exit in 100 ms
 * steps while its local port or control socket is probed. teardown() terminates and releases every
 * tunnel and gateway, and resets the gateway failure count.
 */
#include "clients/ssh/ssh_port_forwards.h"

#include <algorithm>

#include <QCoroSignal>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include "clients/ssh/ssh_process.h"
#include "model/errors.h"

namespace velto {

using namespace std::chrono_literals;
using ssh_detail::ResolvedSshTarget;

namespace {
// Lets a process object end on its own and deletes it once it has.
void releaseProcess(std::unique_ptr<QProcess> process) {
    // Ownership is released first so the unique_ptr never deletes a QProcess that is still
    // running; a null pointer is simply ignored.
    QProcess *p = process.release();
    if (!p) return;
    if (p->state() == QProcess::NotRunning) p->deleteLater();
    else QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
}

// The node's address as the destination of a forward (an IPv6 literal in brackets).
QString forwardDestination(const QString &host) {
    // Example: "fe80::1" becomes "[fe80::1]", while "[::1]" and "node1" pass unchanged. The
    // brackets keep the address's colons apart from the colons that separate the fields of the -L
    // specification.
    return host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('[')) ? QLatin1Char('[') + host + QLatin1Char(']')
                                                                                 : host;
}
}  // namespace

// The agent port is the remote end of every tunnel and forward, and part of each tunnel key.
SshPortForwards::SshPortForwards(int agentPort) : m_agentPort(agentPort) {}
// Tearing down here means no tunnel or gateway process is left owned by a destroyed object.
SshPortForwards::~SshPortForwards() { teardown(); }

// ---- shared connections -------------------------------------------------------------------

void SshPortForwards::beginSharedConnection(const std::string &host) {
    // Counts nested begins per normalized host. Two begins for "node1" leave a count of 2, so
    // releaseSharedConnection must be called twice before it reports the last release.
    ++m_sharedHosts[ssh_detail::normalizeHost(QString::fromStdString(host)).toStdString()];
}

QString SshPortForwards::controlDirectory() {
    // Made once and reused for every shared socket and gateway socket. On failure the pointer is
    // reset, so the next call tries again and callers get an empty path meanwhile.
    if (!m_controlDir) {
        // Short and private: a socket path may hold about 100 bytes, and the socket lets
        // anyone who can reach it run commands as the operator on the node.
        m_controlDir = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/velto-mux-XXXXXX"));
        if (!m_controlDir->isValid()) {
            m_controlDir.reset();
            return {};
        }
        // Mode 0700 keeps other local users away from the control sockets inside.
        QFile::setPermissions(m_controlDir->path(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    return m_controlDir->path();
}

QStringList SshPortForwards::sharedConnectionArgs(const ResolvedSshTarget &target) {
    // Hosts outside a begin/end pair get no options, so ssh opens a connection of its own; the
    // same holds when no private directory could be made.
    if (!m_sharedHosts.count(target.host.toStdString())) return {};
    const QString dir = controlDirectory();
    if (dir.isEmpty()) return {};
    // "%C" lets ssh name the socket by a hash of the connection's parameters, which keeps the path
    // short. ControlPersist lets the master outlive its last client for the linger time.
    return {QStringLiteral("-o"), QStringLiteral("ControlMaster=auto"), QStringLiteral("-o"),
            QStringLiteral("ControlPath=") + dir + QStringLiteral("/%C"), QStringLiteral("-o"),
            QStringLiteral("ControlPersist=%1").arg(kSharedConnectionLinger)};
}

bool SshPortForwards::releaseSharedConnection(const std::string &key) {
    auto it = m_sharedHosts.find(key);
    if (it == m_sharedHosts.end()) return false;
    // True only when this call brings the count to zero or below; an unknown key answers false.
    // The entry is not erased here, which is left to forgetSharedConnection or
    // closeSharedConnection.
    return --it->second <= 0;
}

void SshPortForwards::forgetSharedConnection(const std::string &key) { m_sharedHosts.erase(key); }

QCoro::Task<void> SshPortForwards::closeSharedConnection(std::string key, ResolvedSshTarget target) {
    QStringList args = ssh_detail::nativeSshBaseArgs(target, 5s);
    // The arguments are built before the entry is erased: sharedConnectionArgs looks the host up,
    // and after the erase it would yield no ControlPath for `-O exit` to address.
    args << sharedConnectionArgs(target) << QStringLiteral("-O") << QStringLiteral("exit") << target.host;
    m_sharedHosts.erase(key);
    // Nothing is run for in-process targets, for hosts that fail isSafeHost, or when no control
    // directory was ever made, since no socket can exist then.
    if (!target.useNative || !ssh_detail::isSafeHost(target.host) || !m_controlDir) co_return;
    // Closing is best effort: a failed or timed-out `-O exit` is ignored.
    try {
        // Answers at once; "No such file" when no operation opened the connection.
        co_await ssh_detail::runProcess(ssh_detail::sshExecutable(), args, ssh_detail::resolveHomeDir(), 10s);
    } catch (const std::exception &) {
    }
}

// ---- tunnels of their own ------------------------------------------------------------------------------

QCoro::Task<bool> SshPortForwards::isProcessAlive(QProcess *process) {
    // A process counts as alive when it has not ended within 100 ms, so each check costs up to
    // that long.
    const bool ended = co_await ssh_detail::waitForExit(process, 100ms);
    co_return !ended;
}

QCoro::Task<bool> SshPortForwards::isTunnelUsable(int port) {
    QTcpSocket socket;
    // The probe answers whether a connection to the loopback port succeeds within about 800 ms.
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(port));
    QTimer wake;
    wake.setSingleShot(true);
    // Connection, error and the 800 ms limit all restart one zero-delay timer, so awaiting its
    // single timeout covers all three outcomes.
    QObject::connect(&socket, &QTcpSocket::connected, &wake, [&wake] { wake.start(0); });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &wake, [&wake] { wake.start(0); });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &wake, [&wake] { wake.start(0); });
    limit.start(800);
    // A connection that completed at once needs no wait.
    if (socket.state() != QAbstractSocket::ConnectedState) co_await qCoro(&wake, &QTimer::timeout);
    const bool ok = socket.state() == QAbstractSocket::ConnectedState;
    socket.abort();
    co_return ok;
}

QCoro::Task<std::optional<int>> SshPortForwards::reusableTunnel(std::string host) {
    // The key has the form "node1:9200": the host followed by the agent port.
    const std::string key = host + ":" + std::to_string(m_agentPort);
    if (m_tunnelPorts.count(key)) {
        auto it = m_tunnelProcesses.find(key);
        if (it != m_tunnelProcesses.end() && it->second) {
            QProcess *proc = it->second.get();
            // A tunnel is reused only when its process is alive and its port still accepts. An
            // alive process whose port no longer accepts is terminated, and its records are
            // dropped below so the caller opens a new one.
            if (co_await isProcessAlive(proc)) {
                const int port = m_tunnelPorts.count(key) ? m_tunnelPorts[key] : 0;
                bool usable = false;
                if (port > 0) usable = co_await isTunnelUsable(port);
                if (usable) co_return port;
                if (proc->state() != QProcess::NotRunning) proc->terminate();
            }
        }
        // The old process object is left to end on its own; it is deleted once it has.
        auto old = m_tunnelProcesses.find(key);
        if (old != m_tunnelProcesses.end()) {
            QProcess *p = old->second.release();
            if (p) {
                if (p->state() == QProcess::NotRunning) p->deleteLater();
                else QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
            }
            m_tunnelProcesses.erase(old);
        }
        m_tunnelPorts.erase(key);
    }
    co_return std::nullopt;
}

QCoro::Task<int> SshPortForwards::openTunnel(std::string host, ResolvedSshTarget target) {
    const std::string key = host + ":" + std::to_string(m_agentPort);

    // The OS picks a free port by binding port 0. The probe is closed before ssh starts so that
    // ssh can bind the port itself.
    int localPort = 0;
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress(QHostAddress::LocalHost), 0))
            throw BadStateError("SSH tunnel to " + host + ":" + std::to_string(m_agentPort) +
                                " failed to start (no free local port)");
        localPort = probe.serverPort();
        probe.close();
    }

    QStringList args = ssh_detail::nativeSshBaseArgs(target, 30s);
    // ExitOnForwardFailure makes ssh exit when it cannot bind the local port, which the loop below
    // sees as an ended process. ServerAlive 15 s × 3 ends a dead connection after about 45 s
    // without replies. The destination "localhost" is resolved on the node.
    args << QStringLiteral("-o") << QStringLiteral("ExitOnForwardFailure=yes") << QStringLiteral("-o")
         << QStringLiteral("ServerAliveInterval=15") << QStringLiteral("-o") << QStringLiteral("ServerAliveCountMax=3")
         << QStringLiteral("-N") << QStringLiteral("-L")
         << QStringLiteral("%1:localhost:%2").arg(localPort).arg(m_agentPort) << target.host;

    auto process = ssh_detail::startLongLivedSsh(ssh_detail::sshExecutable(), args);

    // The tunnel is ready once its local port accepts a connection: ssh binds it only after
    // the login, which on a busy workstation or a slow node takes longer than any fixed pause.
    // The wait is bounded by the login's own time-out; a process that ends meanwhile failed.
    constexpr auto kTunnelReadyLimit = 30s;
    QElapsedTimer waited;
    waited.start();
    bool ended = false;
    // Each round waits up to 100 ms for an exit, then probes for up to 800 ms, so the 30 s limit
    // is checked roughly once a second.
    while (true) {
        ended = co_await ssh_detail::waitForExit(process.get(), 100ms);
        if (ended) break;
        if (co_await isTunnelUsable(localPort)) {
            // The tunnel is recorded only once its port has accepted, so a failed start leaves no
            // entry behind.
            m_tunnelProcesses[key] = std::move(process);
            m_tunnelPorts[key] = localPort;
            co_return localPort;
        }
        if (waited.elapsed() > std::chrono::milliseconds(kTunnelReadyLimit).count()) break;
    }
    // Still running after the limit: the process is terminated and left to delete itself, and the
    // start is reported as failed.
    if (!ended) {
        process->terminate();
        QProcess *p = process.release();
        if (p->state() == QProcess::NotRunning) p->deleteLater();
        else QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
        throw BadStateError("SSH tunnel to " + host + ":" + std::to_string(m_agentPort) + " failed to start (local port " +
                            std::to_string(localPort) + " did not accept a connection within 30 s)");
    }
    // A crashed ssh reports exit -1, because its exit code carries no meaning then.
    const int code = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    const QString err = QString::fromUtf8(process->readAllStandardError()).trimmed();
    const QString out = QString::fromUtf8(process->readAllStandardOutput()).trimmed();
    // The message prefers standard error, then standard output, then Qt's start error when the
    // program could not be started.
    QString message = err.isEmpty() ? out : err;
    if (message.isEmpty() && process->error() == QProcess::FailedToStart) message = process->errorString();
    throw BadStateError("SSH tunnel to " + host + ":" + std::to_string(m_agentPort) + " failed to start (exit " +
                        std::to_string(code) + (message.isEmpty() ? std::string() : ": " + message.toStdString()) +
                        ")");
}

// ---- forwards over shared gateway connections ---------------------------------------------

void SshPortForwards::dropEndedGateways() {
    // A gateway whose master is missing or has ended is removed along with every forward recorded
    // on it. The forwards go first, because they hold raw pointers to the gateway.
    for (auto it = m_gateways.begin(); it != m_gateways.end();) {
        Gateway *g = it->get();
        if (g->master && g->master->state() != QProcess::NotRunning) {
            ++it;
            continue;
        }
        for (auto f = m_forwards.begin(); f != m_forwards.end();) {
            if (f->second.gateway == g) f = m_forwards.erase(f);
            else ++f;
        }
        releaseProcess(std::move(g->master));
        it = m_gateways.erase(it);
    }
}

QCoro::Task<std::unique_ptr<SshPortForwards::Gateway>> SshPortForwards::openGateway(ResolvedSshTarget target) {
    const QString dir = controlDirectory();
    if (dir.isEmpty()) throw BadStateError("no private directory for a shared connection");
    auto gateway = std::make_unique<Gateway>();
    gateway->target = target;
    // Each gateway gets its own socket name (gw1, gw2, …). ControlMaster=yes and ControlPersist=no
    // tie the socket's life to this one process.
    gateway->controlPath = dir + QStringLiteral("/gw%1").arg(++m_gatewaySerial);
    QStringList args = ssh_detail::nativeSshBaseArgs(target, 30s);
    args << QStringLiteral("-o") << QStringLiteral("ControlMaster=yes") << QStringLiteral("-o")
         << QStringLiteral("ControlPath=") + gateway->controlPath << QStringLiteral("-o")
         << QStringLiteral("ControlPersist=no") << QStringLiteral("-o") << QStringLiteral("ServerAliveInterval=15")
         << QStringLiteral("-o") << QStringLiteral("ServerAliveCountMax=3") << QStringLiteral("-N") << target.host;
    auto process = ssh_detail::startLongLivedSsh(ssh_detail::sshExecutable(), args);
    // The master makes its control socket once it has logged in; it is waited for, bounded
    // by the login's own time-out.
    QElapsedTimer waited;
    waited.start();
    bool ended = false;
    while (!(ended = co_await ssh_detail::waitForExit(process.get(), 100ms))) {
        // The control socket appears only after a successful login, so its existence marks the
        // gateway as ready.
        if (QFileInfo::exists(gateway->controlPath)) {
            gateway->master = std::move(process);
            co_return gateway;
        }
        if (waited.elapsed() > 30000) break;
    }
    QString message;
    if (ended) {
        message = QString::fromUtf8(process->readAllStandardError()).trimmed();
        if (message.isEmpty() && process->error() == QProcess::FailedToStart) message = process->errorString();
    } else {
        process->terminate();
        message = QStringLiteral("no control socket within 30 s");
    }
    releaseProcess(std::move(process));
    throw BadStateError("shared connection to " + target.host.toStdString() + " failed" +
                        (message.isEmpty() ? std::string() : ": " + ssh_detail::printableForError(message).toStdString()));
}

// Reserves a slot by raising the gateway's forward count before returning it. A caller that then
// fails must lower that count again, as forwardAgentPort does.
QCoro::Task<SshPortForwards::Gateway *> SshPortForwards::gatewayWithRoom(ResolvedSshTarget target) {
    while (true) {
        dropEndedGateways();
        for (auto &g : m_gateways) {
            if (g->forwards < kForwardsPerGateway) {
                ++g->forwards;
                co_return g.get();
            }
        }
        // The failure cap is reset only by teardown(), so once it is reached every call throws at
        // once.
        if (m_gatewayFailures >= kMaxGatewayFailures)
            throw BadStateError("no shared connection (" + std::to_string(m_gatewayFailures) + " failed to open)");
        // One gateway opens at a time; the others wait for it and then share it.
        if (m_gatewayOpening) {
            // The other callers poll every 50 ms while a gateway opens, then loop back and take a
            // slot on it.
            co_await QCoro::sleepFor(50ms);
            continue;
        }
        m_gatewayOpening = true;
        std::unique_ptr<Gateway> opened;
        std::exception_ptr failure;
        // The failure is caught so that m_gatewayOpening is cleared before the rethrow; otherwise
        // waiting callers would poll forever.
        try {
            opened = co_await openGateway(target);
        } catch (...) {
            failure = std::current_exception();
        }
        m_gatewayOpening = false;
        if (failure) {
            ++m_gatewayFailures;
            std::rethrow_exception(failure);
        }
        // The loop then runs again and reserves a slot on the new gateway.
        m_gateways.push_back(std::move(opened));
    }
}

QCoro::Task<void> SshPortForwards::cancelForward(Gateway *gateway, int port, QString remote) {
    QStringList args = ssh_detail::nativeSshBaseArgs(gateway->target, 5s);
    // The cancel names the same specification that `-O forward` added. It is best effort, and
    // errors are ignored.
    args << QStringLiteral("-S") << gateway->controlPath << QStringLiteral("-O") << QStringLiteral("cancel")
         << QStringLiteral("-L") << QStringLiteral("%1:%2:%3").arg(port).arg(remote).arg(m_agentPort)
         << gateway->target.host;
    try {
        co_await ssh_detail::runProcess(ssh_detail::sshExecutable(), args, ssh_detail::resolveHomeDir(), 10s);
    } catch (const std::exception &) {
    }
}

QCoro::Task<int> SshPortForwards::forwardAgentPort(std::string host, ResolvedSshTarget target) {
    // Forwards are keyed by the resolved host, unlike tunnels, which are keyed by host and agent
    // port.
    const std::string key = target.host.toStdString();
    const QString remote = forwardDestination(target.host);

    // Ended gateways are dropped first, so a forward on a dead master is never handed back.
    dropEndedGateways();
    if (auto it = m_forwards.find(key); it != m_forwards.end()) {
        // A copy is taken because the entry is erased and the code awaits before the gateway
        // pointer is used.
        const Forward kept = it->second;
        if (co_await isTunnelUsable(kept.port)) co_return kept.port;
        // Closed (cancelled, or the port lost): the record and its slot are given back.
        m_forwards.erase(key);
        dropEndedGateways();
        const auto holds = [&] {
            return std::any_of(m_gateways.begin(), m_gateways.end(), [&](const auto &g) { return g.get() == kept.gateway; });
        };
        // The raw pointer is used only while the gateway is still listed.
        if (holds()) co_await cancelForward(kept.gateway, kept.port, remote);
        // Looked up again after the wait: the gateway may be gone by now.
        for (auto &g : m_gateways)
            if (g.get() == kept.gateway && g->forwards > 0) --g->forwards;
    }

    Gateway *gateway = co_await gatewayWithRoom(target);
    std::string failure;
    // Two attempts are made, each on a freshly picked local port, in case the first port is taken
    // before ssh binds it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int localPort = 0;
        {
            QTcpServer probe;
            // A failed listen leaves `failure` empty, which the message below reports as "no free
            // local port".
            if (!probe.listen(QHostAddress(QHostAddress::LocalHost), 0)) break;
            localPort = probe.serverPort();
            probe.close();
        }
        QStringList args = ssh_detail::nativeSshBaseArgs(gateway->target, 10s);
        args << QStringLiteral("-S") << gateway->controlPath << QStringLiteral("-O") << QStringLiteral("forward")
             << QStringLiteral("-L") << QStringLiteral("%1:%2:%3").arg(localPort).arg(remote).arg(m_agentPort)
             << gateway->target.host;
        ssh_detail::ProcessOutcome run;
        try {
            run = co_await ssh_detail::runProcess(ssh_detail::sshExecutable(), args, ssh_detail::resolveHomeDir(), 15s);
        } catch (const std::exception &e) {
            // An exception from the run is treated like output on standard error, so its text
            // reaches the failure message.
            run.stdErr = QString::fromUtf8(e.what());
        }
        // The gateway may have ended meanwhile: it is looked up again, never trusted.
        const bool alive = std::any_of(m_gateways.begin(), m_gateways.end(), [&](const auto &g) {
            return g.get() == gateway && g->master && g->master->state() != QProcess::NotRunning;
        });
        if (!alive) {
            failure = "its shared connection ended";
            break;
        }
        // Exit 0 alone is not enough: the forward counts as working only when its local port
        // accepts.
        if (run.exitCode == 0 && co_await isTunnelUsable(localPort)) {
            m_forwards[key] = Forward{gateway, localPort};
            co_return localPort;
        }
        failure = "exit " + std::to_string(run.exitCode) +
                  (run.stdErr.trimmed().isEmpty() ? std::string()
                                                  : ": " + ssh_detail::printableForError(run.stdErr.trimmed()).toStdString());
    }
    // The reserved slot is given back on every failure path, provided the gateway is still listed.
    for (auto &g : m_gateways)
        if (g.get() == gateway && g->forwards > 0) --g->forwards;
    throw BadStateError("forward to " + host + ":" + std::to_string(m_agentPort) + " over a shared connection failed (" +
                        (failure.empty() ? std::string("no free local port") : failure) + ")");
}

void SshPortForwards::teardown() {
    // Tunnel processes are terminated without waiting; each deletes itself once it has ended.
    for (auto &[key, proc] : m_tunnelProcesses) {
        if (!proc) continue;
        if (proc->state() != QProcess::NotRunning) proc->terminate();
        // Not waited for: the object is released and removed once the process has ended.
        QProcess *p = proc.release();
        if (p->state() == QProcess::NotRunning) p->deleteLater();
        else QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
    }
    m_tunnelProcesses.clear();
    m_tunnelPorts.clear();
    // The gateways are terminated and released in the same way. Their forwards are then forgotten,
    // and the failure count is reset so gateways are tried again. Shared-connection counts and the
    // control directory are left untouched.
    for (auto &g : m_gateways) {
        if (g->master && g->master->state() != QProcess::NotRunning) g->master->terminate();
        releaseProcess(std::move(g->master));
    }
    m_gateways.clear();
    m_forwards.clear();
    m_gatewayFailures = 0;
}

}  // namespace velto
