#pragma once

// Child processes with a time-out, awaited on the event loop, and what every start of the
// OpenSSH programs shares: their paths and common arguments.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>

#include "clients/ssh/ssh_target.h"

class QProcess;

namespace velto::ssh_detail {

// A child that outlived its time-out (it has been killed). The text reads
// "TimeoutException after H:MM:SS.ffffff: Future not completed".
class ProcessTimeoutError : public std::runtime_error {
public:
    explicit ProcessTimeoutError(std::chrono::milliseconds timeout);
};

// A child that could not be started at all.
class ProcessStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ProcessOutcome {
    int exitCode = -1;
    QString stdOut;
    QString stdErr;
};

// "H:MM:SS.ffffff", e.g. 0:02:00.000000.
QString formatDuration(std::chrono::milliseconds d);

// Waits until the process has ended or the limit has passed; answers whether it ended.
QCoro::Task<bool> waitForExit(QProcess *process, std::chrono::milliseconds limit);

// Starts program with args (stdin from the null device, or `input` when it is not empty, the
// channel closed after it; HOME set when home is given), waits
// at most timeout, and answers the exit code and both outputs as text. A child that is still
// running at the time-out is killed and ProcessTimeoutError thrown; a program that cannot be
// started throws ProcessStartError.
QCoro::Task<ProcessOutcome> runProcess(QString program, QStringList args, std::optional<QString> home,
                                       std::chrono::milliseconds timeout, QByteArray input = {});

// The ssh and scp programs: the system's when installed, else the names (found on PATH).
QString sshExecutable();
QString scpExecutable();
// The options every native run passes: the operator's configuration file (when there is one),
// batch mode, the connect time-out (the operation's, 1 to 300 s), accept-new host keys, then
// the port (after `portFlag`, "-p" for ssh, "-P" for scp) and the identity file when given.
QStringList nativeCommonArgs(const ResolvedSshTarget &target, std::chrono::milliseconds timeout,
                             const char *portFlag);
// nativeCommonArgs for ssh, followed by the login name when given.
QStringList nativeSshBaseArgs(const ResolvedSshTarget &target, std::chrono::milliseconds timeout);
// A long-lived ssh process (a tunnel or a connection master) with no input, started with the
// HOME that holds the operator's SSH configuration.
std::unique_ptr<QProcess> startLongLivedSsh(const QString &ssh, const QStringList &args);

}  // namespace velto::ssh_detail
