#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velto::test {

// A request as the loopback server received it.
struct HttpRequest {
    std::string method;
    std::string path;  // path and query as sent
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string header(const std::string &name) const;
};

// What the handler answers. `dropAfterBytes` >= 0 announces the whole body's length but closes
// the connection after that many bytes of it.
struct HttpResponse {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    long dropAfterBytes = -1;
};

// An HTTP server on 127.0.0.1 (a free port) served by its own threads. The handler runs on a
// server thread and may block (for example to hold answers back); every request is recorded in
// arrival order before the handler runs.
class LoopbackHttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    explicit LoopbackHttpServer(Handler handler, int threads = 48);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer &) = delete;
    LoopbackHttpServer &operator=(const LoopbackHttpServer &) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:PORT" (no trailing "/").
    std::string url() const;
    std::vector<HttpRequest> requests() const;
    std::size_t requestCount() const;
    void setHandler(Handler handler);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
};

}  // namespace velto::test
