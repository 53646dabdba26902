#include "clients/ssh/ssh_process.h"

#include <algorithm>
#include <memory>

#include <QCoroSignal>
#include <QFileInfo>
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

// ---- the OpenSSH programs ---------------------------------------------------------------

QString sshExecutable() {
    for (const char *p : {"/usr/bin/ssh", "/opt/homebrew/bin/ssh"})
        if (QFileInfo(QString::fromLatin1(p)).isFile()) return QString::fromLatin1(p);
    return QStringLiteral("ssh");
}

QString scpExecutable() {
    for (const char *p : {"/usr/bin/scp", "/opt/homebrew/bin/scp"})
        if (QFileInfo(QString::fromLatin1(p)).isFile()) return QString::fromLatin1(p);
    return QStringLiteral("scp");
}

QStringList nativeCommonArgs(const ResolvedSshTarget &target, std::chrono::milliseconds timeout,
                                 const char *portFlag) {
    QStringList args;
    if (const auto cfg = ssh_detail::sshConfigPath()) args << QStringLiteral("-F") << *cfg;
    const long long secs = std::clamp<long long>(timeout.count() / 1000, 1, 300);
    args << QStringLiteral("-o") << QStringLiteral("BatchMode=yes");
    args << QStringLiteral("-o") << QStringLiteral("ConnectTimeout=%1").arg(secs);
    args << QStringLiteral("-o") << QStringLiteral("StrictHostKeyChecking=accept-new");
    if (target.port > 0) args << QString::fromLatin1(portFlag) << QString::number(target.port);
    if (target.keyFilePath && !target.keyFilePath->isEmpty()) args << QStringLiteral("-i") << *target.keyFilePath;
    return args;
}

QStringList nativeSshBaseArgs(const ResolvedSshTarget &target, std::chrono::milliseconds timeout) {
    QStringList args = nativeCommonArgs(target, timeout, "-p");
    if (!target.user.isEmpty()) args << QStringLiteral("-l") << target.user;
    return args;
}

// A long-lived ssh process (a tunnel or a connection master) with no input, started with the
// HOME that holds the operator's SSH configuration.
std::unique_ptr<QProcess> startLongLivedSsh(const QString &ssh, const QStringList &args) {
    auto process = std::make_unique<QProcess>();
    auto env = QProcessEnvironment::systemEnvironment();
    if (const auto home = ssh_detail::resolveHomeDir()) env.insert(QStringLiteral("HOME"), *home);
    process->setProcessEnvironment(env);
    process->setStandardInputFile(QProcess::nullDevice());
    process->start(ssh, args);
    return process;
}

}  // namespace velto::ssh_detail
