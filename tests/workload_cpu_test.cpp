// The CPU form of the workload images: fennor-workload with VELTO_IMAGE_FORM=cpu running the
// real fennor-cpu-bench (BLAS from this machine), single-node and across two "nodes" on
// loopback that meet at the rendezvous; and the reading of the bench's output.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>
#include <map>
#include <string>

#include "cpu_workloads.h"
#include "dispatcher.h"
#include "process.h"

using velto::workload::readCpuBench;
using velto::workload::runProcess;

namespace {

std::string lastLine(const std::string &out, const std::string &prefix) {
    std::string found;
    std::size_t pos = 0;
    while ((pos = out.find(prefix, pos)) != std::string::npos) {
        if (pos == 0 || out[pos - 1] == '\n') found = out.substr(pos, out.find('\n', pos) - pos);
        pos += prefix.size();
    }
    return found;
}

std::map<std::string, std::string> cpuImage(const std::string &test, int port) {
    return {{"VELTO_IMAGE_FORM", "cpu"},
            {"VELTO_TOOL_DIR", std::filesystem::path(FENNOR_WORKLOAD).parent_path().string()},
            {"VELTO_TEST_ID", test},
            {"VELTO_GPU_COUNT", "2"},
            {"VELTO_VENDOR", "nvidia"},
            {"VELTO_RENDEZVOUS_PORT", std::to_string(port)},
            {"VELTO_RENDEZVOUS_LIMIT_S", "20"},
            {"VELTO_TIME_LIMIT_S", "120"}};
}

}  // namespace

TEST(WorkloadCpu, SingleNodeTestsComputeTheirFigures) {
    struct Case {
        const char *test, *metric;
        bool perSlot;
    } cases[] = {{"stress.gemm", "tflops_per_gpu", true},
                 {"stress.hbm_bandwidth", "hbm_gbs_per_gpu", true},
                 {"stress.memory", "vram_used_mb_per_gpu", true},
                 {"stress.nccl_intra", "busbw_gbs", false},
                 {"stress.nvlink_p2p_soak", "p2p_gbs_min", false},
                 {"inference.llama31_8b.single_node", "tokens_per_second", false}};
    for (const auto &c : cases) {
        auto r = runProcess({FENNOR_WORKLOAD}, cpuImage(c.test, 39611), std::chrono::seconds(180));
        const std::string line = lastLine(r.output, "VELTO_RESULT ");
        ASSERT_FALSE(line.empty()) << c.test << "\n" << r.output;
        EXPECT_EQ(r.exitCode, 0) << c.test;
        auto metrics = velto::workload::Json::parse(line.substr(13))["metrics"];
        ASSERT_TRUE(metrics.contains(c.metric)) << line;
        if (c.perSlot) {
            ASSERT_EQ(metrics[c.metric].size(), 2u) << line;
            for (const auto &v : metrics[c.metric]) EXPECT_GT(v.get<double>(), 0) << line;
        } else {
            EXPECT_GT(metrics[c.metric].get<double>(), 0) << line;
        }
    }
}

// The inference tool's time budget: the prompts run until the budget is reached (at least
// one), and all of them without a budget, the rate computed over what was run.
TEST(WorkloadCpu, InferenceTimeBudgetEndsAfterThePromptThatReachesIt) {
    const std::string bench = (std::filesystem::path(FENNOR_WORKLOAD).parent_path() / "fennor-cpu-bench").string();
    struct Case {
        const char *ms, *prompts;
        bool all;
    } cases[] = {{"0", "3", true}, {"1", "10000", false}};
    for (const auto &c : cases) {
        auto r = runProcess({bench, "infer", "--prompts", c.prompts, "--prompt-len", "8", "--gen", "2", "--ms", c.ms},
                            {{"OPENBLAS_NUM_THREADS", "1"}}, std::chrono::seconds(120));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const std::string prompts = lastLine(r.output, "RESULT prompts ");
        ASSERT_FALSE(prompts.empty()) << r.output;
        const long done = std::stol(prompts.substr(15));
        if (c.all) EXPECT_EQ(done, std::stol(c.prompts)) << r.output;
        else EXPECT_TRUE(done >= 1 && done < 10000) << r.output;
        EXPECT_GT(std::stod(lastLine(r.output, "RESULT tokens_per_second ").substr(25)), 0) << r.output;
    }
}

