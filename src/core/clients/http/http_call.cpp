#include "clients/http/http_call.h"

#include <coroutine>
#include <memory>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include "model/net_errors.h"

namespace velto::http {

namespace {

// Awaits QNetworkReply::finished. The connection is dropped again if the awaiting coroutine is
// destroyed while suspended, so a late signal never resumes a dead frame.
class ReplyFinished {
public:
    explicit ReplyFinished(QNetworkReply *reply) : m_reply(reply) {}
    // Moved only before it suspends (the task's await_transform passes it on by value).
    ReplyFinished(ReplyFinished &&other) noexcept : m_reply(other.m_reply) {}
    ReplyFinished &operator=(ReplyFinished &&) = delete;
    ~ReplyFinished() { QObject::disconnect(m_connection); }

    bool await_ready() const noexcept { return m_reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> handle) {
        m_connection = QObject::connect(m_reply, &QNetworkReply::finished, m_reply,
                                        [this, handle] {
                                            QObject::disconnect(m_connection);
                                            handle.resume();
                                        });
    }
    void await_resume() const noexcept {}

private:
    QNetworkReply *m_reply;
    QMetaObject::Connection m_connection;
};

bool isTransportFailure(QNetworkReply::NetworkError error) {
    // 1..199: connection and proxy errors; 300..399: protocol errors (malformed HTTP, an
    // unknown scheme). Content (2xx) and server (4xx) error codes only mirror the HTTP status.
    const int code = static_cast<int>(error);
    return (code >= 1 && code < 200) || (code >= 300 && code < 400);
}

// Marks replies created by send() so that abortAll finds only those.
constexpr const char *kOwnedProperty = "velto_http_call";

}  // namespace

QNetworkRequest makeRequest(const QString &url) {
    QNetworkRequest request{QUrl(url)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    return request;
}

QCoro::Task<HttpReply> send(QNetworkAccessManager *manager, Method method, QNetworkRequest request,
                            QByteArray body, std::optional<std::chrono::milliseconds> limit) {
    QNetworkReply *reply = nullptr;
    switch (method) {
    case Method::Get: reply = manager->get(request); break;
    case Method::Post: reply = manager->post(request, body); break;
    case Method::Delete: reply = manager->deleteResource(request); break;
    }
    reply->setProperty(kOwnedProperty, true);
    // The reply is deleted once this coroutine is done with it, whichever way it ends.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> guard(
        reply, [](QNetworkReply *r) { r->deleteLater(); });

    auto timedOut = std::make_shared<bool>(false);
    std::unique_ptr<QTimer> timer;
    if (limit) {
        timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        QObject::connect(timer.get(), &QTimer::timeout, reply, [reply, timedOut] {
            *timedOut = true;
            reply->abort();
        });
        timer->start(*limit);
    }

    co_await ReplyFinished(reply);
    if (timer) timer->stop();

    if (*timedOut)
        throw TimeoutError("no answer from " + request.url().toString().toStdString() + " within " +
                           std::to_string(limit->count() / 1000) + " s");
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (isTransportFailure(reply->error()) || !status.isValid())
        throw NetworkError(reply->errorString().toStdString());

    HttpReply out;
    out.status = status.toInt();
    out.body = reply->readAll();
    // A connection closed in the middle of the body is not always reported as an error; a
    // body shorter than its announced length is one. (Compressed bodies are announced with
    // their compressed length, so only plain ones can be compared.)
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && !reply->hasRawHeader("Content-Encoding") &&
        out.body.size() != length.toLongLong())
        throw NetworkError("connection closed after " + std::to_string(out.body.size()) + " of " +
                           std::to_string(length.toLongLong()) + " bytes of the reply");
    co_return out;
}

void abortAll(QNetworkAccessManager *manager) {
    // Aborting emits finished, which resumes each waiting request with a NetworkError.
    const auto replies = manager->findChildren<QNetworkReply *>(Qt::FindDirectChildrenOnly);
    for (QNetworkReply *reply : replies)
        if (reply->property(kOwnedProperty).toBool() && !reply->isFinished()) reply->abort();
}

}  // namespace velto::http
