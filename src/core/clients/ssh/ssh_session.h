#pragma once

// In-process SSH sessions (password or key logins) with libssh. A session object is used by
// one thread only: every operation runs start to end on a worker of sessionThreadPool().

#include <chrono>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QString>

#include "clients/ssh/ssh_target.h"

class QThreadPool;

namespace velto::ssh_detail {

class SshSessionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Worker threads for in-process sessions; sized for one per node of a large cluster, since
// each session blocks its thread while it waits for the network.
QThreadPool &sessionThreadPool();

class InProcessSession {
public:
    // knownHostsPath: where host keys are checked and first contacts remembered; absent
    // means the library's default file.
    InProcessSession(ResolvedSshTarget target, std::chrono::milliseconds timeout,
                     std::optional<QString> knownHostsPath);
    ~InProcessSession();  // closes everything still open
    InProcessSession(const InProcessSession &) = delete;
    InProcessSession &operator=(const InProcessSession &) = delete;

    // Connects (bounded by the time-out), checks the host key like accept-new and logs in
    // with the key file's keys, or else with the password.
    void connect();
    // Runs one command; answers everything it wrote to stdout and stderr, and stores its exit
    // status in *exitStatus when given (-1 when the server sent none). Bounded by the
    // session's time-out.
    QByteArray run(const QString &command, int *exitStatus = nullptr);

    void openSftp();
    // Creates one directory; answers false on any error (most often: it exists).
    bool sftpMkdir(const QString &path);
    // Creates or truncates remotePath and writes data to it.
    void sftpWriteBytes(const QString &remotePath, const QByteArray &data);
    // Streams a local file into remotePath block by block; never holds the whole file.
    void sftpWriteFile(const QString &remotePath, const QString &localPath);
    void closeSftp();

private:
    struct Impl;
    Impl *d;
};

}  // namespace velto::ssh_detail
