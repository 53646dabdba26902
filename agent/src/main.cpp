// velto-agent: the worker agent that runs on every GPU node. It answers the agent card, a
// health probe and JSON-RPC "message/send" for inventory, host checks and container workloads.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <pthread.h>
#include <unistd.h>

// Replies are small and written in pieces: without TCP_NODELAY each waits for a delayed ACK.
#define CPPHTTPLIB_TCP_NODELAY true
// The library's default backlog of 5 drops connections when a coordinator sends to many
// agents' worth of requests at once; the kernel caps this value anyway.
#define CPPHTTPLIB_LISTEN_BACKLOG 128
#include <httplib.h>

#include "agent.h"
#include "capture.h"

using namespace velto::agent;

namespace {

#if defined(__aarch64__)
constexpr const char *kArch = "arm64";
#elif defined(__x86_64__)
constexpr const char *kArch = "amd64";
#else
constexpr const char *kArch = "unknown";
#endif

constexpr std::size_t kMaxBody = 4u << 20;  // a request body over 4 MiB is refused, however it is sent
// One worker per admitted connection, so an admitted client never waits for a worker: a
// request's head and body must arrive within 10 s (CPPHTTPLIB_VELTO_REQUEST_READ_SECOND), one
// address holds at most kMaxPerClient connections, and at most kMaxSkillCalls skills run at
// once, so a slow or busy client leaves workers to answer /health and the card.
constexpr int kThreads = 64;
constexpr std::size_t kMaxConnections = 64;
constexpr std::size_t kMaxPerClient = 24;
constexpr int kMaxSkillCalls = 12;

std::string exeDirectory() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, std::size_t(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void printHelp() {
    std::cout << "Usage: velto-agent [--version | --help]\n"
                 "       velto-agent capture <archive.tar>   write what the host checks read on this node\n"
                 "       velto-agent replay <archive.tar> [--json]\n"
                 "                                           run every host check against a capture\n\n"
                 "Worker agent of a GPU node. Serves on A2A_PORT (default 9200):\n"
                 "  GET  /health                  200 when the agent is up\n"
                 "  GET  /.well-known/agent.json  the agent card\n"
                 "  POST /                        JSON-RPC 2.0 message/send with the skills\n"
                 "                                inventory-collection, host-check, container-workload\n\n"
                 "Environment:\n"
                 "  NODE_ID                      node id reported in every result\n"
                 "  A2A_PORT                     listening port (0: any free port, printed on start)\n"
                 "  VELTO_BIND_ADDRESS           listening address (default 0.0.0.0)\n"
                 "  VELTO_VENDOR                 nvidia or amd (hint when no GPU is detected)\n"
                 "  VELTO_STRICT_HEALTH_CHECKS   1: a check skipped for a missing tool fails\n"
                 "  SIM_MODE, VELTO_MOCK_RUN, VELTO_SIM_WORKLOADS\n"
                 "                               true/1: answer from a simulated node\n"
                 "  VELTO_SIM_FILE               simulation file (else simulation.json beside the executable)\n"
                 "  VELTO_PROFILE_FILE           node profile overriding the built-in one\n"
                 "                               (else /etc/velto-agent/profile.json, profile.json beside the executable)\n"
                 "  VELTO_HOST_ROOT              read /proc, /sys and /etc below this directory\n"
                 "  VELTO_REPLAY                 answer from a capture archive instead of this node\n"
                 "  VELTO_WORKLOAD_TIMEOUT_S     time limit of one workload container (default 14400)\n";
}

std::string isoNow() {
    char buf[40];
    std::time_t t = std::time(nullptr);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return buf;
}

// velto-agent capture <archive>: runs the inventory and every host check on this node through a
// recording host and writes what they read, with the verdicts they gave, into one archive.
int capture(const std::string &archive) {
    AgentConfig config = configFromEnvironment(exeDirectory());
    if (config.simulation) throw std::runtime_error("capture reads a real node: unset the simulation variables");
    RealHost real(config.hostRoot);
    auto recording = std::make_unique<RecordingHost>(real);
    RecordingHost *rec = recording.get();
    Agent agent(config, std::move(recording));
    Json about = {{"agent_version", kAgentVersion}, {"arch", kArch}, {"node_id", config.nodeId}, {"taken_at", isoNow()},
                  {"vendor_hint", config.vendorHint}, {"profile", agent.profile() ? agent.profile()->name : ""}};
    if (config.profileFile) about["profile_file"] = *config.profileFile;
    if (auto hn = real.readFile("/proc/sys/kernel/hostname")) about["hostname"] = velto::agent::trim(*hn);
    about["inventory"] = agent.inventory();
    Json verdicts = Json::array();
    for (int n = 1; n <= 26; ++n) {
        const std::string id = "health.1." + std::to_string(n);
        CheckResult r = agent.hostCheck(id);
        verdicts.push_back({{"test_id", id}, {"name", hostCheckName(n)}, {"status", statusText(r.status)}, {"detail", r.detail}});
        std::cerr << id << " " << hostCheckName(n) << ": " << statusText(r.status) << " " << r.detail << "\n";
    }
    about["verdicts"] = verdicts;
    rec->writeArchive(archive, about);
    std::cout << "velto-agent: capture of node " << config.nodeId << " written to " << archive << "\n";
    return 0;
}

// velto-agent replay <archive> [--json]: every host check judged on the node a capture recorded.
int replay(const std::string &archive, bool json) {
    LoadedCapture c = loadCaptureArchive(archive);
    AgentConfig config;
    config.nodeId = c.about.value("node_id", "unknown");
    config.vendorHint = c.about.value("vendor_hint", "");
    config.profileFile = c.profileFile;
    if (const char *f = std::getenv("VELTO_PROFILE_FILE"); f && *f) {
        std::ifstream in(f);
        if (!in) throw std::runtime_error(std::string("cannot read profile file ") + f);
        std::ostringstream ss;
        ss << in.rdbuf();
        config.profileFile = ss.str();
    }
    Agent agent(config, std::move(c.host));
    Json out = Json::array();
    for (int n = 1; n <= 26; ++n) {
        const std::string id = "health.1." + std::to_string(n);
        CheckResult r = agent.hostCheck(id);
        out.push_back({{"test_id", id}, {"name", hostCheckName(n)}, {"status", statusText(r.status)}, {"detail", r.detail}});
        if (!json) std::cout << id << " " << hostCheckName(n) << ": " << statusText(r.status) << " " << r.detail << "\n";
    }
    if (json) std::cout << out.dump(2) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && (std::string(argv[1]) == "capture" || std::string(argv[1]) == "replay")) {
        const std::string verb = argv[1];
        const bool json = argc == 4 && std::string(argv[3]) == "--json";
        if (argc < 3 || (argc > 3 && !(verb == "replay" && json))) {
            std::cerr << "velto-agent: usage: velto-agent " << verb << " <archive.tar>" << (verb == "replay" ? " [--json]" : "") << "\n";
            return 2;
        }
        try {
            return verb == "capture" ? capture(argv[2]) : replay(argv[2], json);
        } catch (const std::exception &e) {
            std::cerr << "velto-agent: " << e.what() << "\n";
            return 1;
        }
    }
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--version" || a == "-V") {
            std::cout << "velto-agent " << kAgentVersion << " (" << kArch << ")\n";
            return 0;
        }
        if (a == "--help" || a == "-h") {
            printHelp();
            return 0;
        }
        std::cerr << "velto-agent: unknown argument " << a << " (see --help)\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    AgentConfig config;
    std::unique_ptr<Agent> agent;
    try {
        config = configFromEnvironment(exeDirectory());
        std::unique_ptr<Host> host;
        if (config.simulation) {
            auto profile = builtinProfile(config.simulation->profile);
            host = buildSimulatedHost(*profile, *config.simulation);
        } else if (const char *replayFile = std::getenv("VELTO_REPLAY"); replayFile && *replayFile) {
            // A node recorded by `velto-agent capture`, served as if it were this one.
            LoadedCapture c = loadCaptureArchive(replayFile);
            if (!config.profileFile) config.profileFile = c.profileFile;
            host = std::move(c.host);
        } else {
            host = std::make_unique<RealHost>(config.hostRoot);
        }
        agent = std::make_unique<Agent>(config, std::move(host));
    } catch (const std::exception &e) {
        std::cerr << "velto-agent: " << e.what() << "\n";
        return 1;
    }

