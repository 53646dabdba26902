#include "clients/ssh/ssh_session.h"

#include <fcntl.h>

#include <chrono>
#include <mutex>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

namespace velto::ssh_detail {

namespace {

using Clock = std::chrono::steady_clock;

// Appends to a known-hosts file are made one at a time within the process.
std::mutex g_knownHostsMutex;

std::once_flag g_initOnce;

constexpr qint64 kSftpBlock = 64 * 1024;

}  // namespace

QThreadPool &sessionThreadPool() {
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(128);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}

struct InProcessSession::Impl {
    ResolvedSshTarget target;
    std::chrono::milliseconds timeout;
    std::optional<QString> knownHostsPath;
    Clock::time_point deadline;
    ssh_session session = nullptr;
    sftp_session sftp = nullptr;
    bool connected = false;

    std::string libError() const {
        const char *e = session ? ssh_get_error(session) : nullptr;
        return e && *e ? std::string(e) : std::string("unknown SSH error");
    }
    int remainingMs() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? int(std::min<long long>(left, 1'000'000'000)) : 0;
    }
    void checkDeadline(const char *what) const {
        if (Clock::now() >= deadline)
            throw SshSessionError(std::string(what) + " timed out after " +
                                  std::to_string(timeout.count() / 1000) + " s");
    }
    std::string sftpError(const std::string &what) const {
        return what + ": " + libError() + " (SFTP error " + std::to_string(sftp ? sftp_get_error(sftp) : -1) + ")";
    }
};

InProcessSession::InProcessSession(ResolvedSshTarget target, std::chrono::milliseconds timeout,
                                   std::optional<QString> knownHostsPath)
    : d(new Impl) {
    std::call_once(g_initOnce, [] { ssh_init(); });
    d->target = std::move(target);
    d->timeout = timeout;
    d->knownHostsPath = std::move(knownHostsPath);
    d->deadline = Clock::now() + timeout;
}

InProcessSession::~InProcessSession() {
    closeSftp();
    if (d->session) {
        if (d->connected) ssh_disconnect(d->session);
        ssh_free(d->session);
    }
    delete d;
}

void InProcessSession::connect() {
    d->session = ssh_new();
    if (!d->session) throw SshSessionError("Cannot create an SSH session");
    ssh_session s = d->session;
    const std::string host = d->target.host.toStdString();
    const unsigned int port = d->target.port > 0 ? unsigned(d->target.port) : 22u;
    const std::string user = d->target.user.isEmpty() ? std::string("root") : d->target.user.toStdString();
    const long seconds = std::max<long>(1, long(d->timeout.count() / 1000));
    const long usec = long((d->timeout.count() % 1000) * 1000);
    const int no = 0;
    ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds);
    if (d->timeout.count() < 1000) ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
    // The in-process path is only taken for nodes that the operator's configuration does not
    // describe; the library must not read any configuration file of its own.
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    // Every SFTP write waits for its status reply: with Nagle's algorithm each of these small
    // exchanges would also wait for the peer's delayed acknowledgement.
    const int yes = 1;
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &yes);
    std::string knownHosts;
    if (d->knownHostsPath) {
        knownHosts = d->knownHostsPath->toStdString();
        ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str());
    }

    if (ssh_connect(s) != SSH_OK) throw SshSessionError(d->libError());
    d->connected = true;

    // Host key: accepted and remembered on first contact, refused when it differs.
    switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
        break;
    case SSH_KNOWN_HOSTS_CHANGED:
        throw SshSessionError("Host key verification failed: the host key of " + host +
                              " has changed since it was remembered in " +
                              (knownHosts.empty() ? std::string("the known-hosts file") : knownHosts));
    case SSH_KNOWN_HOSTS_OTHER:
        throw SshSessionError("Host key verification failed: " + host +
                              " presented a key of another type than the one remembered in " +
                              (knownHosts.empty() ? std::string("the known-hosts file") : knownHosts));
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND: {
        std::lock_guard lock(g_knownHostsMutex);
        if (!knownHosts.empty()) {
            const QFileInfo fi(QString::fromStdString(knownHosts));
            QDir().mkpath(fi.absolutePath());
            QFile::setPermissions(fi.absolutePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                         QFileDevice::ExeOwner);
        }
        // Another session may have remembered this host while we waited for the lock.
        const auto again = ssh_session_is_known_server(s);
        if (again == SSH_KNOWN_HOSTS_CHANGED || again == SSH_KNOWN_HOSTS_OTHER)
            throw SshSessionError("Host key verification failed for " + host);
        if (again != SSH_KNOWN_HOSTS_OK && ssh_session_update_known_hosts(s) != SSH_OK)
            throw SshSessionError("Cannot remember the host key of " + host + ": " + d->libError());
        break;
    }
    case SSH_KNOWN_HOSTS_ERROR:
    default:
        throw SshSessionError("Host key check failed: " + d->libError());
    }

    // Keys from the identity file when it exists; otherwise the password.
    ssh_key key = nullptr;
    if (d->target.keyFilePath && !d->target.keyFilePath->isEmpty()) {
        const QString path = expandHome(*d->target.keyFilePath);
        QFile f(path);
        if (QFileInfo(path).isFile()) {
            if (!f.open(QIODevice::ReadOnly))
                throw SshSessionError("Cannot read key file " + path.toStdString() + ": " +
                                      f.errorString().toStdString());
            const QByteArray pem = f.readAll();
            const bool known = pem.contains("-----BEGIN OPENSSH PRIVATE KEY-----") ||
                               pem.contains("-----BEGIN RSA PRIVATE KEY-----");
            if (!known)
                throw SshSessionError("Unsupported private key in " + path.toStdString() +
                                      ": expected an OpenSSH or RSA private key block");
            if (ssh_pki_import_privkey_base64(pem.constData(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
                !key)
                throw SshSessionError("Cannot parse the private key in " + path.toStdString() +
                                      " (encrypted keys are not supported)");
        }
    }
    if (key) {
        const int rc = ssh_userauth_publickey(s, nullptr, key);
        ssh_key_free(key);
        if (rc != SSH_AUTH_SUCCESS)
            throw SshSessionError("Public key authentication failed for " + user + "@" + host + ": " +
                                  d->libError());
        return;
    }
    const std::string password = d->target.password ? d->target.password->toStdString() : std::string();
    int rc = ssh_userauth_password(s, nullptr, password.c_str());
    if (rc != SSH_AUTH_SUCCESS) {
        // Servers that ask for the password through keyboard-interactive prompts.
        const int methods = ssh_userauth_list(s, nullptr);
        if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
            int k = ssh_userauth_kbdint(s, nullptr, nullptr);
            for (int round = 0; k == SSH_AUTH_INFO && round < 4; ++round) {
                const int prompts = ssh_userauth_kbdint_getnprompts(s);
                for (int i = 0; i < prompts; ++i) ssh_userauth_kbdint_setanswer(s, unsigned(i), password.c_str());
                k = ssh_userauth_kbdint(s, nullptr, nullptr);
            }
            rc = k;
        }
    }
    if (rc != SSH_AUTH_SUCCESS)
        throw SshSessionError("Password authentication failed for " + user + "@" + host + ": " + d->libError());
}

