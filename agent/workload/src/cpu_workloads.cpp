#include "cpu_workloads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>

#include "json_text.h"
#include "process.h"

namespace velto::workload {

namespace {

// Test -> the bench's arguments (without the mesh) and whether it runs across nodes.
struct CpuTest {
    std::vector<std::string> args;
    bool mesh = false;
};

// The small sizes (VELTO_WORKLOAD_SIZE=small) do about a tenth of the work, so that a node
// slowed a hundredfold still ends each test in seconds; its floors are set for them.
std::optional<CpuTest> cpuTest(const std::string &t, int slots, bool small) {
    const std::string n = std::to_string(slots);
    auto sz = [small](const char *normal, const char *reduced) { return std::string(small ? reduced : normal); };
    const std::string mib = sz("32", "2"), meshMib = sz("8", "1");
    if (t == "stress.gemm") return CpuTest{{"gemm", "--slots", n, "--n", sz("512", "256"), "--ms", sz("1000", "200")}};
    if (t == "stress.hbm_bandwidth") return CpuTest{{"triad", "--slots", n, "--mib", mib}};
    if (t == "stress.memory") return CpuTest{{"memtest", "--slots", n, "--mib", mib}};
    if (t == "stress.nvlink_p2p_soak") return CpuTest{{"p2psoak", "--slots", n, "--mib", sz("16", "2"), "--ms", sz("2000", "200")}};
    if (t == "stress.nccl_intra" || t == "burn_in.allreduce")
        return CpuTest{{"allreduce", "--mib", meshMib, "--iters", sz("3", "2")}, true};
    if (t == "burn_in.alltoall") return CpuTest{{"alltoall", "--mib", meshMib, "--iters", sz("3", "2")}, true};
    if (t == "burn_in.gpudirect_rdma") return CpuTest{{"ring", "--pairs", n, "--mib", meshMib}, true};
    if (t.rfind("training.", 0) == 0) return CpuTest{{"train", "--steps", sz("4", "2"), "--batch", sz("128", "32")}, true};
    if (t.rfind("inference.", 0) == 0)
        return CpuTest{{"infer", "--prompts", sz("16", "4"), "--prompt-len", sz("64", "32"), "--gen", sz("16", "8"), "--ms", sz("0", "1000")}};
    return std::nullopt;
}

// One package's energy counter (powercap, e.g. intel-rapl:0 named "package-0").
struct EnergyCounter {
    std::string name, path;
    double maxRangeUj = 0;
};

bool readNumber(const std::string &path, double &v) {
    std::ifstream in(path);
    std::string text;
    return in && std::getline(in, text) && text::number(text, v);
}

std::string firstLine(const std::string &path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// The package counters under `root` that can be read; `why` says what was found otherwise.
std::vector<EnergyCounter> packageCounters(const std::string &root, std::string &why) {
    namespace fs = std::filesystem;
    std::vector<EnergyCounter> found;
    std::error_code ec;
    int unreadable = 0;
    std::vector<fs::path> dirs;
    for (const auto &e : fs::directory_iterator(root, ec)) dirs.push_back(e.path());
    std::sort(dirs.begin(), dirs.end());
    for (const auto &d : dirs) {
        const std::string dir = d.filename().string();
        // The MMIO interface repeats the package domain: counted once, through the MSR one.
        if (dir.find("mmio") != std::string::npos) continue;
        const std::string name = firstLine((d / "name").string());
        if (name.rfind("package-", 0) != 0) continue;
        if (std::any_of(found.begin(), found.end(), [&](const EnergyCounter &c) { return c.name == name; })) continue;
        EnergyCounter c{name, (d / "energy_uj").string()};
        double v;
        if (!readNumber(c.path, v)) {
            ++unreadable;
            continue;
        }
        readNumber((d / "max_energy_range_uj").string(), c.maxRangeUj);
        found.push_back(c);
    }
    if (found.empty())
        why = unreadable ? std::to_string(unreadable) + " package energy counter(s) under " + root + " cannot be read here"
                         : "no package energy counter under " + root;
    return found;
}

// stress.power in the CPU form: every slot runs the GEMM loop while the packages' energy
// counters are read before and after; the power is the energy used over the time taken. The
// packages are shared by the slots, so each slot is given an equal share of their total (the
// list has one value per slot, as the gate expects one per GPU). Without a readable counter the
// test cannot be taken on this node: it says so rather than give a figure.
void runCpuPower(const RunSettings &s, Reading &reading) {
    const char *rootEnv = std::getenv("VELTO_POWERCAP_DIR");
    const std::string root = rootEnv && *rootEnv ? rootEnv : "/sys/class/powercap";
    std::string why;
    auto counters = packageCounters(root, why);
    if (counters.empty()) {
        reading.problem(std::string(kNotMeasurable) + "power cannot be measured on this node: " + why);
        return;
    }
    std::vector<double> before;
    for (const auto &c : counters) {
        double v = 0;
        readNumber(c.path, v);
        before.push_back(v);
    }
    const int ms = std::max(1000, std::min(s.stressSeconds, s.smallWorkloads ? 3 : 60) * 1000);
    const std::vector<std::string> argv = {s.toolDir + "/fennor-cpu-bench", "gemm", "--slots", std::to_string(s.gpuCount),
                                           "--n", s.smallWorkloads ? "256" : "512", "--ms", std::to_string(ms)};
    std::printf("fennor-workload: running %s gemm on %d slots for %d ms, %zu package energy counter(s) read before and after\n",
                argv[0].c_str(), s.gpuCount, ms, counters.size());
    std::fflush(stdout);
    std::map<std::string, std::string> env;
    if (s.smallWorkloads) env["OPENBLAS_NUM_THREADS"] = "1";
    const auto t0 = std::chrono::steady_clock::now();
    ProcessResult r = runProcess(argv, env, s.timeLimit);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.started || r.timedOut || r.exitCode != 0) {
        reading.problem(!r.started ? "failed: cannot start fennor-cpu-bench (not in this image)"
                                   : r.timedOut ? "failed: fennor-cpu-bench did not finish within " + std::to_string(s.timeLimit.count()) + " s"
                                                : "failed: fennor-cpu-bench exited with status " + std::to_string(r.exitCode));
        return;
    }
    double joules = 0;
    for (std::size_t i = 0; i < counters.size(); ++i) {
        double after = 0;
        if (!readNumber(counters[i].path, after)) {
            reading.problem("the energy counter of " + counters[i].name + " could not be read again");
            return;
        }
        const double j = energyUsedJ(before[i], after, counters[i].maxRangeUj);
        if (j < 0) {
            reading.problem("the energy counter of " + counters[i].name + " went back without a known range");
            return;
        }
        std::printf("fennor-workload: %s used %.1f J in %.2f s\n", counters[i].name.c_str(), j, seconds);
        joules += j;
    }
    const double watts = joules / seconds;
    reading.metrics["power_w_per_gpu"] = Json(std::vector<double>(static_cast<std::size_t>(s.gpuCount), watts / s.gpuCount));
    reading.metrics["cpu_package_power_w"] = watts;
}

}  // namespace

double energyUsedJ(double beforeUj, double afterUj, double maxRangeUj) {
    if (afterUj >= beforeUj) return (afterUj - beforeUj) / 1e6;
    // The counter wrapped once at its range.
    if (maxRangeUj <= 0 || beforeUj > maxRangeUj) return -1;
    return (maxRangeUj - beforeUj + afterUj) / 1e6;
}

Reading readCpuBench(const std::string &testId, const std::string &output) {
    Reading r;
    std::map<std::string, Json> values;
    static const std::regex line(R"(^RESULT ([a-z0-9_]+)(?:\[(\d+)\])? (\S+)$)");
    for (const auto &l : text::lines(output)) {
        if (l.rfind("PROBLEM ", 0) == 0) {
            r.problem(l.substr(8));
            continue;
        }
        std::smatch m;
        double v;
        if (!std::regex_match(l, m, line) || !text::number(m[3], v)) continue;
        if (m[2].matched) {
            Json &list = values[m[1]];
            if (!list.is_array()) list = Json::array();
            list.push_back(v);
        } else {
            values[m[1]] = v;
        }
    }
    auto take = [&](const char *from, const char *to, double scale = 1.0) {
        auto it = values.find(from);
        if (it == values.end()) return;
        Json v = it->second;
        if (v.is_array())
            for (auto &x : v) x = x.get<double>() * scale;
        else
            v = v.get<double>() * scale;
        r.metrics[to] = v;
    };
    if (testId == "stress.gemm") take("gflops", "tflops_per_gpu", 1e-3);
    else if (testId == "stress.hbm_bandwidth") take("triad_gbs", "hbm_gbs_per_gpu");
    else if (testId == "stress.memory") {
        take("miscompares", "miscompares");
        take("used_mb", "vram_used_mb_per_gpu");
    } else if (testId.rfind("training.", 0) == 0 || testId.rfind("inference.", 0) == 0) {
        take("tokens_per_second", "tokens_per_second");
        take("ttft_ms_p99", "ttft_ms_p99");
    } else if (testId == "stress.nvlink_p2p_soak") {
        for (const char *k : {"p2p_gbs_min", "h2d_gbs_min", "d2h_gbs_min", "link_error_delta"}) take(k, k);
    } else if (testId == "burn_in.gpudirect_rdma") {
        take("gbits", "bw_gbits_per_pair");
    } else {
        take("busbw_gbs", "busbw_gbs");
        take("wrong", "wrong");
    }
    // Wrong values are a fault the tool found.
    for (auto &p : r.problems)
        if (p.find("wrong") != std::string::npos || p.find("miscompares") != std::string::npos || p.find("NaN") != std::string::npos)
            p = "FAULTY: " + p;
    return r;
}

void combineNodeFigures(const std::vector<std::string> &perRank, Reading &reading) {
    Json perNode = Json::array();
    double least = 0, ttft = 0;
    bool haveTtft = false;
    std::string without;
    for (std::size_t r = 0; r < perRank.size(); ++r) {
        const auto m = velto::json_text::parseOrDiscarded(perRank[r]);
        if (m.is_discarded() || !m.is_object() || !m.contains("tokens_per_second") || !m["tokens_per_second"].is_number()) {
            without += (without.empty() ? "" : ", ") + std::to_string(r);
            continue;
        }
        const double tps = m["tokens_per_second"].get<double>();
        least = perNode.empty() ? tps : std::min(least, tps);
        perNode.push_back(tps);
        if (m.contains("ttft_ms_p99") && m["ttft_ms_p99"].is_number()) {
            ttft = haveTtft ? std::max(ttft, m["ttft_ms_p99"].get<double>()) : m["ttft_ms_p99"].get<double>();
            haveTtft = true;
        }
    }
    if (!without.empty()) {
        reading.metrics.erase("tokens_per_second");
        reading.metrics.erase("ttft_ms_p99");
        reading.problem("no inference figure from rank(s) " + without);
        return;
    }
    reading.metrics["tokens_per_second"] = least;
    if (haveTtft) reading.metrics["ttft_ms_p99"] = ttft;
    reading.metrics["tokens_per_second_per_node"] = perNode;
}

void runCpuWorkload(const RunSettings &s, const std::vector<std::string> &addresses, Reading &reading) {
    if (s.testId == "stress.power") {
        runCpuPower(s, reading);
        return;
    }
    auto test = cpuTest(s.testId, s.gpuCount, s.smallWorkloads);
    if (!test) {
        reading.problem("no CPU form of " + s.testId + " in this image (it needs a GPU)");
        return;
    }
    std::vector<std::string> argv = {s.toolDir + "/fennor-cpu-bench"};
    argv.insert(argv.end(), test->args.begin(), test->args.end());
    if (test->mesh) {
        std::string peers;
        for (const auto &a : addresses) peers += (peers.empty() ? "" : ",") + (a.empty() ? std::string("127.0.0.1") : a);
        // One rank per slot on a single node (the intra-node test), one per node across nodes.
        const bool intra = s.worldSize == 1;
        const std::string local = intra ? std::to_string(s.testId == "burn_in.gpudirect_rdma" ? 2 : s.gpuCount) : "1";
        argv.insert(argv.end(), {"--world", std::to_string(s.worldSize), "--rank", std::to_string(s.rank), "--peers", peers,
                                 "--local", local, "--port", std::to_string(s.rendezvousPort + 1),
                                 "--wait", std::to_string(s.rendezvousLimit.count())});
    }
    std::printf("fennor-workload: running %s %s (CPU form)\n", argv[0].c_str(), argv[1].c_str());
    std::fflush(stdout);
    // Small sizes are for shared test machines: one BLAS thread per process, since threads
    // that wait for each other on a loaded or CPU-capped machine cost more than they add.
    std::map<std::string, std::string> env;
    if (s.smallWorkloads) env["OPENBLAS_NUM_THREADS"] = "1";
    ProcessResult r = runProcess(argv, env, s.timeLimit);
    const std::string name = "fennor-cpu-bench";
    if (!r.started) reading.problem("failed: cannot start " + name + " (not in this image)");
    else if (r.timedOut) reading.problem("failed: " + name + " did not finish within " + std::to_string(s.timeLimit.count()) + " s");
    Reading got = readCpuBench(s.testId, r.output);
    reading.metrics = got.metrics;
    for (auto &p : got.problems) reading.problems.push_back(p);
    if (r.started && !r.timedOut && r.exitCode != 0 && got.problems.empty())
        reading.problem("failed: " + name + " exited with status " + std::to_string(r.exitCode));
}

}  // namespace velto::workload
