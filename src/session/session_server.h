#pragma once

#include <functional>
#include <memory>

#include <QAbstractHttpServer>
#include <QByteArray>

#include "session/session_store.h"

namespace velto::session {

struct ServerOptions {
    // When not empty, every request must carry "Authorization: Bearer <token>".
    QByteArray token;
    // Larger bodies are refused with 413 before they are parsed.
    qint64 maxBodyBytes = 64ll * 1024 * 1024;
};

// The REST interface of the session service under "/api/v1/". Every answer is a JSON object:
// status 200 for success, otherwise {"detail": text} with 401, 404, 405, 409, 413, 422 or 500.
class SessionHttpServer : public QAbstractHttpServer {
public:
    SessionHttpServer(SessionStore &store, ServerOptions options, QObject *parent = nullptr);

    // Called with the suggestions a submission created, after its transaction committed.
    std::function<void(const std::string &sessionId, std::vector<StoredSuggestion>)> onSuggestions;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    Json route(const QHttpServerRequest &request);

    SessionStore &m_store;
    ServerOptions m_options;
};

// Constant-time comparison of the request's Authorization header with the expected token.
bool bearerMatches(const QByteArray &header, const QByteArray &token);

}  // namespace velto::session
