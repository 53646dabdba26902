// Worker agent benchmark: the 26 host checks (R1) on a simulated 8-GPU node, in process and
// over HTTP; 1,000 sequential health.1.10 requests to the agent executable on loopback; the
// agent's idle and peak resident memory; the size of each executable.
//
//   bench_agent <assets/agent directory>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <iostream>
#include <sstream>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// Replies are small and written in pieces: without TCP_NODELAY each waits for a delayed ACK.
#define CPPHTTPLIB_TCP_NODELAY true
#include <httplib.h>

#include "agent.h"

using namespace velto::agent;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Turns a steady_clock duration into fractional milliseconds, so sub-millisecond request times
// keep their precision when they are summed.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Builds one JSON-RPC message/send body that asks the host-check skill on gpu-node-01 to run
// testId. The id is spliced between two raw strings without escaping, so it must contain no quote.
std::string rpc(const std::string &testId) {
    return R"({"jsonrpc":"2.0","id":"b","method":"message/send","params":{"message":{"messageId":"m","role":"user","parts":[{"kind":"data","data":{"skill":"host-check","node_id":"gpu-node-01","test_id":")" +
           testId + R"("}}]}}})";
}

// Scans /proc/<pid>/status for the first line that begins with key (rfind at 0 is a prefix test).
// atol skips the spaces after the key and stops at " kB". Returns -1 when no line matches or the
// file cannot be opened.
long statusKb(pid_t pid, const char *key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// Returns the process's user plus system CPU time in seconds. The command name in /proc/<pid>/stat
// is in parentheses and may contain spaces, so fields are split only after the last ')', and +2
// skips ") ".
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = s.rfind(')');
    std::istringstream rest(s.substr(close + 2));
    std::string f;
    std::vector<std::string> fields;
    while (rest >> f) fields.push_back(f);
    // utime and stime are fields 14 and 15 of the whole line (12 and 13 after the name).
    return (std::stod(fields[11]) + std::stod(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir = argc > 1 ? argv[1] : "build/assets/agent";
    // Each timed section repeats all 26 checks this many times and prints means per round.
    const int rounds = 20;

    // 1. In process: R1 through the JSON-RPC handler, readings from the simulated node.
    {
        AgentConfig cfg;
        cfg.nodeId = "gpu-node-01";
        cfg.simulation = parseSimulation(R"({"profile":"h100"})");
        Agent agent(cfg, buildSimulatedHost(*builtinProfile("h100"), *cfg.simulation));
        // Milliseconds summed per check, where index n-1 holds health.1.n. Each sum is divided by
        // rounds when printed.
        std::vector<double> perCheck(26, 0.0);
        double total = 0;
        for (int r = 0; r < rounds; ++r) {
            auto start = Clock::now();
            for (int n = 1; n <= 26; ++n) {
                auto t0 = Clock::now();
                std::string reply = agent.handleRpc(rpc("health.1." + std::to_string(n)));
                perCheck[n - 1] += ms(Clock::now() - t0);
                // A reply is accepted if a quoted PASSED or SKIPPED appears anywhere in it. Any
                // other reply ends the benchmark with exit code 1 before anything is printed.
                if (reply.find("\"PASSED\"") == std::string::npos && reply.find("\"SKIPPED\"") == std::string::npos) {
                    std::cerr << "health.1." << n << " did not pass on the healthy node\n";
                    return 1;
                }
            }
            total += ms(Clock::now() - start);
        }
        std::printf("in process, R1 (26 checks) on simulated h100 x8: %.2f ms per round (mean of %d)\n", total / rounds, rounds);
        for (int n = 1; n <= 26; ++n)
            std::printf("  health.1.%-2d %-18s %.3f ms\n", n, hostCheckName(n).c_str(), perCheck[n - 1] / rounds);
    }

    // 2. The executable on loopback.
    std::string exe = dir + "/velto-agent-amd64";
    // The pid makes the simulation file's name distinct for each running benchmark. The child
    // reads the file through VELTO_SIM_FILE, and it is removed after the agent is stopped.
    fs::path sim = fs::temp_directory_path() / ("velto-agent-bench-" + std::to_string(::getpid()) + ".json");
    std::ofstream(sim) << R"({"profile":"h100"})";
    // The child's stdout is redirected into this pipe so the parent can read the port the agent
    // announces.
    int outPipe[2];
    if (::pipe(outPipe) != 0) return 1;
    pid_t pid = ::fork();
    // In the child, A2A_PORT 0 lets the agent take any free port. execl returns only on failure,
    // and then _exit(127) leaves without flushing the stdio buffers copied from the parent.
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::close(outPipe[0]);
        ::setenv("A2A_PORT", "0", 1);
        ::setenv("VELTO_BIND_ADDRESS", "127.0.0.1", 1);
        ::setenv("NODE_ID", "gpu-node-01", 1);
        ::setenv("VELTO_SIM_FILE", sim.c_str(), 1);
        ::execl(exe.c_str(), exe.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(outPipe[1]);
    std::string banner;
    char buf[512];
    std::smatch m;
    std::regex listening(R"(127\.0\.0\.1:(\d+))");
    while (!std::regex_search(banner, m, listening)) {
        ssize_t got = ::read(outPipe[0], buf, sizeof buf);
        if (got <= 0) {
            std::cerr << "agent did not start: " << banner << "\n";
            return 1;
        }
        banner.append(buf, std::size_t(got));
    }
    int port = std::stoi(m[1]);
    // A short pause before VmRSS is read and reported as the idle memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long idleKb = statusKb(pid, "VmRSS:");

    httplib::Client client("127.0.0.1", port);
    // Keep-alive sends every request over one connection, so the timings do not include a TCP
    // handshake per request.
    client.set_keep_alive(true);
    // CPU time is read from the agent's /proc entry, so r1Cpu counts only the agent's work and not
    // this client's.
    double cpu0 = cpuSeconds(pid);
    auto start = Clock::now();
    for (int r = 0; r < rounds; ++r)
        for (int n = 1; n <= 26; ++n) {
            auto res = client.Post("/", rpc("health.1." + std::to_string(n)), "application/json");
            if (!res || res->status != 200) {
                std::cerr << "request failed\n";
                return 1;
            }
        }
    // Wall time per round of 26 requests, which covers the client, the loopback and the agent.
    double r1Wall = ms(Clock::now() - start) / rounds;
    double r1Cpu = (cpuSeconds(pid) - cpu0) * 1000.0 / rounds;
    std::printf("over HTTP, R1: %.2f ms wall, %.2f ms agent CPU per round (mean of %d)\n", r1Wall, r1Cpu, rounds);

    std::vector<double> lat;
    lat.reserve(1000);
    cpu0 = cpuSeconds(pid);
    // The same check is sent 1,000 times. Each latency is recorded before the reply's status is
    // checked.
    for (int i = 0; i < 1000; ++i) {
        auto t0 = Clock::now();
        auto res = client.Post("/", rpc("health.1.10"), "application/json");
        lat.push_back(ms(Clock::now() - t0));
        if (!res || res->status != 200) {
            std::cerr << "request failed\n";
            return 1;
        }
    }
    double cpu1000 = (cpuSeconds(pid) - cpu0) * 1000.0;
    // After sorting ascending, lat[500] and lat[990] are the 501st and 991st of the 1,000 samples,
    // printed as p50 and p99.
    std::sort(lat.begin(), lat.end());
    double sum = std::accumulate(lat.begin(), lat.end(), 0.0);
    std::printf("1000 sequential health.1.10: %.1f ms total, mean %.3f ms, p50 %.3f, p99 %.3f, agent CPU %.1f ms\n", sum,
                sum / 1000, lat[500], lat[990], cpu1000);
    // VmHWM is the agent's peak resident set since it started, so it covers both HTTP phases. It
    // must be read before the agent is killed.
    long peakKb = statusKb(pid, "VmHWM:");
    std::printf("agent memory: idle RSS %.2f MiB, peak RSS %.2f MiB\n", idleKb / 1024.0, peakKb / 1024.0);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove(sim);
    // Prints the size of each of the three executable names. When a file is missing, ec is set and
    // that name is skipped without output.
    for (const char *name : {"velto-agent-amd64", "velto-agent-arm64", "velto-agent"}) {
        std::error_code ec;
        auto size = fs::file_size(dir + "/" + name, ec);
        if (!ec) std::printf("%s: %.2f MiB\n", name, size / (1024.0 * 1024.0));
    }
    return 0;
}
