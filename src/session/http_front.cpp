#include "session/http_front.h"

#include <algorithm>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

#include "model/json.h"

namespace velto::session {

namespace {

constexpr int kLingerMs = 2000;  // after a refusal, the client's unread bytes are discarded this long

const char *reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 422: return "Unprocessable Content";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
    }
}

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~': return true;
    default: return false;
    }
}

// A refusal of the head: the status and the detail text.
struct HeadError {
    int status;
    std::string detail;
};

// Parses the request line and the header lines (without the blank line that ends them).
HttpRequest parseHead(const QByteArray &head, bool &http10) {
    const QList<QByteArray> lines = head.split('\n');
    auto stripCr = [](QByteArray line) {
        if (line.endsWith('\r')) line.chop(1);
        return line;
    };
    const QByteArray requestLine = stripCr(lines.value(0));
    const QList<QByteArray> parts = requestLine.split(' ');
    if (parts.size() != 3 || parts[0].isEmpty() || parts[1].isEmpty())
        throw HeadError{400, "malformed request line"};
    for (char c : parts[0])
        if (!isTokenChar(c)) throw HeadError{400, "malformed request line"};
    if (parts[2] == "HTTP/1.0") http10 = true;
    else if (parts[2] == "HTTP/1.1") http10 = false;
    else if (parts[2].startsWith("HTTP/")) throw HeadError{505, "only HTTP/1.1 and HTTP/1.0 are served"};
    else throw HeadError{400, "malformed request line"};
    HttpRequest request;
    request.method = parts[0];
    request.target = parts[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = stripCr(lines[i]);
        if (line.isEmpty()) continue;
        if (line.startsWith(' ') || line.startsWith('\t')) throw HeadError{400, "folded header lines are not accepted"};
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) throw HeadError{400, "malformed header line"};
        const QByteArray name = line.left(colon).toLower();
        for (char c : name)
            if (!isTokenChar(c)) throw HeadError{400, "malformed header name"};
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (value.contains('\0')) throw HeadError{400, "malformed header value"};
        auto [it, fresh] = request.headers.emplace(name, value);
        if (!fresh) {
            // Repeated headers are joined as a list; a repeated Authorization or Host is refused.
            if (name == "authorization" || name == "host") throw HeadError{400, "repeated " + name.toStdString() + " header"};
            it->second += ", " + value;
        }
    }
    return request;
}

// The body's length from Content-Length: -1 when there is none. Copies of the header (or a
// list in one) must all name the same number; anything else could be read two ways.
qint64 contentLength(const HttpRequest &request) {
    if (request.headers.count("transfer-encoding"))
        throw HeadError{501, "Transfer-Encoding is not supported: send the body with a Content-Length"};
    auto it = request.headers.find("content-length");
    if (it == request.headers.end()) return -1;
    qint64 length = -1;
    for (const QByteArray &raw : it->second.split(',')) {
        const QByteArray item = raw.trimmed();
        if (item.isEmpty() || item.size() > 18) throw HeadError{400, "invalid Content-Length"};
        for (char c : item)
            if (c < '0' || c > '9') throw HeadError{400, "invalid Content-Length"};
        const qint64 value = item.toLongLong();
        if (length >= 0 && value != length) throw HeadError{400, "conflicting Content-Length headers"};
        length = value;
    }
    return length;
}

}  // namespace

DecodedHead decodeRequestHead(const QByteArray &head) {
    DecodedHead out;
    try {
        out.request = parseHead(head, out.http10);
        out.length = contentLength(out.request);
    } catch (const HeadError &e) {
        out.refusal = HttpAnswer{e.status, HttpFront::detailBody(e.detail)};
    }
    return out;
}

QByteArray HttpRequest::header(const QByteArray &lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? QByteArray() : it->second;
}

struct HttpFront::Connection {
    enum class State { Idle, Head, Body, Busy, Closing };
    QTcpSocket *socket = nullptr;
    QTimer *timer = nullptr;
    QByteArray client;
    QByteArray buffer;
    State state = State::Idle;
    HttpRequest request;
    qint64 bodyLength = 0;
    bool http10 = false;
    bool dropped = false;
};

