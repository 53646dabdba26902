#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QProcess>
#include <QTemporaryDir>

namespace velto::test {

// A PostgreSQL server of its own in a temporary directory, on 127.0.0.1 and a free port, with
// trust authentication for the user "velto". Run as "nobody" when the tests run as root (the
// server refuses root). Stopped and removed with the object.
class PostgresServer {
public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    // Empty when the server is running; otherwise why it could not start.
    const std::string &failure() const { return m_failure; }
    int port() const { return m_port; }
    // A database URL for the session service.
    std::string url() const;

    // The directory of the PostgreSQL programs, if the packages are installed.
    static std::optional<std::string> binDir();

private:
    bool runTool(const QString &tool, const QStringList &args, QString *output = nullptr);
    QStringList asServerUser(const QString &program, const QStringList &args) const;

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_server;
    std::string m_bin;
    std::string m_failure;
    int m_port = 0;
};

}  // namespace velto::test