namespace {

// A powercap tree as the kernel lays it out (package, its MMIO twin, a core subdomain).
struct PowercapTree {
    std::filesystem::path root;
    explicit PowercapTree(const std::string &tag) : root(std::filesystem::temp_directory_path() / ("velto-powercap-" + tag + "-" + std::to_string(getpid()))) {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
    }
    ~PowercapTree() { std::filesystem::remove_all(root); }
    void domain(const std::string &dir, const std::string &name, double energyUj) {
        std::filesystem::create_directories(root / dir);
        write(root / dir / "name", name);
        write(root / dir / "max_energy_range_uj", "262143328850");
        setEnergy(dir, energyUj);
    }
    void setEnergy(const std::string &dir, double uj) {
        // Replaced whole, as the kernel's counter is read whole.
        write(root / dir / "energy_uj.new", std::to_string(static_cast<long long>(uj)));
        std::filesystem::rename(root / dir / "energy_uj.new", root / dir / "energy_uj");
    }
    static void write(const std::filesystem::path &p, const std::string &text) { std::ofstream(p) << text << "\n"; }
};

}  // namespace

TEST(WorkloadCpu, PowerFromThePackagesEnergyCounters) {
    // Two package counters rising at 30 W and 10 W while the GEMM load runs; the MMIO twin of
    // package-0 (same name) and the core subdomain are not added again.
    PowercapTree tree("read");
    tree.domain("intel-rapl:0", "package-0", 5e6);
    tree.domain("intel-rapl:1", "package-1", 262143328850 - 2e6);  // wraps during the run
    tree.domain("intel-rapl-mmio:0", "package-0", 5e6);
    tree.domain("intel-rapl:0:0", "core", 1e6);
    std::atomic<bool> done{false};
    std::thread counters([&] {
        const auto t0 = std::chrono::steady_clock::now();
        while (!done) {
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            tree.setEnergy("intel-rapl:0", 5e6 + ms * 30000);
            tree.setEnergy("intel-rapl-mmio:0", 5e6 + ms * 30000);
            tree.setEnergy("intel-rapl:0:0", 1e6 + ms * 20000);
            tree.setEnergy("intel-rapl:1", std::fmod(262143328850 - 2e6 + ms * 10000, 262143328850));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto env = cpuImage("stress.power", 39612);
    env["VELTO_POWERCAP_DIR"] = tree.root.string();
    env["VELTO_STRESS_SECONDS"] = "2";
    auto r = runProcess({FENNOR_WORKLOAD}, env, std::chrono::seconds(60));
    done = true;
    counters.join();
    const std::string line = lastLine(r.output, "VELTO_RESULT ");
    ASSERT_FALSE(line.empty()) << r.output;
    auto m = velto::workload::Json::parse(line.substr(13))["metrics"];
    EXPECT_NEAR(m["cpu_package_power_w"].get<double>(), 40, 6) << line;
    ASSERT_EQ(m["power_w_per_gpu"].size(), 2u) << line;  // an equal share per slot
    EXPECT_NEAR(m["power_w_per_gpu"][0].get<double>(), m["cpu_package_power_w"].get<double>() / 2, 1e-9);

    // The counter's wrap, and a counter that went back with no known range (no figure).
    EXPECT_DOUBLE_EQ(velto::workload::energyUsedJ(1e6, 4e6, 0), 3);
    EXPECT_DOUBLE_EQ(velto::workload::energyUsedJ(9e6, 1e6, 10e6), 2);
    EXPECT_LT(velto::workload::energyUsedJ(9e6, 1e6, 0), 0);
}

TEST(WorkloadCpu, PowerWithoutAReadableCounterIsNotRun) {
    // No powercap tree at all (this machine), and a package whose counter cannot be read (the
    // kernel keeps energy_uj to root on many systems; here a directory stands in for it).
    PowercapTree unreadable("unreadable");
    std::filesystem::create_directories(unreadable.root / "intel-rapl:0" / "energy_uj");
    PowercapTree::write(unreadable.root / "intel-rapl:0" / "name", "package-0");
    const std::string empty = (unreadable.root / "none").string();
    for (const auto &[dir, why] : std::vector<std::pair<std::string, std::string>>{
             {empty, "no package energy counter under " + empty},
             {unreadable.root.string(), "1 package energy counter(s) under " + unreadable.root.string() + " cannot be read here"}}) {
        auto env = cpuImage("stress.power", 39613);
        env["VELTO_POWERCAP_DIR"] = dir;
        auto r = runProcess({FENNOR_WORKLOAD}, env, std::chrono::seconds(60));
        EXPECT_NE(r.exitCode, 0);
        auto no = velto::workload::Json::parse(lastLine(r.output, "VELTO_NO_RESULT ").substr(16), nullptr, false);
        ASSERT_TRUE(no.is_object()) << r.output;
        EXPECT_EQ(no["status"], "SKIPPED") << r.output;
        EXPECT_EQ(no["reason"], "power cannot be measured on this node: " + why);
        EXPECT_EQ(r.output.find("fennor-cpu-bench gemm"), std::string::npos) << "no load without a reading";
    }
}

TEST(WorkloadCpu, AllReduceAcrossTwoNodesAgreesAndChecksItsValues) {
    for (const char *test : {"burn_in.allreduce", "burn_in.alltoall", "training.llama31_8b.multi_node", "inference.llama31_8b.multi_node"}) {
        auto rank = [&](int r) {
            auto env = cpuImage(test, 39621);
            env["MASTER_ADDR"] = "127.0.0.1";
            env["WORLD_SIZE"] = "2";
            env["RANK"] = std::to_string(r);
            return runProcess({FENNOR_WORKLOAD}, env, std::chrono::seconds(180));
        };
        auto r1 = std::async(std::launch::async, rank, 1);
        auto r0 = rank(0);
        auto one = r1.get();
        const std::string line = lastLine(r0.output, "VELTO_RESULT ");
        ASSERT_FALSE(line.empty()) << test << "\n" << r0.output << "\n---\n" << one.output;
        EXPECT_EQ(line, lastLine(one.output, "VELTO_RESULT ")) << "both nodes end with the same line";
        if (std::string(test).rfind("burn_in.", 0) == 0) EXPECT_NE(line.find("\"wrong\":0"), std::string::npos) << line;
        if (std::string(test).rfind("inference.", 0) == 0) {
            // Each node served its own model: both figures, the group's being the slower one.
            auto m = velto::workload::Json::parse(line.substr(13))["metrics"];
            ASSERT_EQ(m["tokens_per_second_per_node"].size(), 2u) << line;
            EXPECT_EQ(m["tokens_per_second"], std::min(m["tokens_per_second_per_node"][0], m["tokens_per_second_per_node"][1])) << line;
        }
    }
}

TEST(WorkloadCpu, NodeFiguresOfInferenceAcrossNodes) {
    velto::workload::Reading r;
    velto::workload::combineNodeFigures({R"({"tokens_per_second":410.5,"ttft_ms_p99":20})", R"({"tokens_per_second":3.2,"ttft_ms_p99":900})",
                                         R"({"tokens_per_second":388,"ttft_ms_p99":25})"},
                                        r);
    EXPECT_EQ(r.metrics["tokens_per_second"], 3.2);  // the slow peer shows
    EXPECT_EQ(r.metrics["ttft_ms_p99"], 900);
    EXPECT_EQ(r.metrics["tokens_per_second_per_node"].dump(), "[410.5,3.2,388.0]");
    EXPECT_TRUE(r.problems.empty());
    // A rank that computed nothing leaves the group without a figure, and is named.
    velto::workload::Reading gap;
    gap.metrics["tokens_per_second"] = 400;
    velto::workload::combineNodeFigures({R"({"tokens_per_second":400})", "{}"}, gap);
    EXPECT_FALSE(gap.metrics.contains("tokens_per_second"));
    ASSERT_EQ(gap.problems.size(), 1u);
    EXPECT_EQ(gap.problems[0], "no inference figure from rank(s) 1");
}

TEST(WorkloadCpu, BenchOutputIsReadAsTheGpuFormsName) {
    // Captured from fennor-cpu-bench in the CPU image on a test host.
    auto gemm = readCpuBench("stress.gemm", "fennor-cpu-bench: BLAS libopenblas.so.0\nRESULT gflops[0] 82.6015\nRESULT gflops[1] 58.7544\n");
    ASSERT_EQ(gemm.metrics["tflops_per_gpu"].size(), 2u);
    EXPECT_NEAR(gemm.metrics["tflops_per_gpu"][0].get<double>(), 0.0826015, 1e-9);
    EXPECT_TRUE(gemm.problems.empty());
    // Wrong values and miscompares are faults the tool found: the test fails, not errs.
    for (const char *problem : {"PROBLEM rank 1: 12 wrong values", "PROBLEM 3 miscompares in the memory test", "PROBLEM rank 0: loss is NaN"}) {
        auto r = readCpuBench("burn_in.allreduce", std::string("RESULT busbw_gbs 0.09\nRESULT wrong 12\n") + problem + "\n");
        ASSERT_EQ(r.problems.size(), 1u);
        auto v = velto::workload::decide("burn_in.allreduce", 2, r);
        EXPECT_FALSE(v.ok);
        EXPECT_TRUE(v.fault) << problem;
    }
    // A peer that never connected is a reading that could not be taken.
    auto missing = readCpuBench("burn_in.allreduce", "PROBLEM rank 1: no connection with rank(s) 0 within 5 s\n");
    auto v = velto::workload::decide("burn_in.allreduce", 2, missing);
    EXPECT_FALSE(v.fault);
    EXPECT_NE(v.line().find("no connection with rank(s) 0"), std::string::npos);
}
