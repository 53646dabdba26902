// Fault isolation by the coordinator itself over simulated agents on loopback HTTP: the same
// ValidationCoordinator::isolate (adaptive) and bisect (the default) that a run calls after a
// failed inference step, against n agents served by one HTTP server on 127.0.0.1 (one URL path
// per agent). An agent answers every test with "PASSED" unless it is a planted bad node, which
// fails the multi-node test; so a group's verdict depends on which planted nodes it holds.
//
//   bench_isolation_agents [--nodes 64,256,1024] [--bad 1,3,5] [--step-minutes 10] [--no-bisection]
//
// Per size and number of bad nodes: rounds, step runs (groups), agent requests, what was named,
// the wall time of the isolation here and the node-minutes it would take with a step run of
// --step-minutes (nodes x step minutes of every group run). Exits 1 when a planted node is not
// named or a healthy one is.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include "clients/a2a/a2a_client.h"
#include "clients/cloud/cloud_client.h"
#include "engine/coordinator.h"
#include "model/json.h"
#include "model/step_config.h"

using namespace velto;

namespace {

std::string agentReply(const Json &data) {
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = "1";
    reply["result"] = Json{{"role", "agent"}, {"parts", Json::array({Json{{"kind", "data"}, {"data", data}}})}};
    return reply.dump();
}

// All agents behind one server: POST /w/I/ is agent I.
class Agents {
public:
    explicit Agents(std::size_t n) : m_bad(n, false) {
        m_server.new_task_queue = [] { return new httplib::ThreadPool(8); };
        m_server.Post(R"(/w/(\d+)/?)", [this](const httplib::Request &req, httplib::Response &res) {
            const std::size_t worker = std::stoul(req.matches[1]);
            ++m_requests;
            std::string testId;
            try {
                testId = Json::parse(req.body)["params"]["message"]["parts"][0]["data"].value("test_id", "");
            } catch (...) {
            }
            const bool fails = worker < m_bad.size() && m_bad[worker] && testId == "inference.llama2_70b.multi_node";
            res.set_content(agentReply(fails ? Json{{"status", "FAILED"}, {"error_message", "wrong results"}}
                                             : Json{{"status", "PASSED"}}),
                            "application/json");
        });
        // The session service: every submission accepted.
        m_server.Post(R"(/cloud/.*)", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("{}", "application/json");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~Agents() {
        m_server.stop();
        m_thread.join();
    }
    void plant(const std::set<std::size_t> &bad) {
        std::fill(m_bad.begin(), m_bad.end(), false);
        for (std::size_t b : bad) m_bad[b] = true;
        m_requests = 0;
    }
    std::string url(std::size_t i) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/w/" + std::to_string(i) + "/";
    }
    std::string cloudUrl() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/cloud"; }
    std::size_t requests() const { return m_requests; }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::vector<bool> m_bad;
    std::atomic<std::size_t> m_requests{0};
};

struct Tally {
    std::size_t rounds = 0, groupRuns = 0;
    std::set<std::string> named;
    double seconds = 0;
};

QCoro::Task<void> drain(QCoro::AsyncGenerator<ValidationEvent> events, Tally *t, bool adaptive, QEventLoop *loop,
                        bool *done) {
    auto it = co_await events.begin();
    while (it != events.end()) {
        const ValidationEvent &e = *it;
        if (e.data.is_object()) {
            if (e.data.contains("isolated_node")) t->named.insert(e.data["isolated_node"].get<std::string>());
            if (adaptive && e.data.contains("actual")) {
                t->rounds = e.data["actual"]["rounds"].get<std::size_t>();
                t->groupRuns = e.data["actual"]["group_runs"].get<std::size_t>();
            }
        }
        // The halving: every split message announces two runs one after the other.
        if (!adaptive && e.message.rfind("Bisecting ", 0) == 0) {
            t->rounds += 2;
            t->groupRuns += 2;
        }
        co_await ++it;
    }
    *done = true;
    loop->quit();
}

template <typename Make>
Tally isolate(Agents &agents, std::size_t n, const std::set<std::size_t> &bad, bool adaptive, Make make) {
    agents.plant(bad);
    A2aClient a2a;
    CloudClient cloud(QString::fromStdString(agents.cloudUrl()));
    std::vector<std::string> urls, ips;
    for (std::size_t i = 0; i < n; ++i) {
        urls.push_back(agents.url(i));
        ips.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250));
    }
    ValidationCoordinator coordinator(a2a, cloud, 1, "bench", ips, urls);
    coordinator.setIsolation(adaptive ? isolation::Mode::adaptive : isolation::Mode::bisection, isolation::Options{});
    const ReverseStep &step = *std::find_if(reverseSteps().begin(), reverseSteps().end(),
                                            [](const ReverseStep &s) { return s.step == "R2"; });
    Tally t;
    const auto started = std::chrono::steady_clock::now();
    QEventLoop loop;
    bool done = false;
    auto task = drain(make(coordinator, step, urls, bad.size()), &t, adaptive, &loop, &done);
    if (!done) loop.exec();
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    a2a.close();
    cloud.close();
    return t;
}

std::vector<std::size_t> numbers(const char *text) {
    std::vector<std::size_t> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoul(item));
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    std::vector<std::size_t> sizes = {64, 256, 1024}, bads = {1, 3, 5};
    double stepMinutes = 10;
    bool withBisection = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--nodes") == 0 && i + 1 < argc) sizes = numbers(argv[++i]);
        else if (std::strcmp(argv[i], "--bad") == 0 && i + 1 < argc) bads = numbers(argv[++i]);
        else if (std::strcmp(argv[i], "--step-minutes") == 0 && i + 1 < argc) stepMinutes = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--no-bisection") == 0) withBisection = false;
    }
    Agents agents(*std::max_element(sizes.begin(), sizes.end()));
    std::mt19937 random(25);
    bool right = true;
    std::printf("%-6s %-6s | %-9s %6s %6s %9s %9s %8s | %s\n", "nodes", "bad", "mode", "rounds", "runs", "requests",
                "node-min", "wall s", "named");
    for (std::size_t n : sizes) {
        for (std::size_t d : bads) {
            std::set<std::size_t> bad;
            std::uniform_int_distribution<std::size_t> pick(0, n - 1);
            while (bad.size() < std::min(d, n)) bad.insert(pick(random));
            std::set<std::string> expected;
            for (std::size_t b : bad) expected.insert(ValidationCoordinator::nodeId(b + 1));
            for (bool adaptive : {false, true}) {
                if (!adaptive && !withBisection) continue;
                Tally t = isolate(agents, n, bad, adaptive,
                                  [&](ValidationCoordinator &c, const ReverseStep &step,
                                      const std::vector<std::string> &urls, std::size_t failing) {
                                      return adaptive ? c.isolate(step, stepMinutes * 60.0, failing)
                                                      : c.bisect(step, urls);
                                  });
                const std::size_t requests = agents.requests();
                // Node-minutes: each agent request is one test of one node; a step has five.
                const double nodeMinutes = static_cast<double>(requests) / 5.0 * stepMinutes;
                const bool ok = t.named == expected;
                right = right && ok;
                std::printf("%-6zu %-6zu | %-9s %6zu %6zu %9zu %9.0f %8.1f | %s\n", n, d,
                            adaptive ? "adaptive" : "bisection", t.rounds, t.groupRuns, requests, nodeMinutes,
                            t.seconds, ok ? "all bad, no healthy" : "WRONG");
                std::fflush(stdout);
            }
        }
    }
    return right ? 0 : 1;
}
