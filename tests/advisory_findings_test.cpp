/*
 * These tests check buildAdvisoryFindings, which turns report markdown and test results into
 * advisory sentences, and its number and VRAM helpers. Tables cover each rule: kernel release
 * mismatch, VRAM asymmetry across nodes in stress.memory, weak training scaling, MFU near 1.0, and
 * near-identical collective bandwidths. The last test fixes the order in which findings are
 * emitted and shows that malformed records are skipped. Results are built by a helper from test
 * id, node, metrics, raw output and status text.
 */
#include <gtest/gtest.h>

#include "reporting/advisory_findings.h"

using namespace velto;

namespace {

// The status text is parsed into the enum and also kept verbatim. A braced {} argument makes a
// null Json, so the object check leaves metrics at their default.
TestResult result(std::string test, std::string node, Json metrics, std::string raw = {},
                  std::string status = "PASSED") {
    TestResult r;
    r.testId = std::move(test);
    r.node = std::move(node);
    r.status = testStatusOf(status);
    r.statusText = std::move(status);
    if (metrics.is_object()) r.metrics = std::move(metrics);
    r.rawOutput = std::move(raw);
    return r;
}

// Flips the argument order so tests can pass results first and the markdown only when needed.
std::vector<std::string> findings(const std::vector<TestResult> &results, const std::string &md = {}) {
    return buildAdvisoryFindings(md, results);
}

}  // namespace

// Numbers and numeric strings convert. Strings are trimmed of ASCII and Unicode blanks and may
// start with "." or "+", or end with ".". A comma, trailing letters, an empty string, an exponent
// with no mantissa and hex are rejected, as are booleans, null, objects and arrays.
TEST(AdvisoryFindings, AsDouble) {
    struct Case {
        Json value;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {Json(3), 3.0},
        {Json(2.5), 2.5},
        {Json("512"), 512.0},
        {Json("  -1.5e3\t\n"), -1500.0},
        {Json("\xC2\xA0" "7.25\xE2\x80\x83"), 7.25},  // Unicode blanks around the number
        {Json(".5"), 0.5},
        {Json("+4."), 4.0},
        {Json("1,5"), std::nullopt},
        {Json("12abc"), std::nullopt},
        {Json(""), std::nullopt},
        {Json("e5"), std::nullopt},
        {Json("0x10"), std::nullopt},
        {Json(true), std::nullopt},
        {Json(), std::nullopt},
        {Json::object(), std::nullopt},
        {Json::array({1}), std::nullopt},
    };
    for (const auto &tc : cases) EXPECT_EQ(asDouble(tc.value), tc.expected) << tc.value.dump();
}

// vram_used_mb_avg is read first, even as a string, and then the raw output is not searched. An
// average of 0 skips vram_used_mb but still falls through to the output. In the output, "vram" and
// "used" must share a line, case-insensitively. GB or GiB is multiplied by 1024 (39.5 GB gives
// 40448), and the largest value over all lines wins. A "(B)" byte count is divided by 1048576
// (1073741824 gives 1024), but any unit match is preferred over it.
TEST(AdvisoryFindings, ExtractVramUsedMb) {
    struct Case {
        const char *name;
        Json metrics;
        std::string raw;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"avg text wins without looking at output", {{"vram_used_mb_avg", "512"}},
         "VRAM used: 9 GB", 512.0},
        {"plain metric", {{"vram_used_mb", 700}}, "", 700.0},
        {"avg 0 is not replaced by vram_used_mb", {{"vram_used_mb_avg", 0}, {"vram_used_mb", 900}},
         "", std::nullopt},
        {"avg 0 falls through to the output", {{"vram_used_mb_avg", 0}}, "VRAM used: 100 MiB",
         100.0},
        {"GB times 1024", Json::object(), "VRAM used: 39.5 GB", 39.5 * 1024},
        {"case-insensitive, largest of all lines", Json::object(),
         "vram USED 10 gib\nVram in use: used=20480 MB\n", 20480.0},
        {"unit needs a word boundary", Json::object(), "VRAM used: 12 MBps", std::nullopt},
        {"unit after a no-break space", Json::object(), "VRAM used: 3\xC2\xA0GiB", 3072.0},
        {"used on another line than vram", Json::object(), "VRAM\nused 5 GB", std::nullopt},
        {"byte count after (B)", Json::object(), "vram used (B): 1073741824", 1024.0},
        {"byte count with equals sign", Json::object(), "VRAM Used (b) = 2147483648", 2048.0},
        {"unit match preferred over bytes", Json::object(),
         "vram used (B): 1073741824\nvram used 1 MB", 1.0},
        {"nothing", Json::object(), "GPU memory 5 GB", std::nullopt},
        {"non-ASCII letter folding does not count", Json::object(), "VRAM u\xC5\xBF" "ed 5 GB",
         std::nullopt},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(extractVramUsedMb(tc.metrics, tc.raw), tc.expected) << tc.name;
}