QByteArray InProcessSession::run(const QString &command, int *exitStatus) {
    d->checkDeadline("Remote command");
    ssh_channel ch = ssh_channel_new(d->session);
    if (!ch) throw SshSessionError(d->libError());
    struct Guard {
        ssh_channel ch;
        ~Guard() {
            ssh_channel_close(ch);
            ssh_channel_free(ch);
        }
    } guard{ch};
    if (ssh_channel_open_session(ch) != SSH_OK) throw SshSessionError(d->libError());
    const QByteArray cmd = command.toUtf8();
    if (ssh_channel_request_exec(ch, cmd.constData()) != SSH_OK) throw SshSessionError(d->libError());
    QByteArray out;
    char buf[16384];
    for (;;) {
        d->checkDeadline("Remote command");
        bool got = false;
        for (int isStderr = 0; isStderr < 2; ++isStderr) {
            const int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, isStderr);
            if (n == SSH_ERROR) throw SshSessionError(d->libError());
            if (n > 0) {
                out.append(buf, n);
                got = true;
            }
        }
        if (got) continue;
        if (ssh_channel_is_eof(ch)) {
            // Drain anything that arrived together with the end of the streams.
            for (int isStderr = 0; isStderr < 2; ++isStderr) {
                int n;
                while ((n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, isStderr)) > 0) out.append(buf, n);
            }
            break;
        }
        if (ssh_channel_is_closed(ch)) break;
        const int waitMs = std::min(d->remainingMs(), 200);
        const int p = ssh_channel_poll_timeout(ch, waitMs, 0);
        if (p == SSH_ERROR) throw SshSessionError(d->libError());
    }
    if (exitStatus) *exitStatus = ssh_channel_get_exit_status(ch);
    return out;
}

