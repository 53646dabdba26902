// One full validation round (45 tests) against many worker agents on loopback that answer at
// once, compared with the floor measured in the same process: the same number of sequential
// bursts of concurrent raw HTTP POSTs of the same envelopes to the same agents, on a bare
// QNetworkAccessManager with no parsing, no coroutines and no events.
//
// Usage: bench_validation_round [workers=256] [repetitions=2]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include "clients/a2a/a2a_client.h"
#include "clients/cloud/cloud_client.h"
#include "engine/coordinator.h"

using namespace velto;
using Clock = std::chrono::steady_clock;

namespace {

// Many HTTP/1.1 keep-alive servers on loopback, all served by one epoll thread, each answering
// every request at once with the same canned JSON body.
class EpollAgents {
public:
    // Builds the canned response once, then creates the epoll set and an eventfd, and binds count
    // loopback listeners whose kernel-chosen ports land in ports in creation order. The serving
    // thread starts only after every listener is registered, so loop() never races the setup.
    EpollAgents(int count, std::string body) {
        m_response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body;
        m_epoll = epoll_create1(0);
        m_wake = eventfd(0, EFD_NONBLOCK);
        // Registering the eventfd lets the destructor wake epoll_wait at once instead of waiting
        // out its 200 ms timeout.
        add(m_wake, EPOLLIN);
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Port 0 lets the kernel choose a free port; getsockname below reads back the one it
            // picked.
            addr.sin_port = 0;
            // Any bind or listen failure ends the whole process, so the benchmark never runs with
            // fewer agents than asked for.
            if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 512) != 0) {
                std::perror("bind/listen");
                std::exit(1);
            }
            socklen_t len = sizeof addr;
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
            ports.push_back(ntohs(addr.sin_port));
            m_listeners.push_back(fd);
            m_isListener[fd] = true;
            add(fd, EPOLLIN);
        }
        m_thread = std::thread([this] { loop(); });
    }
    // Sets the stop flag before waking the thread, and joins it before closing any descriptor, so
    // loop() never touches a closed fd.
    ~EpollAgents() {
        m_stop = true;
        const std::uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof one);
        m_thread.join();
        for (auto &[fd, conn] : m_conns) close(fd);
        for (int fd : m_listeners) close(fd);
        close(m_wake);
        close(m_epoll);
    }
    // One port per listener, in creation order; main treats the last one as the cloud service.
    std::vector<int> ports;
    // Atomic because the epoll thread increments it while main reads it at the end.
    std::atomic<long> requests{0};