// Release strings like 5.15.0-105-generic are taken from the report text and from results' raw
// output. The finding lists the distinct ones when there is more than one.
TEST(AdvisoryFindings, KernelMismatch) {
    const std::string finding =
        "Kernel version mismatch detected across nodes (5.15.0-105-generic, 6.8.0-40-generic). "
        "Standardize kernel versions for production consistency.";
    // Report text and a failed test's output both count; sorted ascending.
    auto f = findings({result("health.1.1", "n1", {}, "uname: 6.8.0-40-generic", "FAILED")},
                      "Kernel 5.15.0-105-generic on all nodes");
    EXPECT_EQ(f, std::vector<std::string>{finding});

    // The same release everywhere: nothing.
    EXPECT_TRUE(findings({result("a", "n1", {}, "5.15.0-105-generic"),
                          result("a", "n2", {}, "5.15.0-105-generic")},
                         "5.15.0-105-generic")
                    .empty());
    // Three distinct, code-unit order (upper case before lower case), trailing dot trimmed.
    f = findings({result("a", "n1", {}, "k=6.1.0-9-amd64."), result("a", "n2", {}, "10.0.0-1-Z"),
                  result("a", "n3", {}, "x 6.1.0-9-Amd64\n")});
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0],
              "Kernel version mismatch detected across nodes (10.0.0-1-Z, 6.1.0-9-Amd64, "
              "6.1.0-9-amd64). Standardize kernel versions for production consistency.");
    // No word boundary before the number: not a kernel.
    EXPECT_TRUE(findings({result("a", "n1", {}, "v5.15.0-105-generic")}, "6.8.0-40-generic").empty());
}

// Fires when the larger value is at least four times the smaller and at least 2048 MB above it.
// For example, 512 against 2560 gives a ratio of 5 and a difference of exactly 2048, so it fires.
// 600 against 2600 has a ratio above 4 but a difference of only 2000, so it does not.
TEST(AdvisoryFindings, VramAsymmetry) {
    struct Case {
        double a, b;
        bool fires;
    };
    const Case cases[] = {
        {1000, 3900, false},  // ratio 3.9
        {1000, 4000, true},   // ratio exactly 4.0, difference 3000
        {600, 2600, false},   // ratio above 4 but difference 2000
        {512, 2560, true},    // ratio 5, difference exactly 2048
    };
    for (const auto &tc : cases) {
        auto f = findings({result("stress.memory", "gpu-node-01", {{"vram_used_mb", tc.a}}),
                           result("stress.memory", "gpu-node-02", {{"vram_used_mb", tc.b}})});
        EXPECT_EQ(!f.empty(), tc.fires) << tc.a << " / " << tc.b;
    }
    // Later record of a node replaces its value but keeps its place; failed and other tests
    // are ignored; a single node never fires.
    auto f = findings({result("stress.memory", "b", {{"vram_used_mb", 100}}),
                       result("stress.memory", "a", {{"vram_used_mb", 5000.4}}),
                       result("stress.memory", "b", {{"vram_used_mb", 1000}}),
                       result("stress.memory", "c", {{"vram_used_mb", 1}}, "", "FAILED"),
                       result("stress.gemm", "d", {{"vram_used_mb", 1}})});
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0],
              "Large `stress.memory` VRAM usage asymmetry detected (b: 1000 MB, a: 5000 MB). "
              "Verify identical workload path, allocator state, and background jobs.");
    EXPECT_TRUE(findings({result("stress.memory", "a", {{"vram_used_mb", 1}}),
                          result("stress.memory", "a", {{"vram_used_mb", 9000}})})
                    .empty());
    // A result read without node counts as "unknown-node".
    const TestResult noNode = TestResult::fromData(
        Json{{"test_id", "stress.memory"}, {"status", "PASSED"}, {"raw_output", "VRAM used: 8 GiB"}});
    // The node without a name reads 8 GiB from its output, giving 8192. x gives 1048576000 /
    // 1048576 = 1000 MB, a ratio above 8 that fires.
    f = findings({noNode, result("stress.memory", "x", {}, "vram used (B): 1048576000")});
    ASSERT_EQ(f.size(), 1u);
    EXPECT_NE(f[0].find("(unknown-node: 8192 MB, x: 1000 MB)"), std::string::npos);
}

