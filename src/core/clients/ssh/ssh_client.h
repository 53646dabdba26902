#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>

#include "clients/ssh/ssh_port_forwards.h"
#include "clients/ssh/ssh_target.h"

namespace velto {

// The result of every remote operation, native or in-process. Remote failures are reported
// here, never thrown. (The output members cannot be called stdout/stderr: those are macros.)
struct SshResult {
    bool success = false;
    std::string stdOut;               // trimmed standard output ("" when none)
    std::string stdErr;               // trimmed standard error ("" when none)
    std::optional<std::string> error;  // one line; absent on success

    static SshResult ok(std::string out, std::string err = {}) {
        return SshResult{true, std::move(out), std::move(err), std::nullopt};
    }
    static SshResult failure(std::string error, std::string out = {}, std::string err = {}) {
        return SshResult{false, std::move(out), std::move(err), std::move(error)};
    }
};

// Remote node access over SSH: the OpenSSH programs run as child processes, port-forward
// tunnels, and in-process sessions for password logins.
class SshClient {
public:
    // Paths the client writes to or starts. The defaults are the real ones; tests point the
    // logs into their own directory and the login shell at a stand-in. The debug logs are
    // written only when a path is set: by default only when VELTO_SSH_DEBUG=1, then in the
    // user's state directory (debugLogDirectory()). They are created 0600, and a log over
    // kDebugLogMaxBytes is rotated to one ".1" file, so two files at most are ever kept.
    struct Options {
        QString loginShell = QStringLiteral("/bin/zsh");
        QString sshDebugLogPath = defaultDebugLogPath(QStringLiteral("ssh-debug.log"));
        QString startDebugLogPath = defaultDebugLogPath(QStringLiteral("start-debug.log"));
    };
    static constexpr qint64 kDebugLogMaxBytes = 1024 * 1024;
    // $XDG_STATE_HOME/velto-fennor (~/.local/state/velto-fennor), created with mode 0700.
    static QString debugLogDirectory();
    // The file in debugLogDirectory() when VELTO_SSH_DEBUG is 1 or true; else empty (no log).
    static QString defaultDebugLogPath(const QString &fileName);

    SshClient();
    explicit SshClient(Options options);
    ~SshClient();
    SshClient(const SshClient &) = delete;
    SshClient &operator=(const SshClient &) = delete;

    static constexpr int kAgentPort = 9200;

    // Each operation resolves the node and the operator's settings to a target and runs over
    // the OpenSSH programs or an in-process session. A failure of the operator's SSH
    // configuration file itself (unreadable, not UTF-8) is thrown; every remote failure is
    // answered as an SshResult.
    QCoro::Task<SshResult> testConnection(std::string host, SshSettings settings);
    QCoro::Task<SshResult> detectArch(std::string host, SshSettings settings);
    QCoro::Task<SshResult> deployAgent(QByteArray bytes, std::string host, SshSettings settings,
                                       std::chrono::milliseconds timeout);
    QCoro::Task<SshResult> startAgent(std::string host, SshSettings settings, std::string nodeId);
    QCoro::Task<SshResult> detectGpuVendor(std::string host, SshSettings settings);
    QCoro::Task<SshResult> deployContainerImage(std::string host, SshSettings settings,
                                                std::string localPath);
    // Installs the multi-node launcher's key archive (launcher-keys.tar, see
    // services/cloud/launcher_keys.h) as `directory` (an absolute path of plain names, normally
    // /etc/velto-agent/ssh): root's, the directory 0755 (the agent lists it), every file 0600,
    // replacing
    // the keys of an earlier deployment. Needs sudo without a password; without it nothing is
    // changed and the answer says so.
    QCoro::Task<SshResult> installLauncherKeys(std::string host, SshSettings settings, std::string archivePath,
                                               std::string directory);

    // The agent and the launcher's keys in one run on the node: the executable and the key
    // archive travel as one upload (a tar stream on the command's input), one remote script
    // stages them in a fresh private directory, installs the agent as deployAgent does and,
    // once it is in place, the keys as installLauncherKeys does, then removes the directory.
    // Each part answers as its own call would: `agent` as deployAgent's result, `keys` as
    // installLauncherKeys's (absent when the agent failed or no key archive is given). Native
    // targets only use the single run; in-process sessions, and a node without tar, get the
    // two calls one after the other.
    struct AgentAndKeys {
        SshResult agent;
        std::optional<SshResult> keys;
    };
    QCoro::Task<AgentAndKeys> installAgentAndKeys(QByteArray bytes, std::string host, SshSettings settings,
                                                  std::chrono::milliseconds timeout,
                                                  std::optional<std::string> keyArchivePath, std::string keyDirectory);

    // Node-to-node copies of image archives (services/cloud/image_relay.h) need these three.
    // How the node's peers reach its sshd: the address, login and port this client uses for
    // it after the operator's configuration; `native` false for an in-process target (the
    // relay is not used for those).
    struct PeerAddress {
        std::string host;
        std::string user;
        int port = 0;
        bool native = false;
    };
    QCoro::Task<PeerAddress> peerAddress(std::string host, SshSettings settings);
    // Runs a composed command with `input` on its standard input (native targets only; an
    // in-process target answers a failure).
    QCoro::Task<SshResult> runCommandWithInput(std::string host, SshSettings settings, std::string command,
                                               QByteArray input, std::chrono::milliseconds timeout);
    // Copies a local file to remotePath (absolute, plain names only) with scp (native targets
    // only).
    QCoro::Task<SshResult> copyFile(std::string host, SshSettings settings, std::string localPath,
                                    std::string remotePath, std::chrono::milliseconds timeout);
    // Loads the archive at remotePath (absolute, plain names only) on the node as
    // deployContainerImage loads its upload, and answers as it does, once the file's SHA-256
    // is still sha256 (a file that no longer matches is never loaded); the file is removed.
    QCoro::Task<SshResult> loadImageFile(std::string host, SshSettings settings, std::string remotePath,
                                         std::string sha256);

