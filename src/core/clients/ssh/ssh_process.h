#pragma once

// Child processes with a time-out, awaited on the event loop.

#include <chrono>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>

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

}  // namespace velto::ssh_detail
