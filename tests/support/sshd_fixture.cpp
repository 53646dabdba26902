#include "support/sshd_fixture.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "clients/ssh/ssh_target.h"

extern char **environ;

namespace velto::test {

namespace {

pid_t g_sshdPid = 0;
bool g_removeAgentDir = false;
QTemporaryDir *g_tempDir = nullptr;

void stopServer() {
    if (g_sshdPid > 0) {
        ::kill(g_sshdPid, SIGTERM);
        int status = 0;
        ::waitpid(g_sshdPid, &status, 0);
        g_sshdPid = 0;
    }
    if (g_removeAgentDir) QDir(QStringLiteral("/opt/velto-agent")).removeRecursively();
    delete g_tempDir;
    g_tempDir = nullptr;
}

bool writeFile(const QString &path, const QByteArray &content, QFileDevice::Permissions perms = {}) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    f.write(content);
    f.close();
    if (perms) f.setPermissions(perms);
    return true;
}

constexpr QFileDevice::Permissions kExec = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                           QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                           QFileDevice::ExeOther;

int freePort() {
    QTcpServer s;
    if (!s.listen(QHostAddress::LocalHost, 0)) return 0;
    return s.serverPort();
}

bool accepts(int port) {
    QTcpSocket sock;
    sock.connectToHost(QHostAddress::LocalHost, quint16(port));
    return sock.waitForConnected(300);
}

QString randomPassword() {
    std::random_device rd;
    const char *alphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    QString p;
    for (int i = 0; i < 24; ++i) p += QLatin1Char(alphabet[rd() % 57]);
    return p;
}

}  // namespace

int runShell(const QString &commandLine, QString *out) {
    QProcess p;
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), commandLine});
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (out) *out = QString::fromUtf8(p.readAllStandardOutput());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

std::string g_skipReason;

SshdFixture *SshdFixture::get() {
    static SshdFixture *instance = [] {
        auto *f = new SshdFixture;
        if (!f->start(&g_skipReason)) {
            delete f;
            return static_cast<SshdFixture *>(nullptr);
        }
        std::atexit(stopServer);
        return f;
    }();
    return instance;
}

std::string SshdFixture::skipReason() { return g_skipReason; }

void SshdFixture::writeClientConfig(const QString &hostBlocks) {
    const QString base = QStringLiteral(
                             "# Fixed lines for every host (before any Host block).\n"
                             "UserKnownHostsFile %1/.ssh/known_hosts\n"
                             "GlobalKnownHostsFile /dev/null\n"
                             "IdentitiesOnly yes\n")
                             .arg(clientHome);
    writeFile(clientHome + "/.ssh/config", (base + hostBlocks).toUtf8());
    ssh_detail::resetSshConfigCache();
}

void SshdFixture::forgetKnownHosts() { QFile::remove(clientHome + "/.ssh/known_hosts"); }

void SshdFixture::setSwitch(const QString &name, bool on) {
    const QString path = ctlDir + "/" + name;
    if (on) writeFile(path, "1");
    else QFile::remove(path);
}

