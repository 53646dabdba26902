#include "clients/ssh/ssh_process.h"

#include <memory>

#include <QCoroSignal>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

namespace velto::ssh_detail {

QString formatDuration(std::chrono::milliseconds d) {
    const qint64 totalMs = d.count() < 0 ? 0 : d.count();
    const qint64 hours = totalMs / 3'600'000;
    const qint64 minutes = (totalMs / 60'000) % 60;
    const qint64 seconds = (totalMs / 1000) % 60;
    const qint64 micros = (totalMs % 1000) * 1000;
    return QStringLiteral("%1:%2:%3.%4")
        .arg(hours)
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'))
        .arg(micros, 6, 10, QLatin1Char('0'));
}

ProcessTimeoutError::ProcessTimeoutError(std::chrono::milliseconds timeout)
    : std::runtime_error(("TimeoutException after " + formatDuration(timeout) + ": Future not completed")
                             .toStdString()) {}

QCoro::Task<bool> waitForExit(QProcess *process, std::chrono::milliseconds limit) {
    if (process->state() == QProcess::NotRunning) co_return true;
    QTimer wake;
    wake.setSingleShot(true);
    QTimer deadline;
    deadline.setSingleShot(true);
    bool ended = false;
    // Every connection has a timer of this frame as its context, so it goes away with the frame.
    QObject::connect(process, &QProcess::finished, &wake, [&ended, &wake] {
        ended = true;
        wake.start(0);
    });
    QObject::connect(process, &QProcess::errorOccurred, &wake, [&ended, &wake, process] {
        if (process->state() == QProcess::NotRunning) {
            ended = true;
            wake.start(0);
        }
    });
    QObject::connect(&deadline, &QTimer::timeout, &wake, [&wake] { wake.start(0); });
    deadline.start(limit);
    co_await qCoro(&wake, &QTimer::timeout);
    co_return ended || process->state() == QProcess::NotRunning;
}

QCoro::Task<ProcessOutcome> runProcess(QString program, QStringList args, std::optional<QString> home,
                                       std::chrono::milliseconds timeout, QByteArray input) {
    auto process = std::make_unique<QProcess>();
    auto env = QProcessEnvironment::systemEnvironment();
    if (home) env.insert(QStringLiteral("HOME"), *home);
    process->setProcessEnvironment(env);
    if (input.isEmpty()) process->setStandardInputFile(QProcess::nullDevice());
    process->start(program, args);
    if (!input.isEmpty()) {
        // Written from the event loop as the child reads; a child that ends early only drops it.
        process->write(input);
        process->closeWriteChannel();
    }
    const bool ended = co_await waitForExit(process.get(), timeout);
    if (!ended) {
        process->kill();
        process->waitForFinished(5000);
        throw ProcessTimeoutError(timeout);
    }
    if (process->error() == QProcess::FailedToStart)
        throw ProcessStartError(process->errorString().toStdString());
    ProcessOutcome out;
    out.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    out.stdOut = QString::fromUtf8(process->readAllStandardOutput());
    out.stdErr = QString::fromUtf8(process->readAllStandardError());
    co_return out;
}

}  // namespace velto::ssh_detail