private:
    // in holds received bytes not yet parsed into complete requests; out holds response bytes not
    // yet sent.
    struct Conn {
        std::string in, out;
    };
    void add(int fd, std::uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    }
    void modify(int fd, std::uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
    }
    // Removes the fd from epoll before closing it and erases its Conn, so any Conn reference the
    // caller still holds is dangling afterwards.
    void drop(int fd) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        m_conns.erase(fd);
    }
    // Lowercases the header block so the match ignores case; 15 is the length of
    // "content-length:", and strtoul skips the spaces after it. With no such header the body
    // length is 0.
    static std::size_t contentLength(const std::string &head) {
        std::string lower(head);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto pos = lower.find("content-length:");
        return pos == std::string::npos ? 0 : std::strtoul(lower.c_str() + pos + 15, nullptr, 10);
    }
    // Sends until out is empty. On EAGAIN the rest stays queued and EPOLLOUT is requested; any
    // other failure drops the connection. Once everything is sent, interest goes back to EPOLLIN
    // alone, so a level-triggered writable socket does not wake the loop over and over.
    void flush(int fd, Conn &conn) {
        while (!conn.out.empty()) {
            const ssize_t n = ::send(fd, conn.out.data(), conn.out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                conn.out.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                modify(fd, EPOLLIN | EPOLLOUT);
                return;
            } else {
                drop(fd);
                return;
            }
        }
        modify(fd, EPOLLIN);
    }
    // Uses level-triggered epoll with a 200 ms timeout, so m_stop is checked at least that often
    // even if no wake event arrives.
    void loop() {
        std::vector<epoll_event> events(1024);
        char buffer[65536];
        while (!m_stop) {
            const int n = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 200);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                // The eventfd is never drained; its only job is to break epoll_wait so the while
                // condition sees m_stop.
                if (fd == m_wake) continue;
                if (m_isListener.count(fd)) {
                    // Accepts every pending connection until accept4 fails, normally with EAGAIN.
                    for (;;) {
                        const int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
                        if (c < 0) break;
                        // operator[] creates an empty Conn for the new descriptor.
                        m_conns[c];
                        add(c, EPOLLIN);
                    }
                    continue;
                }
                auto it = m_conns.find(fd);
                if (it == m_conns.end()) continue;
                Conn &conn = it->second;
                if (events[i].events & EPOLLOUT) {
                    flush(fd, conn);
                    // flush may have dropped the connection, and the Conn reference is invalid
                    // once that happens.
                    if (!m_conns.count(fd)) continue;
                }
                // A pure EPOLLOUT wakeup has nothing to read.
                if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
                bool closed = false;
                // Drains the socket: a return of 0 means the peer closed, and any error other than
                // EAGAIN is treated as closed too.
                for (;;) {
                    const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
                    if (r > 0) {
                        conn.in.append(buffer, static_cast<std::size_t>(r));
                    } else if (r == 0) {
                        closed = true;
                        break;
                    } else {
                        if (errno != EAGAIN && errno != EWOULDBLOCK) closed = true;
                        break;
                    }
                }
                // Answers every complete pipelined request in the buffer. For example, if the
                // header block ends at index 100 with Content-Length 50, then total = 100 + 4 + 50
                // = 154 bytes are consumed. A partial request stays buffered until more data
                // arrives.
                for (;;) {
                    const auto end = conn.in.find("\r\n\r\n");
                    if (end == std::string::npos) break;
                    const std::size_t total = end + 4 + contentLength(conn.in.substr(0, end));
                    if (conn.in.size() < total) break;
                    conn.in.erase(0, total);
                    conn.out += m_response;
                    ++requests;
                }
                // Responses queued for a closed peer are discarded along with its Conn.
                if (closed) {
                    drop(fd);
                    continue;
                }
                if (!conn.out.empty()) flush(fd, conn);
            }
        }
    }

    std::string m_response;
    int m_epoll = -1, m_wake = -1;
    std::vector<int> m_listeners;
    std::map<int, bool> m_isListener;
    std::map<int, Conn> m_conns;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// On Linux ru_maxrss is in KiB and covers the whole life of the process.
long peakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The second field of statm is resident pages. With 4096-byte pages it is multiplied by 4 to give
// KiB; if the file cannot be read or parsed the result is 0.
long currentRssKb() {
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct RoundResult {
    double seconds = 0;
    long events = 0;
    long testResults = 0;
    std::string completion;
};

// Walks the coordinator's asynchronous event stream to its end, counting all events and test
// results and keeping the message of the last validationComplete event. done is set only after the
// stream is exhausted.
QCoro::Task<void> consume(ValidationCoordinator *coordinator, RoundResult *out, bool *done) {
    auto events = coordinator->execute();
    auto it = co_await events.begin();
    while (it != events.end()) {
        ++out->events;
        if ((*it).type == EventType::testResult) ++out->testResults;
        if ((*it).type == EventType::validationComplete) out->completion = (*it).message;
        co_await ++it;
    }
    *done = true;
}

// Fresh clients and a fresh coordinator are built for each round, outside the timed span. consume
// never stops the event loop itself, so a 1 ms timer polls done and quits the loop. The check
// before exec covers a coroutine that finished before the loop started.
RoundResult runRound(const std::vector<std::string> &urls, const std::string &cloudUrl) {
    A2aClient a2a;
    CloudClient cloud(QString::fromStdString(cloudUrl));
    ValidationCoordinator coordinator(a2a, cloud, 1, "bench", {}, urls);
    RoundResult result;
    bool done = false;
    QEventLoop loop;
    const auto start = Clock::now();
    auto task = consume(&coordinator, &result, &done);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done) loop.quit();
    });
    poll.start(1);
    if (!done) loop.exec();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