// The model name is the single segment in training.<model>.single_node and .multi_node or .2_node,
// whichever of the last two comes later. Scaling is weak when multi is at most 1.02 times single,
// so 1020 against 1000 fires and 1021 does not; a single of 0 never fires. Any training result
// with mfu of 0.95 or more is listed with three decimals. Failed results count for neither rule.
TEST(AdvisoryFindings, TrainingScalingAndMfu) {
    struct Case {
        const char *name;
        std::vector<TestResult> results;
        std::vector<std::string> expected;
    };
    // Builds a passing training result on node "n", adding tokens_per_second and mfu only when
    // given.
    auto tr = [](std::string id, Json tps, Json mfu = Json()) {
        Json m = Json::object();
        if (!tps.is_null()) m["tokens_per_second"] = tps;
        if (!mfu.is_null()) m["mfu"] = mfu;
        return result(std::move(id), "n", m);
    };
    const std::string weak1020 =
        "Training scaling for `llama` is weak (single=1000 tok/s, multi=1020 tok/s). Review "
        "inter-node communication overhead and gradient sync settings.";
    const Case cases[] = {
        {"2_node at exactly 1.02x", {tr("training.llama.single_node", 1000), tr("training.llama.2_node", 1020)},
         {weak1020}},
        {"1021 is enough scaling", {tr("training.llama.single_node", 1000), tr("training.llama.2_node", 1021)},
         {}},
        {"later of multi_node and 2_node counts",
         {tr("training.llama.multi_node", 5000), tr("training.llama.single_node", 1000),
          tr("training.llama.2_node", 1020)},
         {weak1020}},
        {"multi_node after 2_node replaces it",
         {tr("training.llama.2_node", 1020), tr("training.llama.single_node", 1000),
          tr("training.llama.multi_node", 5000)},
         {}},
        {"single 0 never fires", {tr("training.x.single_node", 0), tr("training.x.multi_node", 0)}, {}},
        {"only one slot", {tr("training.x.single_node", 100)}, {}},
        {"id not of the form", {tr("training.a.b.single_node", 100), tr("training.a.b.multi_node", 100)}, {}},
        {"trailing line feed is not the end",
         {tr("training.q.single_node", 100), tr("training.q.multi_node\n", 100)}, {}},
        {"models in first-appearance order",
         {tr("training.b.single_node", 10), tr("training.a.single_node", 10),
          tr("training.a.multi_node", 10), tr("training.b.multi_node", "10")},
         {"Training scaling for `b` is weak (single=10 tok/s, multi=10 tok/s). Review inter-node "
          "communication overhead and gradient sync settings.",
          "Training scaling for `a` is weak (single=10 tok/s, multi=10 tok/s). Review inter-node "
          "communication overhead and gradient sync settings."}},
        {"mfu 0.95 reported, 0.949 not, any training id",
         {tr("training.z.single_node", Json(), 0.949), tr("training.z.multi_node", Json(), 0.95),
          tr("training.odd", Json(), "1.2")},
         {"MFU values near 1.0 detected (training.z.multi_node (0.950), training.odd (1.200)). "
          "Treat as suspicious and verify MFU definition/calculation."}},
        {"failed training ignored",
         {result("training.y.single_node", "n", {{"tokens_per_second", 1}, {"mfu", 0.99}}, "", "FAILED"),
          result("training.y.multi_node", "n", {{"tokens_per_second", 1}})},
         {}},
    };
    for (const auto &tc : cases) EXPECT_EQ(findings(tc.results), tc.expected) << tc.name;
}