void InProcessSession::openSftp() {
    d->checkDeadline("SFTP");
    d->sftp = sftp_new(d->session);
    if (!d->sftp) throw SshSessionError("Cannot open the SFTP channel: " + d->libError());
    if (sftp_init(d->sftp) != SSH_OK) {
        const std::string e = d->sftpError("Cannot open the SFTP channel");
        sftp_free(d->sftp);
        d->sftp = nullptr;
        throw SshSessionError(e);
    }
}

bool InProcessSession::sftpMkdir(const QString &path) {
    if (!d->sftp) return false;
    return sftp_mkdir(d->sftp, path.toUtf8().constData(), 0755) == SSH_OK;
}

namespace {
struct SftpFileGuard {
    sftp_file f = nullptr;
    ~SftpFileGuard() {
        if (f) sftp_close(f);
    }
};
}  // namespace

void InProcessSession::sftpWriteBytes(const QString &remotePath, const QByteArray &data) {
    if (!d->sftp) throw SshSessionError("SFTP channel is not open");
    SftpFileGuard g{sftp_open(d->sftp, remotePath.toUtf8().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
    if (!g.f) throw SshSessionError(d->sftpError("Cannot open " + remotePath.toStdString() + " for writing"));
    qint64 pos = 0;
    while (pos < data.size()) {
        d->checkDeadline("SFTP write");
        const qint64 n = std::min<qint64>(kSftpBlock, data.size() - pos);
        const ssize_t w = sftp_write(g.f, data.constData() + pos, size_t(n));
        if (w <= 0) throw SshSessionError(d->sftpError("Write to " + remotePath.toStdString() + " failed"));
        pos += w;
    }
    const int rc = sftp_close(g.f);
    g.f = nullptr;
    if (rc != SSH_OK) throw SshSessionError(d->sftpError("Closing " + remotePath.toStdString() + " failed"));
}

void InProcessSession::sftpWriteFile(const QString &remotePath, const QString &localPath) {
    if (!d->sftp) throw SshSessionError("SFTP channel is not open");
    QFile local(localPath);
    if (!local.open(QIODevice::ReadOnly))
        throw SshSessionError("Cannot read " + localPath.toStdString() + ": " + local.errorString().toStdString());
    SftpFileGuard g{sftp_open(d->sftp, remotePath.toUtf8().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
    if (!g.f) throw SshSessionError(d->sftpError("Cannot open " + remotePath.toStdString() + " for writing"));
    QByteArray block(int(kSftpBlock), Qt::Uninitialized);
    for (;;) {
        d->checkDeadline("SFTP write");
        const qint64 n = local.read(block.data(), kSftpBlock);
        if (n < 0)
            throw SshSessionError("Cannot read " + localPath.toStdString() + ": " + local.errorString().toStdString());
        if (n == 0) break;
        qint64 pos = 0;
        while (pos < n) {
            const ssize_t w = sftp_write(g.f, block.constData() + pos, size_t(n - pos));
            if (w <= 0) throw SshSessionError(d->sftpError("Write to " + remotePath.toStdString() + " failed"));
            pos += w;
        }
    }
    const int rc = sftp_close(g.f);
    g.f = nullptr;
    if (rc != SSH_OK) throw SshSessionError(d->sftpError("Closing " + remotePath.toStdString() + " failed"));
}

void InProcessSession::closeSftp() {
    if (d->sftp) {
        sftp_free(d->sftp);
        d->sftp = nullptr;
    }
}

}  // namespace velto::ssh_detail
