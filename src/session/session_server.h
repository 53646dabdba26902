#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include "session/http_front.h"
#include "session/session_store.h"

namespace velto::session {

struct ServerOptions {
    // When not empty, every request must carry "Authorization: Bearer <token>".
    QByteArray token;
    // Larger bodies are refused with 413 before they are read.
    qint64 maxBodyBytes = 64ll * 1024 * 1024;
    // Head size, time-outs and connection caps (maxBodyBytes above wins over the one here).
    HttpLimits http;
    // Threads that handle requests, each with its own connection to `database`, so that the
    // sessions of several clusters are parsed and checked side by side (on SQLite their writes
    // still take turns). 0: every request is handled in the server's thread with its store.
    int workers = 0;
    DatabaseUrl database;
};

class StorePool;

// The REST interface of the session service under "/api/v1/". Every answer is a JSON object:
// status 200 for success, otherwise {"detail": text} with 401, 404, 405, 409, 413, 422 or 500
// (and, from the HTTP front before a request is read whole, 400, 408, 431, 501, 503 or 505).
class SessionHttpServer : public QObject {
public:
    // Throws StorageError when a worker's connection cannot be opened.
    SessionHttpServer(SessionStore &store, ServerOptions options, QObject *parent = nullptr);
    ~SessionHttpServer() override;

    // The port listened on, 0 when the address cannot be had.
    quint16 listen(const QHostAddress &address, quint16 port);

    // Called with the suggestions a submission created, after its transaction committed; in a
    // worker's thread when there are workers.
    std::function<void(const std::string &sessionId, std::vector<StoredSuggestion>)> onSuggestions;

private:
    HttpAnswer handle(SessionStore &store, const HttpRequest &request);
    Json route(SessionStore &store, const HttpRequest &request);

    SessionStore &m_store;
    ServerOptions m_options;
    std::unique_ptr<StorePool> m_pool;
    HttpFront *m_front = nullptr;
};

// Constant-time comparison of the request's Authorization header with the expected token.
bool bearerMatches(const QByteArray &header, const QByteArray &token);

}  // namespace velto::session
