#include "session/session_server.h"

#include <QUrl>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <pthread.h>
#include <thread>

#include <QDebug>
#include "session/request_body.h"
#include "session/session_error.h"

namespace velto::session {

// Threads that each hold their own store (a connection belongs to the thread that opened
// it) and take requests from one queue.
class StorePool {
public:
    StorePool(const DatabaseUrl &url, int threads) {
        std::vector<std::future<void>> opened;
        for (int i = 0; i < threads; ++i) {
            auto ready = std::make_shared<std::promise<void>>();
            opened.push_back(ready->get_future());
            m_threads.emplace_back([this, url, ready] { work(url, *ready); });
        }
        try {
            for (std::future<void> &f : opened) f.get();
        } catch (...) {
            stop();
            throw;
        }
    }
    ~StorePool() { stop(); }

    void post(std::function<void(SessionStore &)> job) {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_one();
    }

private:
    void work(const DatabaseUrl &url, std::promise<void> &ready) {
        pthread_setname_np(pthread_self(), "velto-session");
        std::unique_ptr<SessionStore> store;
        try {
            store = std::make_unique<SessionStore>(url);
            ready.set_value();
        } catch (...) {
            ready.set_exception(std::current_exception());
            return;
        }
        for (;;) {
            std::function<void(SessionStore &)> job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
                if (m_stopping) return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job(*store);
        }
    }
    // Requests not yet begun are dropped (their connections close with the server); those
    // under way finish.
    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_jobs.clear();
        }
        m_wake.notify_all();
        for (std::thread &t : m_threads)
            if (t.joinable()) t.join();
        m_threads.clear();
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void(SessionStore &)>> m_jobs;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

namespace {

QByteArray encode(const Json &j) {
    const std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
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
    : QObject(parent), m_store(store), m_options(std::move(options)) {
    HttpLimits limits = m_options.http;
    limits.maxBodyBytes = m_options.maxBodyBytes;
    // The token is checked on the head alone: a client without it is refused before its body.
    auto checkHead = [this](const HttpRequest &head) -> std::optional<HttpAnswer> {
        if (!m_options.token.isEmpty() && !bearerMatches(head.header("authorization"), m_options.token))
            return HttpAnswer{401, HttpFront::detailBody("a valid access token is required")};
        return std::nullopt;
    };
    if (m_options.workers > 0) m_pool = std::make_unique<StorePool>(m_options.database, m_options.workers);
    m_front = new HttpFront(
        limits, checkHead,
        HttpFront::AsyncHandler([this](HttpRequest request, HttpFront::Reply reply) {
            if (!m_pool) {
                reply(handle(m_store, request));
                return;
            }
            m_pool->post([this, request = std::move(request), reply = std::move(reply)](SessionStore &store) {
                reply(handle(store, request));
            });
        }),
        this);
}

SessionHttpServer::~SessionHttpServer() {
    // The workers finish first: an answer under way still finds the front to go back to.
    m_pool.reset();
    delete m_front;
    m_front = nullptr;
}

quint16 SessionHttpServer::listen(const QHostAddress &address, quint16 port) { return m_front->listen(address, port); }

HttpAnswer SessionHttpServer::handle(SessionStore &store, const HttpRequest &request) {
    int status = 200;
    Json reply;
    try {
        reply = route(store, request);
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
    return HttpAnswer{status, encode(reply)};
}

Json SessionHttpServer::route(SessionStore &store, const HttpRequest &request) {
    enum class Method { Get, Post, Delete, Other };
    // Segments are split on the encoded path so that an encoded "/" stays inside its id.
    QByteArray encoded = request.target;
    if (encoded.startsWith("http://") || encoded.startsWith("https://")) {
        // The absolute form: the path starts after the authority.
        const qsizetype slash = encoded.indexOf('/', encoded.indexOf("//") + 2);
        encoded = slash < 0 ? QByteArray("/") : encoded.mid(slash);
    }
    if (const qsizetype query = encoded.indexOf('?'); query >= 0) encoded.truncate(query);
    if (const qsizetype fragment = encoded.indexOf('#'); fragment >= 0) encoded.truncate(fragment);
    std::vector<std::string> seg;
    for (const QByteArray &part : encoded.split('/'))
        if (!part.isEmpty()) seg.push_back(QByteArray::fromPercentEncoding(part).toStdString());
    for (const std::string &part : seg)
        if (part.find('\0') != std::string::npos) throw RequestError(422, "the path may not contain NUL characters");
    // HEAD is answered as GET, without the body.
    const Method method = request.method == "GET" || request.method == "HEAD" ? Method::Get
                          : request.method == "POST"                          ? Method::Post
                          : request.method == "DELETE"                        ? Method::Delete
                                                                              : Method::Other;
    const auto notFound = [] { return RequestError(404, "no such request"); };
    const auto wrongMethod = [] { return RequestError(405, "method not allowed"); };
    if (seg.size() < 2 || seg[0] != "api" || seg[1] != "v1") throw notFound();
    seg.erase(seg.begin(), seg.begin() + 2);
    if (seg.size() == 1 && seg[0] == "health") return {{"status", "ok"}};
    if (seg.empty() || seg[0] != "sessions") throw notFound();
    if (seg.size() == 1) {
        if (method != Method::Post) throw wrongMethod();
        return store.createSession(parseRequestBody(request.body));
    }
    const std::string &sid = seg[1];
    if (!isPlainId(sid)) throw RequestError(422, "invalid session id");
    const std::size_t n = seg.size();
    if (n == 3 && seg[2] == "inventory") {
        if (method != Method::Post) throw wrongMethod();
        return store.pushInventory(sid, parseRequestBody(request.body));
    }
    if (n == 3 && seg[2] == "logs") {
        if (method != Method::Post) throw wrongMethod();
        return store.pushLogs(sid, BodyText(request.body));
    }
    if (n == 3 && seg[2] == "suggestions") {
        if (method == Method::Get) return store.suggestions(sid);
        if (method == Method::Delete) return store.clearSuggestions(sid);
        throw wrongMethod();
    }
    if (n == 5 && seg[2] == "steps" && seg[4] == "config") {
        if (method != Method::Get) throw wrongMethod();
        return store.stepConfig(sid, seg[3]);
    }
    if (n == 5 && seg[2] == "steps" && seg[4] == "submit") {
        if (method != Method::Post) throw wrongMethod();
        std::vector<StoredSuggestion> created;
        Json reply = store.submitStep(sid, seg[3], BodyText(request.body), &created);
        if (onSuggestions && !created.empty()) onSuggestions(sid, std::move(created));
        return reply;
    }
    if (n == 4 && seg[2] == "diagnostics" && seg[3] == "pending") {
        if (method != Method::Get) throw wrongMethod();
        return store.pendingDiagnostics(sid);
    }
    if (n == 5 && seg[2] == "diagnostics" && seg[4] == "result") {
        if (method != Method::Post) throw wrongMethod();
        return store.diagnosticResult(sid, seg[3], parseRequestBody(request.body));
    }
    if (n == 4 && seg[2] == "reports" && seg[3] == "generate") {
        if (method != Method::Post) throw wrongMethod();
        return store.generateReport(sid);
    }
    if (n == 3 && seg[2] == "reports") {
        if (method != Method::Get) throw wrongMethod();
        return store.listReports(sid);
    }
    if (n == 4 && seg[2] == "reports") {
        if (method != Method::Get) throw wrongMethod();
        return store.report(sid, seg[3]);
    }
    throw notFound();
}

}  // namespace velto::session
