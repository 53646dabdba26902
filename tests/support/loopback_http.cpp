#include "support/loopback_http.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <chrono>
#include <thread>

#include <httplib.h>

namespace velto::test {

std::string HttpRequest::header(const std::string &name) const {
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = headers.find(key);
    return it == headers.end() ? std::string() : it->second;
}

struct LoopbackHttpServer::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<HttpRequest> requests;
    Handler handler;
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler, int threads) : m_impl(std::make_unique<Impl>()) {
    m_impl->handler = std::move(handler);
    m_impl->server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    m_impl->server.set_keep_alive_timeout(2);
    auto serve = [impl = m_impl.get()](const httplib::Request &req, httplib::Response &res) {
        HttpRequest in;
        in.method = req.method;
        in.path = req.target.empty() ? req.path : req.target;
        in.body = req.body;
        for (const auto &[name, value] : req.headers) {
            std::string key = name;
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            in.headers[key] = value;
        }
        Handler handler;
        {
            std::lock_guard lock(impl->mutex);
            impl->requests.push_back(in);
            handler = impl->handler;
        }
        HttpResponse out = handler(in);
        res.status = out.status;
        if (out.dropAfterBytes >= 0) {
            auto body = std::make_shared<std::string>(std::move(out.body));
            const long cut = std::min<long>(out.dropAfterBytes, static_cast<long>(body->size()));
            res.set_content_provider(
                body->size(), out.contentType,
                [body, cut](size_t offset, size_t, httplib::DataSink &sink) {
                    if (offset < static_cast<size_t>(cut)) {
                        sink.write(body->data() + offset, static_cast<size_t>(cut) - offset);
                        return true;
                    }
                    return false;  // closes the connection with the body incomplete
                });
        } else {
            res.set_content(out.body, out.contentType);
        }
    };
    m_impl->server.Get(".*", serve);
    m_impl->server.Post(".*", serve);
    m_impl->server.Delete(".*", serve);
    m_impl->server.Put(".*", serve);
    m_port = m_impl->server.bind_to_any_port("127.0.0.1");
    if (m_port <= 0) throw std::runtime_error("loopback server could not bind");
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->server.listen_after_bind(); });
    while (!m_impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHttpServer::~LoopbackHttpServer() {
    m_impl->server.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

std::string LoopbackHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

std::vector<HttpRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

std::size_t LoopbackHttpServer::requestCount() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests.size();
}

void LoopbackHttpServer::setHandler(Handler handler) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->handler = std::move(handler);
}

}  // namespace velto::test
