// The result adapters over console outputs captured on real machines
// (tests/workload_outputs/<adapter>/, sources in SOURCES.md there), and `fennor-workload parse`.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "adapter.h"

using velto::workload::findAdapter;
using velto::workload::Json;
using velto::workload::Reading;

namespace {

std::string readFixture(const std::string &adapter, const std::string &file) {
    std::ifstream in(std::string(VELTO_WORKLOAD_OUTPUTS) + "/" + adapter + "/" + file, std::ios::binary);
    EXPECT_TRUE(in.good()) << adapter << "/" << file;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Case {
    std::string adapter, file;
    Json metrics;                       // exactly these keys, numbers within 1e-6 relative
    std::vector<std::string> problems;  // each a substring of one problem; none when empty
};

void expectNear(const Json &want, const Json &got, const std::string &key) {
    if (want.is_array()) {
        ASSERT_TRUE(got.is_array()) << key << ": " << got.dump();
        ASSERT_EQ(want.size(), got.size()) << key << ": " << got.dump();
        for (std::size_t i = 0; i < want.size(); ++i) expectNear(want[i], got[i], key + "[" + std::to_string(i) + "]");
        return;
    }
    ASSERT_TRUE(got.is_number()) << key << ": " << got.dump();
    const double w = want.get<double>(), g = got.get<double>();
    EXPECT_NEAR(g, w, std::max(1e-9, std::abs(w) * 1e-6)) << key;
}

}  // namespace

TEST(WorkloadAdapters, ReadRealOutputs) {
    const std::vector<Case> cases = {
        // nccl-tests / rccl-tests: the bandwidth at the largest size (the lower of out-of-place
        // and in-place), #wrong summed, the "Out of bounds" count when it says more.
        {"nccl-tests", "a100_2gpu_nvlink.txt", {{"busbw_gbs", 47.48}, {"busbw_size_bytes", 8589934592.0}, {"wrong", 0}}, {}},
        {"nccl-tests", "a100_4gpu_nvswitch.txt", {{"busbw_gbs", 234.72}, {"busbw_size_bytes", 8589934592.0}, {"wrong", 0}}, {}},
        {"nccl-tests", "mi300x_rccl_8gpu.txt", {{"busbw_gbs", 315.84}, {"busbw_size_bytes", 8589934592.0}, {"wrong", 0}}, {}},
        {"nccl-tests", "rtx5090_alltoall_inplace_na.txt", {{"busbw_gbs", 0.0}, {"busbw_size_bytes", 33554432.0}, {"wrong", 0}}, {}},
        {"nccl-tests", "v100_allgather_out_of_bounds.txt", {{"busbw_gbs", 128.84}, {"busbw_size_bytes", 4294967296.0}, {"wrong", 2}}, {}},
        {"nccl-tests", "sharp_128gpu_old_format_truncated.txt", {{"busbw_gbs", 2.15}, {"busbw_size_bytes", 131072.0}, {"wrong", 0}},
         {"did not finish"}},
        // perftest: the average at the largest size, one figure per run.
        {"perftest", "roce_100g_gid_multi_qp.txt", {{"bw_gbits_per_pair", {98.01}}}, {}},
        {"perftest", "roce_100g_doca_client.txt", {{"bw_gbits_per_pair", {95.57}}}, {}},
        // BabelStream: Triad in GB/s; wrong values are a fault even with a rate printed.
        {"babelstream", "a100_cuda_v5.txt", {{"hbm_gbs_per_gpu", {1377.517491}}}, {}},
        {"babelstream", "hip_gpu_stream_validation_failed.txt", {{"hbm_gbs_per_gpu", {334.824314}}},
         {"Validation failed on a[]", "Validation failed on b[]", "Validation failed on c[]"}},
        // nvbandwidth: the slowest measured cell, N/A and the diagonal left out.
        {"nvbandwidth", "h100_8gpu_d2d_read.txt", {{"p2p_gbs_min", 370.26}},
         {"no measured cell of host_to_device_memcpy_ce", "no measured cell of device_to_host_memcpy_ce"}},
        {"nvbandwidth", "rtx3050_laptop_single_gpu_v0.8.txt", {{"h2d_gbs_min", 12.98}, {"d2h_gbs_min", 13.17}},
         {"waived", "no measured cell of device_to_device_memcpy_read_ce"}},
        {"nvbandwidth", "gb300_station_truncated.txt", {{"h2d_gbs_min", 359.05}, {"d2h_gbs_min", 377.15}},
         {"no measured cell of device_to_device_memcpy_read_ce"}},
        // nvidia-smi nvlink -e: every counter summed (the soak compares the sums before and after).
        {"nvlink-errors", "h100_elided.txt", {{"link_errors_total", 0}}, {}},
        {"nvlink-errors", "gb300_one_link.txt", {{"link_errors_total", 0}}, {}},
        {"nvlink-errors", "rtx_a400_ok.txt", Json::object(), {"no NVLink error counter"}},
        // gpu-burn: the error counts of the last progress line; FAULTY is a fault.
        {"gpu-burn", "rtx_a400_ok.txt", {{"miscompares", 0}}, {}},
        {"gpu-burn", "t4_faulty.txt", {{"miscompares", 10159088}}, {"GPU 0: FAULTY"}},
        // nvidia-smi samples: per GPU, with units; without an index column no GPU is known.
        {"smi-samples", "idle_4gpu_with_units.txt",
         {{"power_w_per_gpu", {11.80, 18.94, 16.15, 13.33}}, {"vram_used_mb_per_gpu", {2, 2, 2, 2}}}, {}},
        {"smi-samples", "no_index_column.txt", Json::object(), {"index column"}},
        // vLLM's serving benchmark, with and without the "Failed requests" line of newer versions.
        {"vllm-bench", "qwen3_8b_serve_10_prompts.txt", {{"tokens_per_second", 133.67}, {"ttft_ms_p99", 137.83}}, {}},
        {"vllm-bench", "llama3_8b_older_no_failed_line.txt", {{"tokens_per_second", 178.74}, {"ttft_ms_p99", 52.56}}, {}},
        {"vllm-bench", "rate_limited_250_requests_truncated.txt", Json::object(), {"Serving Benchmark Result"}},
        // Megatron: 16 × 4096 tokens per iteration over the median of iterations 3..6 (2881.8 ms).
        {"megatron", "npu_log_abridged_args.txt", {{"tokens_per_second", 16.0 * 4096 / 2.8818}}, {}},
        {"megatron", "tr8_104b_no_arguments_block.txt", Json::object(), {"no seq_length"}},
        {"megatron", "deepspeed_failed_start_dataset_missing.txt", Json::object(), {"no Megatron iteration line"}},
        // mamf-finder: the best shape's mean (version 2), the one figure of version 1; the
        // progress line of a run cut off before its summary is no reading.
        {"mamf-finder", "gfx1151_v2_docker.txt", {{"tflops_per_gpu", {35.1}}}, {}},
        {"mamf-finder", "gfx1151_v2_native_no_header.txt", {{"tflops_per_gpu", {5.0}}}, {}},
        {"mamf-finder", "gh200_v1_exhaustive.txt", {{"tflops_per_gpu", {821.0}}}, {}},
        {"mamf-finder", "gfx1151_v2_docker_truncated.txt", Json::object(), {"1 of 1 runs ended without a summary"}},
        {"mamf-finder", "two_gpus_second_cut_off.txt", {{"tflops_per_gpu", {35.1}}}, {"1 of 2 runs ended without a summary"}},
        // ray status: the nodes of the Ray cluster and its GPUs (multi-node inference waits for them).
        {"ray-status", "two_nodes_16gpu_placement_groups.txt", {{"ray_gpus", 16.0}, {"ray_nodes", 2.0}}, {}},
        {"ray-status", "two_nodes_16gpu_idle.txt", {{"ray_gpus", 16.0}, {"ray_nodes", 2.0}}, {}},
        {"ray-status", "two_cpu_nodes_excerpt.txt", {{"ray_gpus", 2.0}, {"ray_nodes", 2.0}}, {}},
        {"ray-status", "no_ray_instance.txt", Json::object(), {"no Ray cluster to ask"}},
        // TransferBench p2p (AMD): the slowest cell of each kind in the unidirectional table (the
        // diagonal, CPU to CPU and the bidirectional table left out), one slow xGMI link found;
        // a run that failed before its table has no reading.
        {"transferbench-p2p", "mi300x_guide_whitespace_collapsed.txt", {{"d2h_gbs_min", 55.22}, {"h2d_gbs_min", 41.05}, {"p2p_gbs_min", 47.47}}, {}},
        {"transferbench-p2p", "mi350x_aligned_one_slow_link.txt", {{"d2h_gbs_min", 54.18}, {"h2d_gbs_min", 44.64}, {"p2p_gbs_min", 46.66}}, {}},
        // SHOW_ITERATIONS adds min/max rows under each source: the figure is the average row
        // (6.87, not the min row's 6.78); the excerpt ends after CPU 0, so no GPU row.
        {"transferbench-p2p", "show_iterations_min_max_rows_excerpt.txt", {{"h2d_gbs_min", 6.87}},
         {"the table holds 0 of 4 GPU rows", "no measured cell for p2p_gbs_min"}},
        {"transferbench-p2p", "mi350x_hip_error_no_table.txt", Json::object(),
         {"failed: [ERROR] HIP Error: invalid resource handle", "no unidirectional copy table"}},
        // rocm-smi CSV samples: per GPU in rocm-smi's order (cardN is not the index), bytes read as
        // MiB; the MI300X's draw, not its cap ("Max Graphics Package Power"), past a warning line;
        // without a power column only the memory; the text form (not --csv) is not read.
        {"rocm-smi-samples", "rx7900xtx_power_vram_first_three_cards.txt",
         {{"power_w_per_gpu", {19.0, 18.0, 19.0}}, {"vram_used_mb_per_gpu", {26.65234375, 26.65234375, 26.65234375}}}, {}},
        {"rocm-smi-samples", "mi300x_8gpu_rocm78_warning_max_power_column.txt",
         {{"power_w_per_gpu", {162.0, 159.0, 160.0, 166.0, 166.0, 161.0, 162.0, 145.0}},
          {"vram_used_mb_per_gpu", {283.9765625, 283.9765625, 283.9765625, 283.9765625, 283.9765625, 283.9765625, 283.9765625, 283.9765625}}},
         {}},
        {"rocm-smi-samples", "rx7900xt_vram_without_power.txt", {{"vram_used_mb_per_gpu", {26.56640625}}}, {}},
        {"rocm-smi-samples", "mi250_showpower_text_secondary_die.txt", Json::object(), {"no rocm-smi CSV header"}},
        // amd-smi RAS counts: only the XGMI_WAFL block is a link counter (the UMC count of 2 is not).
        {"amd-smi-xgmi", "mi300x_umc_block_grep.txt", Json::object(), {"no XGMI_WAFL error counter"}},
        // rvs mem: 0 miscompares only when every started test has a PASS verdict per start (the
        // bandwidth lines of Test 11 are no start); a launcher that found no GPU is no reading.
        {"rvs-mem", "mi300x_8gpu_guide_grep_excerpts.txt", {{"memtest_gpus", 8.0}, {"memtest_tests", 1.0}, {"miscompares", 0.0}}, {}},
        {"rvs-mem", "gfx1151_no_platform_support.txt", Json::object(),
         {"failed: RVS-ERROR [CLI] No platform support for the detected GPU", "no rvs mem test verdict"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.adapter + "/" + c.file);
        const auto *adapter = findAdapter(c.adapter);
        ASSERT_NE(adapter, nullptr);
        const Reading r = adapter->read(readFixture(c.file == "rtx_a400_ok.txt" ? "gpu-burn" : c.adapter, c.file));
        std::vector<std::string> gotKeys, wantKeys;
        for (auto it = r.metrics.begin(); it != r.metrics.end(); ++it) gotKeys.push_back(it.key());
        for (auto it = c.metrics.begin(); it != c.metrics.end(); ++it) {
            wantKeys.push_back(it.key());
            if (r.metrics.contains(it.key())) expectNear(it.value(), r.metrics[it.key()], it.key());
        }
        EXPECT_EQ(gotKeys, wantKeys) << r.metrics.dump();
        std::string all;
        for (const auto &p : r.problems) all += p + "\n";
        if (c.problems.empty()) EXPECT_TRUE(r.problems.empty()) << all;
        for (const auto &p : c.problems) EXPECT_NE(all.find(p), std::string::npos) << p << " not in:\n" << all;
    }
}

TEST(WorkloadAdapters, TransferBenchTableCutOffIsNoReading) {
    // The MI350X run cut inside its table, and cut after the last row before the closing line.
    const std::string whole = readFixture("transferbench-p2p", "mi350x_aligned_one_slow_link.txt");
    const auto *adapter = findAdapter("transferbench-p2p");
    ASSERT_NE(adapter, nullptr);
    struct Cut {
        std::string before, problem;
    };
    for (const Cut &c : {Cut{"  GPU 04  ->", "the table holds 4 of 8 GPU rows"},
                         Cut{"                           CPU->CPU", "the table has no closing line"}}) {
        SCOPED_TRACE(c.before);
        const auto at = whole.find(c.before);
        ASSERT_NE(at, std::string::npos);
        const Reading r = adapter->read(whole.substr(0, at));
        std::string all;
        for (const auto &p : r.problems) all += p + "\n";
        EXPECT_NE(all.find(c.problem), std::string::npos) << all;
    }
}

TEST(WorkloadAdapters, RvsMemCutOffIsNoReading) {
    // rvs ends at the first memory error it finds: the GPUs' Test 1 verdicts stop short of their
    // starts (cut after three of eight), or no verdict came at all (cut after the starts).
    const std::string whole = readFixture("rvs-mem", "mi300x_8gpu_guide_grep_excerpts.txt");
    const auto *adapter = findAdapter("rvs-mem");
    ASSERT_NE(adapter, nullptr);
    struct Cut {
        std::string before, problem;
    };
    for (const Cut &c : {Cut{"[RESULT] [214776.509205]", "started on 8 GPUs, has verdicts for 3"},
                         Cut{"[RESULT] [214775.947349]", "started on 8 GPU(s) and has no verdict"}}) {
        SCOPED_TRACE(c.before);
        const auto at = whole.find(c.before);
        ASSERT_NE(at, std::string::npos);
        const Reading r = adapter->read(whole.substr(0, at));
        EXPECT_FALSE(r.metrics.contains("miscompares")) << r.metrics.dump();
        std::string all;
        for (const auto &p : r.problems) all += p + "\n";
        EXPECT_NE(all.find(c.problem), std::string::npos) << all;
    }
}

TEST(WorkloadAdapters, ParseCommandRereadsACapturedRun) {
    auto run = [](const std::string &args) {
        std::string out;
        FILE *p = popen((std::string(FENNOR_WORKLOAD) + " " + args + " 2>&1").c_str(), "r");
        char buf[4096];
        while (p && fgets(buf, sizeof buf, p)) out += buf;
        int status = p ? pclose(p) : -1;
        return std::make_pair(WEXITSTATUS(status), out);
    };
    const std::string dir = VELTO_WORKLOAD_OUTPUTS;
    auto [listStatus, list] = run("parse --list");
    EXPECT_EQ(listStatus, 0);
    for (const char *name : {"nccl-tests ", "perftest ", "babelstream ", "nvbandwidth ", "gpu-burn ", "smi-samples ", "vllm-bench ", "megatron ", "nvlink-errors ", "mamf-finder ", "ray-status ",
                             "transferbench-p2p ", "rocm-smi-samples ", "amd-smi-xgmi ", "rvs-mem "})
        EXPECT_NE(list.find(name), std::string::npos) << name << "\n" << list;

    auto [okStatus, ok] = run("parse nccl-tests " + dir + "/nccl-tests/a100_2gpu_nvlink.txt");
    EXPECT_EQ(okStatus, 0);
    EXPECT_EQ(ok, "VELTO_RESULT {\"metrics\":{\"busbw_gbs\":47.48,\"busbw_size_bytes\":8589934592.0,\"wrong\":0.0}}\n");

    // A faulty GPU: no result line, the reason last and the test failed rather than undecided.
    auto [faultyStatus, faulty] = run("parse gpu-burn " + dir + "/gpu-burn/t4_faulty.txt");
    EXPECT_EQ(faultyStatus, 1);
    EXPECT_EQ(faulty.find("VELTO_RESULT"), std::string::npos);
    EXPECT_NE(faulty.find("VELTO_NO_RESULT {\"reason\":\"GPU 0: FAULTY (gpu-burn found wrong results)\",\"status\":\"FAILED\"}"),
              std::string::npos)
        << faulty;

    auto [unknownStatus, unknown] = run("parse iperf " + dir + "/gpu-burn/t4_faulty.txt");
    EXPECT_EQ(unknownStatus, 2);
    EXPECT_NE(unknown.find("no adapter \"iperf\""), std::string::npos);
}
