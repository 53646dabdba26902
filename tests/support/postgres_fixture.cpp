#include "support/postgres_fixture.h"

#include <QDir>
#include <QTcpServer>
#include <QThread>

#include <csignal>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

namespace velto::test {

namespace {
int freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}
bool runningAsRoot() { return ::geteuid() == 0; }
}  // namespace

std::optional<std::string> PostgresServer::binDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::optional<std::string> best;
    for (const auto &entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const fs::path candidate = entry.path() / "bin" / "postgres";
        if (fs::exists(candidate, ec)) best = (entry.path() / "bin").string();
    }
    return best;
}

QStringList PostgresServer::asServerUser(const QString &program, const QStringList &args) const {
    QStringList out;
    if (runningAsRoot())
        out << QStringLiteral("setpriv") << QStringLiteral("--reuid=nobody") << QStringLiteral("--regid=nogroup")
            << QStringLiteral("--clear-groups") << QStringLiteral("--");
    out << program << args;
    return out;
}

bool PostgresServer::runTool(const QString &tool, const QStringList &args, QString *output) {
    const QStringList command = asServerUser(QString::fromStdString(m_bin) + "/" + tool, args);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(m_dir.path());
    process.start(command.front(), command.mid(1));
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        m_failure = tool.toStdString() + " did not finish";
        return false;
    }
    const QString text = QString::fromLocal8Bit(process.readAll());
    if (output) *output = text;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_failure = tool.toStdString() + " failed: " + text.toStdString();
        return false;
    }
    return true;
}

PostgresServer::PostgresServer() {
    auto bin = binDir();
    if (!bin) {
        m_failure = "PostgreSQL is not installed (scripts/setup.sh installs it)";
        return;
    }
    m_bin = *bin;
    if (!m_dir.isValid()) {
        m_failure = "no temporary directory";
        return;
    }
    if (runningAsRoot()) {
        const passwd *nobody = ::getpwnam("nobody");
        if (!nobody || ::chown(m_dir.path().toLocal8Bit().constData(), nobody->pw_uid, nobody->pw_gid) != 0) {
            m_failure = "cannot hand the data directory to nobody";
            return;
        }
    }
    const QString data = m_dir.path() + QStringLiteral("/data");
    if (!runTool(QStringLiteral("initdb"), {QStringLiteral("-D"), data, QStringLiteral("-U"), QStringLiteral("velto"),
                                            QStringLiteral("--auth=trust"), QStringLiteral("-E"), QStringLiteral("UTF8"),
                                            QStringLiteral("--no-sync")}))
        return;
    for (int attempt = 0; attempt < 5 && !m_server; ++attempt) {
        m_port = freePort();
        const QStringList command = asServerUser(
            QString::fromStdString(m_bin) + QStringLiteral("/postgres"),
            {QStringLiteral("-D"), data, QStringLiteral("-k"), m_dir.path(), QStringLiteral("-h"),
             QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(m_port), QStringLiteral("-c"),
             QStringLiteral("max_connections=40")});
        auto server = std::make_unique<QProcess>();
        server->setProcessChannelMode(QProcess::MergedChannels);
        server->start(command.front(), command.mid(1));
        if (!server->waitForStarted(10000)) continue;
        bool ready = false;
        for (int i = 0; i < 300 && server->state() == QProcess::Running; ++i) {
            QString ignored;
            if (runTool(QStringLiteral("pg_isready"),
                        {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(m_port)},
                        &ignored)) {
                ready = true;
                break;
            }
            QThread::msleep(100);
        }
        if (ready) {
            m_server = std::move(server);
            m_failure.clear();
        } else {
            server->kill();
            server->waitForFinished();
            m_failure = "postgres did not start: " + QString::fromLocal8Bit(server->readAll()).toStdString();
        }
    }
}

PostgresServer::~PostgresServer() {
    if (m_server && m_server->state() == QProcess::Running) {
        // SIGINT is the fast shutdown: open connections are closed, nothing is waited for.
        ::kill(pid_t(m_server->processId()), SIGINT);
        if (!m_server->waitForFinished(20000)) {
            m_server->kill();
            m_server->waitForFinished();
        }
    }
}

std::string PostgresServer::url() const {
    return "postgresql://velto@127.0.0.1:" + std::to_string(m_port) + "/postgres";
}

}  // namespace velto::test
