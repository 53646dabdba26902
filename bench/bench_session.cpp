// The session service under the load of a large cluster: 8 sessions of 1,024 nodes each send
// the step submissions of a whole round (45 x 1,024 results), their logs, and ask for the
// report, at the same time; then small requests from 8 clients at once, and the same small
// requests against an empty handler as the floor. On SQLite and on PostgreSQL (a server of its
// own in a temporary directory).
//
//   bench_session [--nodes N] [--sessions N] [--small N] [--sqlite-only]
#include <httplib.h>

#include <QAbstractHttpServer>
#include <QCoreApplication>
#include <QHttpServerResponder>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "model/step_config.h"
#include "session/embedded_session.h"
#include "support/postgres_fixture.h"

using velto::Json;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long peakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

struct Latencies {
    std::mutex mutex;
    std::vector<double> values;
    void add(double v) {
        std::lock_guard lock(mutex);
        values.push_back(v);
    }
    double pct(double p) {
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
    }
};

// Answers every request with "{}" and nothing else: what HTTP alone costs.
class EmptyServer : public QAbstractHttpServer {
protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override {
        makeResponder(request, socket).write(QByteArray("{}"), "application/json");
        return true;
    }
    void missingHandler(const QHttpServerRequest &, QTcpSocket *) override {}
};

struct ThreadedEmpty {
    QThread thread;
    QObject *context = new QObject;
    EmptyServer *server = nullptr;
    quint16 port = 0;
    ThreadedEmpty() {
        context->moveToThread(&thread);
        thread.start();
        QMetaObject::invokeMethod(context, [this] {
            server = new EmptyServer;
            port = server->listen(QHostAddress::LocalHost, 0);
        }, Qt::BlockingQueuedConnection);
    }
    ~ThreadedEmpty() {
        QThread *home = QThread::currentThread();
        QMetaObject::invokeMethod(context, [this, home] {
            delete server;
            context->moveToThread(home);
        }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
        delete context;
    }
};

struct Small {
    double rps, p50, p99;
};

Small smallRequests(const std::string &url, const std::string &token, const std::vector<std::string> &paths,
                    int perClient) {
    Latencies lat;
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < paths.size(); ++c)
        clients.emplace_back([&, c] {
            httplib::Client client(url);
            client.set_keep_alive(true);
            const httplib::Headers headers = {{"Authorization", "Bearer " + token}};
            for (int i = 0; i < perClient; ++i) {
                const auto t0 = Clock::now();
                auto r = client.Get(paths[c], headers);
                if (!r || r->status != 200) std::fprintf(stderr, "small request failed\n");
                lat.add(ms(Clock::now() - t0));
            }
        });
    for (auto &t : clients) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {double(paths.size()) * perClient / seconds, lat.pct(0.5), lat.pct(0.99)};
}