    // SIGTERM and SIGINT are taken by one thread that stops the server cleanly.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    server.set_payload_max_length(kMaxBody);
    server.set_connection_limits(kMaxConnections, kMaxPerClient);
    server.set_read_timeout(30, 0);
    server.set_keep_alive_timeout(5);
    std::atomic<int> skillCalls{0};
    // Set once a stop signal is taken. The server then closes its listening socket, but a
    // connection kept alive is still read once more: a health check on it must not be told
    // "ok" by an agent that is ending (a caller would keep a worker that is about to go).
    std::atomic<bool> stopping{false};

    server.Get("/health", [&](const httplib::Request &, httplib::Response &res) {
        if (stopping.load()) {
            res.status = 503;
            res.set_header("Connection", "close");
            velto::agent::Json body = {{"status", "stopping"}, {"node_id", config.nodeId}};
            res.set_content(body.dump(), "application/json");
            return;
        }
        velto::agent::Json body = {{"status", "ok"}, {"node_id", config.nodeId}, {"version", kAgentVersion},
                                   {"simulated", agent->simulated()}};
        res.set_content(body.dump(), "application/json");
    });
    server.Get("/.well-known/agent.json", [&](const httplib::Request &req, httplib::Response &res) {
        std::string host = req.get_header_value("Host");
        std::string url = host.empty() ? "http://127.0.0.1:" + std::to_string(config.port) + "/" : "http://" + host + "/";
        res.set_content(agent->card(url).dump(), "application/json");
    });
    server.Post("/", [&](const httplib::Request &req, httplib::Response &res) {
        if (skillCalls.fetch_add(1) >= kMaxSkillCalls) {
            skillCalls.fetch_sub(1);
            res.status = 503;
            res.set_content(R"({"error":"agent busy: too many requests at once"})", "application/json");
            return;
        }
        struct Release {
            std::atomic<int> &n;
            ~Release() { n.fetch_sub(1); }
        } release{skillCalls};
        res.set_content(agent->handleRpc(req.body), "application/json");
    });
    // Refusals of the HTTP layer (400, 408, 413, 414, 501, ...) carry the usual error object.
    server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (!res.body.empty()) return;
        velto::agent::Json body = {{"error", httplib::detail::status_message(res.status)}};
        res.set_content(body.dump(), "application/json");
    });
    server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        res.status = 500;
        res.set_content(R"({"error":"internal error"})", "application/json");
    });

    const char *bindEnv = std::getenv("VELTO_BIND_ADDRESS");
    std::string bind = bindEnv && *bindEnv ? bindEnv : "0.0.0.0";
    int port = config.port;
    if (port == 0) {
        port = server.bind_to_any_port(bind.c_str());
    } else if (!server.bind_to_port(bind.c_str(), port)) {
        port = -1;
    }
    if (port <= 0) {
        std::cerr << "velto-agent: cannot listen on " << bind << ":" << config.port << "\n";
        return 1;
    }
    config.port = port;
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        stopping.store(true);
        server.stop();
    });
    stopper.detach();
    std::cout << "velto-agent " << kAgentVersion << " node " << config.nodeId << " listening on " << bind << ":" << port
              << (agent->simulated() ? " (simulation, profile " + config.simulation->profile + ")" : "")
              << (agent->profile() ? ", profile " + agent->profile()->name : ", no profile: " + agent->profileProblem()) << std::endl;
    bool ok = server.listen_after_bind();
    return ok ? 0 : 1;
}