bool SshdFixture::start(std::string *why) {
    if (!QFileInfo(QStringLiteral("/usr/sbin/sshd")).isExecutable()) {
        *why = "the OpenSSH server /usr/sbin/sshd is not installed";
        return false;
    }
    if (::geteuid() != 0) {
        *why = "the SSH tests need root: the loopback sshd must switch users and the password test account is "
               "created with useradd";
        return false;
    }
    g_tempDir = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/velto-sshd-XXXXXX"));
    if (!g_tempDir->isValid()) {
        *why = "cannot create a temporary directory";
        return false;
    }
    dir = g_tempDir->path();
    QFile::setPermissions(dir, kExec | QFileDevice::WriteOwner);
    clientHome = dir + "/client-home";
    binDir = dir + "/bin";
    gpuDir = dir + "/gpu";
    ctlDir = dir + "/ctl";
    remoteHome = dir + "/remote-home";
    for (const QString &d : {clientHome + "/.ssh", binDir, gpuDir, ctlDir, remoteHome}) QDir().mkpath(d);
    QFile::setPermissions(clientHome + "/.ssh", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    runShell("chmod 0777 '" + ctlDir + "' && chmod 0755 '" + gpuDir + "' '" + binDir + "'");

    // Keys: the server's host key, two accepted client keys, one refused key.
    const QString keygen = QStringLiteral("ssh-keygen -q -N '' ");
    if (runShell(keygen + "-t ed25519 -f '" + dir + "/host_ed25519'") != 0 ||
        runShell(keygen + "-t ed25519 -f '" + dir + "/client_ed25519'") != 0 ||
        runShell(keygen + "-t rsa -b 2048 -m PEM -f '" + dir + "/client_rsa_pem'") != 0 ||
        runShell(keygen + "-t ed25519 -f '" + dir + "/other_ed25519'") != 0) {
        *why = "ssh-keygen failed";
        return false;
    }
    clientKey = dir + "/client_ed25519";
    rsaPemKey = dir + "/client_rsa_pem";
    otherKey = dir + "/other_ed25519";
    runShell("cat '" + clientKey + ".pub' '" + rsaPemKey + ".pub' > '" + dir + "/authorized_keys'");
    QString pub;
    runShell("cat '" + dir + "/host_ed25519.pub'", &pub);
    hostPublicKey = pub.section(' ', 0, 1).trimmed();

    // The password account.
    testUser = QStringLiteral("veltotest");
    testPassword = randomPassword();
    if (runShell("id -u veltotest >/dev/null 2>&1 || useradd -m -s /bin/sh veltotest") != 0 ||
        runShell("echo 'veltotest:" + testPassword + "' | chpasswd") != 0) {
        testUser.clear();
        testPassword.clear();
    }

    // Stand-ins on the remote PATH.
    writeFile(binDir + "/sudo",
              QStringLiteral("#!/bin/sh\n"
                             "# Password-less sudo unless the switch no-sudo is set.\n"
                             "[ -e '%1/no-sudo' ] && { echo 'sudo: a password is required' >&2; exit 1; }\n"
                             "[ \"$1\" = -n ] && shift\n"
                             "VELTO_VIA_SUDO=1 exec \"$@\"\n")
                  .arg(ctlDir)
                  .toUtf8(),
              kExec);
    writeFile(binDir + "/docker",
              QStringLiteral("#!/bin/sh\n"
                             "# Records every 'docker load -i FILE': path, size, checksum, whether via sudo.\n"
                             "if [ -e '%1/docker-needs-sudo' ] && [ -z \"$VELTO_VIA_SUDO\" ]; then\n"
                             "  echo 'permission denied while trying to connect to the Docker daemon socket' >&2; exit 1\n"
                             "fi\n"
                             "if [ \"$1\" = load ] && [ \"$2\" = -i ] && [ -f \"$3\" ]; then\n"
                             "  echo \"$3 $(stat -c %s \"$3\") $(sha256sum < \"$3\" | cut -d' ' -f1) ${VELTO_VIA_SUDO:+sudo}\" >> '%1/docker-loads'\n"
                             "  echo \"Loaded image: $(basename \"$3\" .tar):latest\"; exit 0\n"
                             "fi\n"
                             "echo \"docker: cannot $*\" >&2; exit 1\n")
                  .arg(ctlDir)
                  .toUtf8(),
              kExec);

    // A second port whose sessions find only the basic tools: no curl, no docker, no GPU tools.
    // It shows what an operator's node without those programs answers.
    bareDir = dir + "/bare-bin";
    QDir().mkpath(bareDir);
    for (const char *tool : {"sh", "bash", "mktemp", "rm", "mkdir", "mv", "chmod", "ls", "cat", "cut", "sleep",
                             "setsid", "pkill", "pgrep", "ps", "grep", "head", "tail", "awk", "sha256sum", "stat",
                             "uname", "hostname", "env", "true", "false", "id"}) {
        QString found;
        if (runShell(QStringLiteral("command -v ") + tool, &found) == 0 && found.trimmed().startsWith('/'))
            QFile::link(found.trimmed(), bareDir + "/" + tool);
    }
    QFile::link(binDir + "/sudo", bareDir + "/sudo");

    // Server configuration.
    const QString path = binDir + ":" + gpuDir + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    QDir().mkpath(QStringLiteral("/run/sshd"));
    g_removeAgentDir = !QFileInfo::exists(QStringLiteral("/opt/velto-agent"));
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePort();
        do barePort = freePort();
        while (barePort == port);
        const QString cfg = QStringLiteral(
                                "Port %1\n"
                                "Port %5\n"
                                "ListenAddress 127.0.0.1\n"
                                "HostKey %2/host_ed25519\n"
                                "PidFile %2/sshd.pid\n"
                                "AuthorizedKeysFile %2/authorized_keys\n"
                                "StrictModes no\n"
                                "PubkeyAuthentication yes\n"
                                "PasswordAuthentication yes\n"
                                "KbdInteractiveAuthentication no\n"
                                "PermitRootLogin yes\n"
                                "UsePAM no\n"
                                "AllowTcpForwarding yes\n"
                                "MaxStartups 200:30:400\n"
                                "MaxSessions 200\n"
                                "LoginGraceTime 60\n"
                                "LogLevel ERROR\n"
                                "Subsystem sftp internal-sftp\n"
                                "Match LocalPort %5\n"
                                "  SetEnv PATH=%6 HOME=%4\n"
                                "Match User root\n"
                                "  SetEnv PATH=%3 HOME=%4\n"
                                "Match User veltotest\n"
                                "  SetEnv PATH=%3\n")
                                .arg(port)
                                .arg(dir, path, remoteHome)
                                .arg(barePort)
                                .arg(bareDir);
        writeFile(dir + "/sshd_config", cfg.toUtf8());
        QString test;
        if (runShell("/usr/sbin/sshd -t -f '" + dir + "/sshd_config' 2>&1", &test) != 0) {
            *why = "sshd rejects the test configuration: " + test.toStdString();
            return false;
        }
        const std::string exe = "/usr/sbin/sshd";
        const std::string cfgPath = (dir + "/sshd_config").toStdString();
        const std::string logPath = (dir + "/sshd.log").toStdString();
        std::vector<char *> argv = {const_cast<char *>(exe.c_str()), const_cast<char *>("-D"),
                                    const_cast<char *>("-E"), const_cast<char *>(logPath.c_str()),
                                    const_cast<char *>("-f"), const_cast<char *>(cfgPath.c_str()), nullptr};
        // The server must not outlive this program, even when it is killed: it gets the
        // terminate signal when its parent dies, and its outputs go to the null device.
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            *why = "cannot start sshd";
            return false;
        }
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        g_sshdPid = pid;
        for (int i = 0; i < 100; ++i) {
            if (accepts(port)) break;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                g_sshdPid = 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (g_sshdPid > 0 && accepts(port) && accepts(barePort)) break;
        if (g_sshdPid > 0) ::kill(g_sshdPid, SIGTERM);
        g_sshdPid = 0;
    }
    if (g_sshdPid <= 0) {
        *why = "sshd did not come up on a loopback port";
        return false;
    }

    qputenv("HOME", clientHome.toUtf8());
    writeClientConfig();
    return true;
}

}  // namespace velto::test