// At least three collectives must qualify, each with a nonzero value from a passing result. The
// value comes from bus_bandwidth_gbps_avg, then bus_bandwidth_gbps, then bandwidth_gbps, and a
// non-numeric earlier key falls through to the next. A later record replaces a collective's value
// but keeps its first place. Values print with two decimals.
TEST(AdvisoryFindings, IdenticalCollectiveBandwidths) {
    auto bw = [](std::string id, Json metrics, std::string status = "PASSED") {
        return result(std::move(id), "n", std::move(metrics), "", std::move(status));
    };
    struct Case {
        const char *name;
        std::vector<TestResult> results;
        std::string expected;  // "" = no finding
    };
    const std::string tail = "). Check whether shared backend/proxy path is masking per-collective behavior.";
    const std::string head = "Bandwidth values are nearly identical across distinct collectives (";
    const Case cases[] = {
        {"two only, however close",
         {bw("burn_in.allreduce", {{"bus_bandwidth_gbps", 100}}), bw("burn_in.alltoall", {{"bus_bandwidth_gbps", 100}})},
         ""},
        {"cv about 0.0025",
         {bw("burn_in.allreduce", {{"bus_bandwidth_gbps", 100.0}}),
          bw("burn_in.alltoall", {{"bus_bandwidth_gbps", 100.4}}),
          bw("burn_in.gpudirect_rdma", {{"bandwidth_gbps", 99.8}})},
         head + "burn_in.allreduce=100.00, burn_in.alltoall=100.40, burn_in.gpudirect_rdma=99.80" + tail},
        {"spread out",
         {bw("burn_in.allreduce", {{"bus_bandwidth_gbps", 100}}), bw("burn_in.alltoall", {{"bus_bandwidth_gbps", 150}}),
          bw("stress.nccl_intra", {{"bus_bandwidth_gbps", 300}})},
         ""},
        {"key precedence, replacement keeps place, failed and zero ignored",
         {bw("stress.nccl_intra", {{"bus_bandwidth_gbps_avg", 50}, {"bus_bandwidth_gbps", 900}}),
          bw("burn_in.allreduce", {{"bus_bandwidth_gbps", 10}}),
          bw("burn_in.alltoall", {{"bus_bandwidth_gbps", 0}}),
          bw("burn_in.gpudirect_rdma", {{"bus_bandwidth_gbps", 50}}, "FAILED"),
          bw("burn_in.allreduce", {{"bus_bandwidth_gbps", "50.001"}}),
          bw("stress.gemm", {{"bus_bandwidth_gbps", 50}})},
         ""},  // only two collectives qualify
        {"non-numeric avg falls through to the next key",
         {bw("stress.nccl_intra", {{"bus_bandwidth_gbps_avg", "n/a"}, {"bus_bandwidth_gbps", 50}}),
          bw("burn_in.allreduce", {{"bus_bandwidth_gbps", 10}}),
          bw("burn_in.alltoall", {{"bus_bandwidth_gbps", 50.004}}),
          bw("burn_in.allreduce", {{"bus_bandwidth_gbps", "50.001"}})},
         head + "stress.nccl_intra=50.00, burn_in.allreduce=50.00, burn_in.alltoall=50.00" + tail},
    };
    for (const auto &tc : cases) {
        auto f = findings(tc.results);
        if (tc.expected.empty())
            EXPECT_TRUE(f.empty()) << tc.name << ": " << (f.empty() ? "" : f[0]);
        else
            EXPECT_EQ(f, std::vector<std::string>{tc.expected}) << tc.name;
    }
}

// Findings come out in a fixed rule order: kernel, VRAM, training scaling, MFU, bandwidth. The
// kernel finding comes from the report's 2.0.0-1-x and b's 1.0.0-1-x. Records read from a
// non-object, or with wrongly typed fields, add nothing and break nothing, and empty input gives
// no findings.
TEST(AdvisoryFindings, RulesInOrderAndOddDataIgnored) {
    std::vector<TestResult> results = {
        result("burn_in.allreduce", "n", {{"bus_bandwidth_gbps", 1}}),
        result("burn_in.alltoall", "n", {{"bus_bandwidth_gbps", 1}}),
        result("burn_in.gpudirect_rdma", "n", {{"bus_bandwidth_gbps", 1}}),
        result("training.m.single_node", "n", {{"tokens_per_second", 1}, {"mfu", 1}}),
        result("training.m.multi_node", "n", {{"tokens_per_second", 1}}),
        result("stress.memory", "a", {{"vram_used_mb", 1}}),
        result("stress.memory", "b", {{"vram_used_mb", 9000}}, "1.0.0-1-x"),
        TestResult::fromData(Json("not a map")),
        TestResult::fromData(Json{{"test_id", 5}, {"metrics", "x"}, {"raw_output", 7}}),
    };
    auto f = findings(results, "2.0.0-1-x");
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0].rfind("Kernel", 0), 0u);
    EXPECT_EQ(f[1].rfind("Large", 0), 0u);
    EXPECT_EQ(f[2].rfind("Training", 0), 0u);
    EXPECT_EQ(f[3].rfind("MFU", 0), 0u);
    EXPECT_EQ(f[4].rfind("Bandwidth", 0), 0u);
    EXPECT_TRUE(findings({}).empty());
}
