#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>

class QTcpServer;
class QTcpSocket;

namespace velto::session {

// One request as the front read it: the head is complete and checked, the body read whole.
struct HttpRequest {
    QByteArray method;                        // as sent ("GET", "POST", ...)
    QByteArray target;                        // path and query, still percent-encoded
    std::map<QByteArray, QByteArray> headers;  // names lower-cased
    QByteArray body;
    QByteArray header(const QByteArray &lowerName) const;
};

// One answer: the status and the JSON text of the body.
struct HttpAnswer {
    int status = 200;
    QByteArray body;
};

// A request head decoded as the front decodes it (request line and header lines, without the
// blank line that ends them): the request, the body's length (-1: none given) and the HTTP
// version, or the refusal (400, 501 or 505 with its detail) when the head is malformed or its
// length could be read two ways.
struct DecodedHead {
    HttpRequest request;
    qint64 length = -1;
    bool http10 = false;
    std::optional<HttpAnswer> refusal;
};
DecodedHead decodeRequestHead(const QByteArray &head);

struct HttpLimits {
    qint64 maxHeadBytes = 32 * 1024;      // request line and headers together
    qint64 maxBodyBytes = 64ll * 1024 * 1024;
    int headTimeoutMs = 10000;            // from a request's first byte to the end of its head
    int bodyTimeoutMs = 120000;           // from the end of the head to the end of the body
    int idleTimeoutMs = 30000;            // a kept-alive connection without a request
    int maxConnections = 512;             // open at once, from all clients
    int maxConnectionsPerClient = 64;     // open at once from one address
};

// The HTTP/1.1 server of the session service, on a QTcpServer in the calling thread. It reads
// the head itself and decides before the body is read: a head over its size, a length that is
// missing where a body is needed, conflicting lengths, a transfer coding, a body over its size
// or a head that `checkHead` refuses (the access token) is answered at once and the connection
// closed, so a client without the token never makes the service hold its body. Idle and slow
// connections are closed after their time-outs; connections over the caps are answered 503.
class HttpFront : public QObject {
public:
    using HeadCheck = std::function<std::optional<HttpAnswer>(const HttpRequest &head)>;
    using Handler = std::function<HttpAnswer(const HttpRequest &request)>;
    // Called with a whole request; `reply` may be called from any thread, once. The connection
    // reads no further request until its answer is out.
    using Reply = std::function<void(HttpAnswer answer)>;
    using AsyncHandler = std::function<void(HttpRequest request, Reply reply)>;

    HttpFront(HttpLimits limits, HeadCheck checkHead, Handler handler, QObject *parent = nullptr);
    HttpFront(HttpLimits limits, HeadCheck checkHead, AsyncHandler handler, QObject *parent = nullptr);
    ~HttpFront() override;

    // The port listened on, 0 when the address cannot be had.
    quint16 listen(const QHostAddress &address, quint16 port);
    int openConnections() const { return m_open; }

    // {"detail": text} as the body of a refusal.
    static QByteArray detailBody(const std::string &detail);

private:
    struct Connection;
    void accept();
    void onReadable(Connection *c);
    void process(Connection *c);
    void respond(Connection *c, const HttpAnswer &answer, bool headOnly, bool close);
    void answered(Connection *c, const HttpAnswer &answer, bool headOnly, bool close);
    void refuse(Connection *c, int status, const std::string &detail);
    void drop(Connection *c);
    void armTimer(Connection *c, int ms);

    HttpLimits m_limits;
    HeadCheck m_checkHead;
    AsyncHandler m_handler;
    QTcpServer *m_server = nullptr;
    QHash<QTcpSocket *, Connection *> m_connections;
    // Connections dropped while their own code may still be on the stack (a write that fails
    // emits "disconnected" at once): freed by the next event handler, not at once.
    std::vector<Connection *> m_dropped;
    // Connections dropped while their request was being handled: freed when its answer comes.
    std::vector<Connection *> m_orphans;
    QHash<QByteArray, int> m_perClient;
    int m_open = 0;
};

}  // namespace velto::session
