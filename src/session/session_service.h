#pragma once

#include <memory>

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include "session/session_server.h"
#include "session/session_store.h"

namespace velto::session {

class SuggestionRefiner;

// An OpenAI-compatible chat endpoint that rewrites the rule-written suggestions.
struct LlmOptions {
    QString url;    // base URL; empty: no refinement
    QString model;
    QByteArray apiKey;  // read from the environment, never logged
    int timeoutMs = 20000;
};

struct ServiceOptions {
    QString database;  // see DatabaseUrl::parse
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 0;  // 0: a free port
    QByteArray token;
    qint64 maxBodyBytes = 64ll * 1024 * 1024;
    HttpLimits http;  // head size, time-outs and connection caps (maxBodyBytes above wins)
    // Threads that handle requests, each with its own database connection (see ServerOptions).
    int workers = 2;
    LlmOptions llm;
};

// The whole service: store, HTTP server and suggestion refiner in the calling thread, and the
// requests handled by `workers` threads of its own, each with its own database connection.
// Throws StorageError or std::runtime_error when the database or the port cannot be had.
class SessionService {
public:
    explicit SessionService(const ServiceOptions &options);
    ~SessionService();

    quint16 port() const { return m_port; }
    QString url() const;
    SessionStore &store() { return *m_store; }

private:
    ServiceOptions m_options;
    std::unique_ptr<SessionStore> m_store;
    std::unique_ptr<SuggestionRefiner> m_refiner;
    std::unique_ptr<SessionHttpServer> m_server;
    quint16 m_port = 0;
};

// The SQLite file of the embedded service under the user's data directory (created).
QString defaultDatabasePath();

}  // namespace velto::session
