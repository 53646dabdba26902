#include "cpu_workloads.h"

#include <cstdio>
#include <map>
#include <optional>
#include <regex>

#include "process.h"

namespace velto::workload {

namespace {

// Test -> the bench's arguments (without the mesh) and whether it runs across nodes.
struct CpuTest {
    std::vector<std::string> args;
    bool mesh = false;
};

std::optional<CpuTest> cpuTest(const std::string &t, int slots) {
    const std::string n = std::to_string(slots);
    if (t == "stress.gemm") return CpuTest{{"gemm", "--slots", n, "--n", "512", "--seconds", "1"}};
    if (t == "stress.hbm_bandwidth") return CpuTest{{"triad", "--slots", n, "--mib", "32"}};
    if (t == "stress.memory") return CpuTest{{"memtest", "--slots", n, "--mib", "32"}};
    if (t == "stress.nccl_intra") return CpuTest{{"allreduce", "--mib", "8", "--iters", "3"}, true};
    if (t == "burn_in.allreduce") return CpuTest{{"allreduce", "--mib", "8", "--iters", "3"}, true};
    if (t == "burn_in.alltoall") return CpuTest{{"alltoall", "--mib", "8", "--iters", "3"}, true};
    if (t == "burn_in.gpudirect_rdma") return CpuTest{{"ring", "--pairs", n, "--mib", "8"}, true};
    if (t.rfind("training.", 0) == 0) return CpuTest{{"train", "--steps", "4", "--batch", "128"}, true};
    if (t.rfind("inference.", 0) == 0) return CpuTest{{"infer", "--prompts", "16", "--prompt-len", "64", "--gen", "16"}};
    return std::nullopt;
}

}  // namespace

Reading readCpuBench(const std::string &testId, const std::string &output) {
    Reading r;
    std::map<std::string, Json> values;
    static const std::regex line(R"(^RESULT ([a-z_]+)(?:\[(\d+)\])? (\S+)$)");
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

void runCpuWorkload(const RunSettings &s, const std::vector<std::string> &addresses, Reading &reading) {
    auto test = cpuTest(s.testId, s.gpuCount);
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
    ProcessResult r = runProcess(argv, {}, s.timeLimit);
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
