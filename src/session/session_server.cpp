#include "session/session_server.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QUrl>

#include <QDebug>
#include "session/session_error.h"

namespace velto::session {

namespace {

QByteArray encode(const Json &j) {
    const std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

Json parseBody(const QByteArray &bytes) {
    Json body = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (body.is_discarded()) throw RequestError(422, "the body is not JSON");
    if (!body.is_object()) throw RequestError(422, "the body must be a JSON object");
    return body;
}

}  // namespace

bool bearerMatches(const QByteArray &header, const QByteArray &token) {
    const QByteArray expected = "Bearer " + token;
    if (header.size() != expected.size()) return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < header.size(); ++i) diff |= static_cast<unsigned char>(header[i] ^ expected[i]);
    return diff == 0;
}

SessionHttpServer::SessionHttpServer(SessionStore &store, ServerOptions options, QObject *parent)
    : QAbstractHttpServer(parent), m_store(store), m_options(std::move(options)) {}

bool SessionHttpServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) {
    int status = 200;
    Json reply;
    try {
        if (!m_options.token.isEmpty() && !bearerMatches(request.value("Authorization"), m_options.token))
            throw RequestError(401, "a valid access token is required");
        if (request.body().size() > m_options.maxBodyBytes)
            throw RequestError(413, "the body is larger than " + std::to_string(m_options.maxBodyBytes) + " bytes");
        reply = route(request);
    } catch (const RequestError &e) {
        status = e.status();
        reply = {{"detail", e.what()}};
    } catch (const StorageError &e) {
        status = 500;
        reply = {{"detail", "the session store failed"}};
        qWarning().noquote() << "[session] storage error:" << e.what();
    } catch (const std::exception &e) {
        status = 500;
        reply = {{"detail", "internal error"}};
        qWarning().noquote() << "[session] error:" << e.what();
    }
    auto responder = makeResponder(request, socket);
    responder.write(encode(reply), "application/json", static_cast<QHttpServerResponder::StatusCode>(status));
    return true;
}

void SessionHttpServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) {
    auto responder = makeResponder(request, socket);
    responder.write(encode({{"detail", "not found"}}), "application/json", QHttpServerResponder::StatusCode::NotFound);
}

Json SessionHttpServer::route(const QHttpServerRequest &request) {
    using Method = QHttpServerRequest::Method;
    // Segments are split on the encoded path so that an encoded "/" stays inside its id.
    const QByteArray encoded = request.url().path(QUrl::FullyEncoded).toUtf8();
    std::vector<std::string> seg;
    for (const QByteArray &part : encoded.split('/'))
        if (!part.isEmpty()) seg.push_back(QByteArray::fromPercentEncoding(part).toStdString());
    const Method method = request.method();
    const auto notFound = [] { return RequestError(404, "no such request"); };
    const auto wrongMethod = [] { return RequestError(405, "method not allowed"); };
    if (seg.size() < 2 || seg[0] != "api" || seg[1] != "v1") throw notFound();
    seg.erase(seg.begin(), seg.begin() + 2);
    if (seg.size() == 1 && seg[0] == "health") return {{"status", "ok"}};
    if (seg.empty() || seg[0] != "sessions") throw notFound();
    if (seg.size() == 1) {
        if (method != Method::Post) throw wrongMethod();
        return m_store.createSession(parseBody(request.body()));
    }
    const std::string &sid = seg[1];
    if (!isPlainId(sid)) throw RequestError(422, "invalid session id");
    const std::size_t n = seg.size();
    if (n == 3 && seg[2] == "inventory") {
        if (method != Method::Post) throw wrongMethod();
        return m_store.pushInventory(sid, parseBody(request.body()));
    }
    if (n == 3 && seg[2] == "logs") {
        if (method != Method::Post) throw wrongMethod();
        return m_store.pushLogs(sid, parseBody(request.body()));
    }
    if (n == 3 && seg[2] == "suggestions") {
        if (method == Method::Get) return m_store.suggestions(sid);
        if (method == Method::Delete) return m_store.clearSuggestions(sid);
        throw wrongMethod();
    }
    if (n == 5 && seg[2] == "steps" && seg[4] == "config") {
        if (method != Method::Get) throw wrongMethod();
        return m_store.stepConfig(sid, seg[3]);
    }
    if (n == 5 && seg[2] == "steps" && seg[4] == "submit") {
        if (method != Method::Post) throw wrongMethod();
        std::vector<StoredSuggestion> created;
        Json reply = m_store.submitStep(sid, seg[3], parseBody(request.body()), &created);
        if (onSuggestions && !created.empty()) onSuggestions(sid, std::move(created));
        return reply;
    }
    if (n == 4 && seg[2] == "diagnostics" && seg[3] == "pending") {
        if (method != Method::Get) throw wrongMethod();
        return m_store.pendingDiagnostics(sid);
    }
    if (n == 5 && seg[2] == "diagnostics" && seg[4] == "result") {
        if (method != Method::Post) throw wrongMethod();
        return m_store.diagnosticResult(sid, seg[3], parseBody(request.body()));
    }
    if (n == 4 && seg[2] == "reports" && seg[3] == "generate") {
        if (method != Method::Post) throw wrongMethod();
        return m_store.generateReport(sid);
    }
    if (n == 3 && seg[2] == "reports") {
        if (method != Method::Get) throw wrongMethod();
        return m_store.listReports(sid);
    }
    if (n == 4 && seg[2] == "reports") {
        if (method != Method::Get) throw wrongMethod();
        return m_store.report(sid, seg[3]);
    }
    throw notFound();
}

}  // namespace velto::session