void runBackend(const char *name, const QString &database, int nodes, int sessions, int small) {
    velto::session::ServiceOptions options;
    options.database = database;
    options.maxBodyBytes = 512ll * 1024 * 1024;
    velto::session::EmbeddedSessionService service(options);
    const std::string url = service.url().toStdString();
    const std::string token = service.token().toStdString();
    Latencies submit, logs, report;
    std::mutex failMutex;
    int failures = 0;
    std::size_t bytes = 0;
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int s = 0; s < sessions; ++s)
        workers.emplace_back([&, s] {
            httplib::Client client(url);
            client.set_read_timeout(600, 0);
            client.set_write_timeout(600, 0);
            const httplib::Headers headers = {{"Authorization", "Bearer " + token}};
            const std::string sid = std::string("bench-") + name + "-" + std::to_string(s) + "-" +
                                    std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
            Json ips = Json::array();
            for (int n = 0; n < nodes; ++n) ips.push_back("10.1." + std::to_string(n / 256) + "." + std::to_string(n % 256));
            auto post = [&](const std::string &path, const std::string &body, Latencies *into) {
                const auto t0 = Clock::now();
                auto r = client.Post(path, headers, body, "application/json");
                if (into) into->add(ms(Clock::now() - t0));
                if (!r || r->status != 200) {
                    std::lock_guard lock(failMutex);
                    ++failures;
                    std::fprintf(stderr, "%s failed: %s\n", path.c_str(), r ? r->body.substr(0, 200).c_str() : "no reply");
                }
                std::lock_guard lock(failMutex);
                bytes += body.size();
            };
            post("/api/v1/sessions", Json{{"session_id", sid}, {"cluster_ips", ips}}.dump(), nullptr);
            for (const velto::ReverseStep &step : velto::reverseSteps()) {
                Json results = Json::array(), records = Json::array();
                int k = 0;
                for (const std::string &test : step.tests)
                    for (int n = 1; n <= nodes; ++n, ++k) {
                        char node[32];
                        std::snprintf(node, sizeof node, "gpu-node-%02d", n);
                        const bool bad = k % 50 == 7;
                        Json data = {{"status", bad ? "FAILED" : "PASSED"},
                                     {"metrics", {{"tflops_avg", 700.5}, {"bus_bandwidth_gbps", 455.1}}},
                                     {"stdout", "ok " + test}, {"duration_seconds", 1.5}};
                        if (bad) data["error_message"] = "NVRM: Xid (PCI:0000:1b:00): 79, GPU has fallen off the bus";
                        records.push_back({{"step", step.step}, {"node_id", node}, {"test_id", test},
                                           {"status", data["status"]}, {"raw_output", data["stdout"]},
                                           {"metrics", data["metrics"]}, {"error_message", nullptr},
                                           {"duration_seconds", 1.5}});
                        results.push_back({{"test_id", test}, {"node", node}, {"data", std::move(data)}});
                    }
                post("/api/v1/sessions/" + sid + "/steps/" + step.step + "/submit",
                     Json{{"step", step.step}, {"round", 1}, {"results", results}}.dump(), &submit);
                post("/api/v1/sessions/" + sid + "/logs", Json{{"logs", records}}.dump(), &logs);
            }
            post("/api/v1/sessions/" + sid + "/reports/generate", "{}", &report);
        });
    for (auto &t : workers) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long rssAfterRound = peakRssMb();
    std::printf("[%s] round: %d sessions x %d nodes, %d results each, %.1f MB sent, %.1f s, %d failures\n", name,
                sessions, nodes, int(velto::catalogueTestCount()) * nodes, double(bytes) / 1e6, seconds, failures);
    std::printf("[%s] submit  p50 %.0f ms  p99 %.0f ms (%zu requests)\n", name, submit.pct(0.5), submit.pct(0.99),
                submit.values.size());
    std::printf("[%s] logs    p50 %.0f ms  p99 %.0f ms (%zu requests)\n", name, logs.pct(0.5), logs.pct(0.99),
                logs.values.size());
    std::printf("[%s] report  p50 %.0f ms  max %.0f ms; peak RSS of the process %ld MB\n", name, report.pct(0.5),
                report.pct(1.0), rssAfterRound);
    std::printf("[%s] results stored per second: %.0f\n", name,
                double(sessions) * double(velto::catalogueTestCount()) * nodes * 2 / seconds);

    // Small requests: 8 clients polling the pending diagnostics of their own new session.
    std::vector<std::string> paths;
    {
        httplib::Client client(url);
        const httplib::Headers headers = {{"Authorization", "Bearer " + token}};
        for (int c = 0; c < 8; ++c) {
            const std::string sid = std::string("poll-") + name + "-" + std::to_string(c) + "-" +
                                    std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
            client.Post("/api/v1/sessions", headers, Json{{"session_id", sid}, {"cluster_ips", {"10.0.0.1"}}}.dump(),
                        "application/json");
            paths.push_back("/api/v1/sessions/" + sid + "/diagnostics/pending");
        }
    }
    const Small real = smallRequests(url, token, paths, small);
    std::printf("[%s] small GET, 8 clients: %.0f req/s  p50 %.2f ms  p99 %.2f ms\n", name, real.rps, real.p50, real.p99);
    // The floor in the same run: the same requests answered by a handler that does nothing.
    ThreadedEmpty empty;
    const Small floor = smallRequests("http://127.0.0.1:" + std::to_string(empty.port), "none", paths, small);
    std::printf("[%s] floor, empty handler, same requests: %.0f req/s  p50 %.2f ms  p99 %.2f ms\n", name, floor.rps,
                floor.p50, floor.p99);
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    int nodes = 1024, sessions = 8, small = 2000;
    bool sqliteOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--nodes" && i + 1 < argc) nodes = std::atoi(argv[++i]);
        else if (a == "--sessions" && i + 1 < argc) sessions = std::atoi(argv[++i]);
        else if (a == "--small" && i + 1 < argc) small = std::atoi(argv[++i]);
        else if (a == "--sqlite-only") sqliteOnly = true;
    }
    QTemporaryDir dir;
    runBackend("sqlite", dir.filePath(QStringLiteral("bench.sqlite")), nodes, sessions, small);
    if (!sqliteOnly) {
        velto::test::PostgresServer pg;
        if (!pg.failure().empty()) {
            std::printf("[postgresql] not run: %s\n", pg.failure().c_str());
            return 0;
        }
        runBackend("postgresql", QString::fromStdString(pg.url()), nodes, sessions, small);
    }
    return 0;
}