QByteArray HttpFront::detailBody(const std::string &detail) {
    const std::string text = Json{{"detail", detail}}.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

HttpFront::HttpFront(HttpLimits limits, HeadCheck checkHead, Handler handler, QObject *parent)
    : HttpFront(
          limits, std::move(checkHead),
          AsyncHandler([handler = std::move(handler)](HttpRequest request, Reply reply) { reply(handler(request)); }),
          parent) {}

HttpFront::HttpFront(HttpLimits limits, HeadCheck checkHead, AsyncHandler handler, QObject *parent)
    : QObject(parent), m_limits(limits), m_checkHead(std::move(checkHead)), m_handler(std::move(handler)) {}

HttpFront::~HttpFront() {
    for (Connection *c : std::as_const(m_connections)) {
        c->socket->disconnect(this);
        c->socket->abort();
        delete c->socket;
        delete c;
    }
    m_connections.clear();
    for (Connection *c : m_dropped) delete c;
    for (Connection *c : m_orphans) delete c;
}

quint16 HttpFront::listen(const QHostAddress &address, quint16 port) {
    m_server = new QTcpServer(this);
    if (!m_server->listen(address, port)) return 0;
    connect(m_server, &QTcpServer::newConnection, this, &HttpFront::accept);
    // Out of descriptors the server pauses accepting; it tries again shortly rather than
    // stopping for good (or spinning on a listening socket it cannot accept from).
    connect(m_server, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        QTimer::singleShot(100, this, [this] { m_server->resumeAccepting(); });
    });
    return m_server->serverPort();
}

void HttpFront::accept() {
    for (Connection *c : m_dropped) delete c;
    m_dropped.clear();
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        const QByteArray client = socket->peerAddress().toString().toLatin1();
        if (m_open >= m_limits.maxConnections || m_perClient.value(client) >= m_limits.maxConnectionsPerClient) {
            // Answered without reading anything: the socket is closed once the answer is out.
            const QByteArray body = detailBody("too many connections");
            socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromHost();
            if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
            continue;
        }
        auto *c = new Connection;
        c->socket = socket;
        c->client = client;
        socket->setParent(nullptr);
        socket->setReadBufferSize(64 * 1024);
        c->timer = new QTimer(socket);
        c->timer->setSingleShot(true);
        m_connections.insert(socket, c);
        ++m_open;
        ++m_perClient[client];
        connect(c->timer, &QTimer::timeout, this, [this, c] {
            if (c->state == Connection::State::Head || c->state == Connection::State::Body)
                refuse(c, 408, "the request took too long");
            else
                drop(c);
        });
        connect(socket, &QTcpSocket::readyRead, this, [this, c] { onReadable(c); });
        connect(socket, &QTcpSocket::disconnected, this, [this, c] { drop(c); });
        connect(socket, &QTcpSocket::bytesWritten, this, [c] {
            // A refusal is out: stop writing, keep discarding what the client still sends.
            if (c->state == Connection::State::Closing && c->socket->bytesToWrite() == 0)
                ::shutdown(int(c->socket->socketDescriptor()), SHUT_WR);
        });
        armTimer(c, m_limits.idleTimeoutMs);
        if (socket->bytesAvailable() > 0) onReadable(c);
    }
}

void HttpFront::armTimer(Connection *c, int ms) { c->timer->start(ms); }

void HttpFront::onReadable(Connection *c) {
    if (c->dropped) return;
    // While a request is handled the rest stays in the socket (its read buffer is bounded).
    if (c->state == Connection::State::Busy) return;
    if (c->state == Connection::State::Closing) {
        c->socket->skip(c->socket->bytesAvailable());
        return;
    }
    c->buffer += c->socket->readAll();
    process(c);
}