// 45 sequential bursts: each POSTs one prebuilt envelope to every agent at once and waits for
// all replies (body read, nothing parsed).
double runFloor(const std::vector<std::string> &urls, const std::vector<std::vector<QByteArray>> &envelopes) {
    // Requests are built once before the clock starts; every burst must hold one envelope per url,
    // in url order.
    QNetworkAccessManager manager;
    std::vector<QNetworkRequest> requests;
    for (const auto &url : urls) {
        QNetworkRequest request{QUrl(QString::fromStdString(url))};
        request.setRawHeader("Content-Type", "application/json");
        requests.push_back(request);
    }
    const auto start = Clock::now();
    long bytes = 0;
    for (const auto &burst : envelopes) {
        std::size_t pending = urls.size();
        QEventLoop loop;
        for (std::size_t i = 0; i < urls.size(); ++i) {
            QNetworkReply *reply = manager.post(requests[i], burst[i]);
            // The reference captures stay valid because loop.exec does not return until every
            // reply has finished.
            QObject::connect(reply, &QNetworkReply::finished, &loop, [&, reply] {
                bytes += reply->readAll().size();
                reply->deleteLater();
                if (--pending == 0) loop.quit();
            });
        }
        // With no urls pending is 0 and exec is skipped; running the loop then would never return.
        if (pending) loop.exec();
    }
    (void)bytes;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // A non-numeric argument gives 0 through atoi.
    const int workers = argc > 1 ? std::atoi(argv[1]) : 256;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 2;

    const std::string body =
        R"({"jsonrpc":"2.0","id":"1","result":{"role":"agent","parts":[{"kind":"text","text":"ok"},)"
        R"({"kind":"data","data":{"status":"PASSED","metrics":{"tflops_avg":312.5,"throughput_tokens_per_sec":1800.0,)"
        R"("bus_bandwidth_gbps":180.0},"duration_seconds":0.01}}]}})";
    // workers + 1 listeners are created so that index workers is free for the cloud URL.
    EpollAgents agents(workers + 1, body);  // the last port plays the cloud service
    std::vector<std::string> urls;
    for (int i = 0; i < workers; ++i) urls.push_back("http://127.0.0.1:" + std::to_string(agents.ports[i]) + "/");
    const std::string cloudUrl = "http://127.0.0.1:" + std::to_string(agents.ports.back());

    // The floor's envelopes: what the round sends for each test and worker.
    std::vector<std::vector<QByteArray>> envelopes;
    // One burst per test, taken in reverseSteps order, with one envelope per worker, matching what
    // runRound sends.
    for (const auto &step : reverseSteps())
        for (const auto &test : step.tests) {
            std::vector<QByteArray> burst;
            for (int i = 0; i < workers; ++i) {
                Json values = Json::object();
                values["test_id"] = test;
                // nodeId is given a 1-based index, while RANK below is 0-based.
                values["node_id"] = ValidationCoordinator::nodeId(static_cast<std::size_t>(i) + 1);
                if (isMultiNodeTest(test)) {
                    values["MASTER_ADDR"] = "127.0.0.1";
                    values["WORLD_SIZE"] = workers;
                    values["RANK"] = i;
                }
                burst.push_back(QByteArray::fromStdString(A2aClient::buildJsonRpc(step.skill, values).dump()));
            }
            envelopes.push_back(std::move(burst));
        }

    // checks is workers times a fixed 45, not envelopes.size().
    std::printf("workers=%d tests=%zu checks=%d\n", workers, envelopes.size(), workers * 45);
    const long rssBefore = currentRssKb();
    // Both bests start at 1e9 so the first repetition replaces them.
    double bestRound = 1e9, bestFloor = 1e9;
    RoundResult last;
    // In each repetition the floor runs before the round; only the fastest of each is kept.
    for (int rep = 0; rep < repetitions; ++rep) {
        const double floor = runFloor(urls, envelopes);
        const RoundResult round = runRound(urls, cloudUrl);
        last = round;
        bestFloor = std::min(bestFloor, floor);
        bestRound = std::min(bestRound, round.seconds);
        std::printf("rep %d: floor %.3f s, round %.3f s (%ld events, %.0f events/s, %ld test results) ratio %.2f\n",
                    rep + 1, floor, round.seconds, round.events, round.events / round.seconds, round.testResults,
                    round.seconds / floor);
    }
    std::printf("completion: %s\n", last.completion.c_str());
    // events/s divides the last round's event count by the best round time.
    std::printf("best: floor %.3f s, round %.3f s, events/s %.0f, ratio round/floor %.2f\n", bestFloor, bestRound,
                last.events / bestRound, bestRound / bestFloor);
    std::printf("memory: rss before runs %ld KiB, peak rss %ld KiB, rss after %ld KiB; agent requests served %ld\n",
                rssBefore, peakRssKb(), currentRssKb(), agents.requests.load());
    return 0;
}