    // Runs a shell command that the caller composed (every operand already checked or quoted)
    // on the node, e.g. the scheduler's commands on a login node. In-process sessions do not
    // report the exit status: such commands print what the caller needs to read.
    QCoro::Task<SshResult> runCommand(std::string host, SshSettings settings, std::string command,
                                      std::chrono::milliseconds timeout);

    // Between these two calls the native operations on `host` (ssh and scp) share one
    // connection: the first opens it (the ssh program's connection master, its socket in a
    // private directory of this client), the next ones open only a channel on it, which saves
    // a key exchange and a login each. The end closes it. In-process sessions are not
    // affected. A master left behind (the end never came) ends by itself after
    // kSharedConnectionLinger of disuse.
    void beginSharedConnection(const std::string &host);
    QCoro::Task<void> endSharedConnection(std::string host, SshSettings settings);
    static constexpr int kSharedConnectionLinger = SshPortForwards::kSharedConnectionLinger;
    std::size_t sharedConnectionCount() const { return m_portForwards.sharedConnectionCount(); }

    // A local port forwarded to the node's agent port; reused while it still works. Throws a
    // BadStateError when the ssh process ends during its start.
    QCoro::Task<int> setupTunnel(std::string host, SshSettings settings);
    // A local port forwarded to the node's agent port over a connection shared with other
    // nodes: one ssh connection master to a node (its "gateway") carries the forwards of up to
    // kForwardsPerGateway nodes, each added by a short-lived `ssh -O forward`, so reaching n
    // agents takes about n / kForwardsPerGateway ssh processes instead of n. The gateway
    // reaches each agent over the cluster's own network. Reused while its local port accepts.
    // Throws a BadStateError when no gateway can be opened, the master refuses the forward or
    // the node is reached in-process (password logins); setupTunnel is then the fallback. After
    // kMaxGatewayFailures gateways failed to open, none is tried again until teardownTunnels().
    QCoro::Task<int> forwardAgentPort(std::string host, SshSettings settings);
    static constexpr std::size_t kForwardsPerGateway = SshPortForwards::kForwardsPerGateway;
    static constexpr int kMaxGatewayFailures = SshPortForwards::kMaxGatewayFailures;

    // Sends the terminate signal to every tunnel process and gateway and forgets them.
    void teardownTunnels();

    // Number of tunnels of their own (setupTunnel) currently recorded.
    std::size_t tunnelCount() const { return m_portForwards.tunnelCount(); }
    // Number of gateway connections and of the forwards they carry.
    std::size_t gatewayCount() const { return m_portForwards.gatewayCount(); }
    std::size_t forwardCount() const { return m_portForwards.forwardCount(); }

private:
    struct ProcessResult {
        int exitCode = -1;
        QString stdOut;
        QString stdErr;
    };

    QCoro::Task<ssh_detail::ResolvedSshTarget> targetFor(std::string host, SshSettings settings);

    // `input` (when not empty) is the remote command's standard input.
    QCoro::Task<SshResult> runNativeSsh(ssh_detail::ResolvedSshTarget target, QString command,
                                         std::chrono::milliseconds timeout, QByteArray input = {});
    // Makes a fresh private directory on the node (mktemp) and copies localPath into it as
    // remoteName. Success answers the directory in stdOut; on any failure nothing is left.
    QCoro::Task<SshResult> stageNativeUpload(ssh_detail::ResolvedSshTarget target, std::string host, QString kind,
                                              QString localPath, QString remoteName,
                                              std::chrono::milliseconds timeout);
    QCoro::Task<SshResult> uploadAndRun(ssh_detail::ResolvedSshTarget target, std::string host, QString kind,
                                         QString local, QString name,
                                         std::function<QString(const QString &)> commandFor,
                                         std::chrono::milliseconds step);
    QCoro::Task<SshResult> runNativeScp(ssh_detail::ResolvedSshTarget target, QString localPath,
                                         QString remotePath, std::chrono::milliseconds timeout);
    QCoro::Task<SshResult> finishNativeRun(QString program, int exitCode, QString out, QString err,
                                            QStringList args, QString exe, std::chrono::milliseconds timeout,
                                            std::optional<QString> home, std::optional<QString> cfg,
                                            QByteArray input = {});
    QCoro::Task<ProcessResult> runViaLoginShell(QStringList args, QString executable,
                                                 std::chrono::milliseconds timeout, QByteArray input = {});
    static QString shellQuote(const QString &text);
    static bool shouldRetryInShell(const QString &stderrText, const QString &stdoutText);

    QCoro::Task<SshResult> runInProcess(ssh_detail::ResolvedSshTarget target, QString command,
                                         std::chrono::milliseconds timeout);

    void appendDebugLog(const QString &path, const QString &text) const;


    Options m_options;
    SshPortForwards m_portForwards{kAgentPort};
};

}  // namespace velto