void HttpFront::process(Connection *c) {
    while (!c->dropped && c->state != Connection::State::Closing && c->state != Connection::State::Busy) {
        if (c->state == Connection::State::Idle) {
            // Blank lines before a request are allowed and skipped.
            qsizetype skip = 0;
            while (skip < c->buffer.size() && (c->buffer[skip] == '\r' || c->buffer[skip] == '\n')) ++skip;
            c->buffer.remove(0, skip);
            if (c->buffer.isEmpty()) return;
            c->state = Connection::State::Head;
            armTimer(c, m_limits.headTimeoutMs);
        }
        if (c->state == Connection::State::Head) {
            qsizetype end = c->buffer.indexOf("\r\n\r\n");
            qsizetype endLength = 4;
            const qsizetype bare = c->buffer.indexOf("\n\n");
            if (bare >= 0 && (end < 0 || bare < end)) {
                end = bare;
                endLength = 2;
            }
            if (end < 0) {
                if (c->buffer.size() > m_limits.maxHeadBytes)
                    refuse(c, 431, "the request head is larger than " + std::to_string(m_limits.maxHeadBytes) + " bytes");
                return;
            }
            if (end > m_limits.maxHeadBytes) {
                refuse(c, 431, "the request head is larger than " + std::to_string(m_limits.maxHeadBytes) + " bytes");
                return;
            }
            const QByteArray head = c->buffer.left(end);
            c->buffer.remove(0, end + endLength);
            DecodedHead decoded = decodeRequestHead(head);
            if (decoded.refusal) {
                respond(c, *decoded.refusal, false, true);
                return;
            }
            c->request = std::move(decoded.request);
            c->http10 = decoded.http10;
            const qint64 length = decoded.length;
            if (std::optional<HttpAnswer> refusal = m_checkHead(c->request)) {
                respond(c, *refusal, c->request.method == "HEAD", true);
                return;
            }
            // A request without a length has no body.
            if (length > m_limits.maxBodyBytes) {
                refuse(c, 413, "the body is larger than " + std::to_string(m_limits.maxBodyBytes) + " bytes");
                return;
            }
            // A client that waits for leave to send its body gets it once the head passed.
            if (length > 0 && c->request.header("expect").toLower() == "100-continue")
                c->socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            c->bodyLength = std::max<qint64>(length, 0);
            c->state = Connection::State::Body;
            armTimer(c, m_limits.bodyTimeoutMs);
        }
        if (c->state == Connection::State::Body) {
            if (c->buffer.size() < c->bodyLength) return;
            c->request.body = c->buffer.left(c->bodyLength);
            c->buffer.remove(0, c->bodyLength);
            const QByteArray connection = c->request.header("connection").toLower();
            const bool close = connection.contains("close") || (c->http10 && !connection.contains("keep-alive"));
            // The handler may answer from another thread: the answer comes back to this one.
            c->state = Connection::State::Busy;
            c->timer->stop();
            const bool headOnly = c->request.method == "HEAD";
            HttpRequest request = std::move(c->request);
            c->request = HttpRequest{};
            m_handler(std::move(request), [this, c, headOnly, close](HttpAnswer answer) {
                QMetaObject::invokeMethod(
                    this, [this, c, headOnly, close, answer = std::move(answer)] { answered(c, answer, headOnly, close); },
                    Qt::QueuedConnection);
            });
            return;
        }
    }
}

void HttpFront::answered(Connection *c, const HttpAnswer &answer, bool headOnly, bool close) {
    if (c->dropped) {
        m_orphans.erase(std::remove(m_orphans.begin(), m_orphans.end(), c), m_orphans.end());
        delete c;
        return;
    }
    c->state = Connection::State::Idle;
    respond(c, answer, headOnly, close);
    if (c->dropped || c->state == Connection::State::Closing) return;
    armTimer(c, m_limits.idleTimeoutMs);
    // The next request, already buffered or still in the socket.
    onReadable(c);
}

void HttpFront::respond(Connection *c, const HttpAnswer &answer, bool headOnly, bool close) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + " " + reason(answer.status) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(answer.body.size()) +
                     "\r\n";
    if (close) out += "Connection: close\r\n";
    else if (c->http10) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (!headOnly) out += answer.body;
    c->socket->write(out);
    if (c->dropped || !close) return;
    c->state = Connection::State::Closing;
    c->buffer.clear();
    c->request = HttpRequest{};
    if (c->dropped) return;
    armTimer(c, kLingerMs);
    c->socket->flush();
    if (!c->dropped && c->socket->bytesToWrite() == 0) ::shutdown(int(c->socket->socketDescriptor()), SHUT_WR);
}

void HttpFront::refuse(Connection *c, int status, const std::string &detail) {
    respond(c, HttpAnswer{status, detailBody(detail)}, false, true);
}

void HttpFront::drop(Connection *c) {
    if (!m_connections.remove(c->socket)) return;
    --m_open;
    if (--m_perClient[c->client] <= 0) m_perClient.remove(c->client);
    c->timer->stop();
    c->socket->disconnect(this);
    c->socket->abort();
    c->socket->deleteLater();
    c->dropped = true;
    // A connection whose request is being handled is freed when the answer comes back.
    if (c->state == Connection::State::Busy) m_orphans.push_back(c);
    else m_dropped.push_back(c);
}

}  // namespace velto::session
