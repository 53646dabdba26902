#pragma once

#include <chrono>
#include <optional>

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>

#include <QCoroTask>

class QNetworkAccessManager;

namespace velto::http {

// What came back from the server: its status code and the whole body.
struct HttpReply {
    int status = 0;
    QByteArray body;
};

enum class Method { Get, Post, Delete };

// Sends one request on the given manager and waits for the complete reply.
// - Any status the server answers (200, 404, 500, ...) is returned, never thrown; redirects are
//   not followed, so a 3xx is returned as it is.
// - A connection that fails, is refused, or drops before the reply is complete throws
//   NetworkError; so does a request still running when its manager's owner aborts it.
// - With a limit, a request that is still running after that long is aborted and throws
//   TimeoutError. Without a limit the request waits as long as the server takes.
// The manager must outlive the call or abort its replies before it goes away (see abortAll).
QCoro::Task<HttpReply> send(QNetworkAccessManager *manager, Method method, QNetworkRequest request,
                            QByteArray body = {},
                            std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Aborts every request still running on the manager; their callers get a NetworkError.
void abortAll(QNetworkAccessManager *manager);

// A request for `url` with redirects left to the caller.
QNetworkRequest makeRequest(const QString &url);

}  // namespace velto::http
