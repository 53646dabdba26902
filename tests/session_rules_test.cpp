/*
 * Tests the rule layer without a running service. suggestFor picks a rule, a confidence and a
 * finding from a failed result's test id, status and data. relatedHostChecks names the checks that
 * follow a failing one, and historyVerdict turns per-round failure flags into a verdict.
 */
#include <gtest/gtest.h>

#include "session/report_composer.h"
#include "session/suggestion_rules.h"

using namespace velto;
using namespace velto::session;

namespace {
// Sets status to FAILED only when the data has none, so rows that carry "ERROR" keep it. The data
// is wrapped as a result from gpu-node-01.
Json failed(const std::string &test, Json data) {
    if (!data.contains("status")) data["status"] = "FAILED";
    return {{"test_id", test}, {"node", "gpu-node-01"}, {"data", data}};
}
}  // namespace

// Each row: a failed result as an agent sends it, and the rule that must answer it.
TEST(SuggestionRules, EvidenceChoosesTheRule) {
    // inFinding only has to appear somewhere in the chosen suggestion's finding; it is not the
    // whole finding.
    struct Case {
        const char *test;
        Json data;
        const char *rule;
        const char *confidence;
        const char *inFinding;
    };
    // The evidence may sit under error_message, error or metrics, and the same test id leads to
    // different rules depending on it. For example, health.1.16 alone yields five xid rules here,
    // and health.1.13 gives undecided for status ERROR but gpu-busy for FAILED.
    const std::vector<Case> cases = {
        {"health.1.16", {{"error_message", "NVRM: Xid (PCI:0000:3b:00): 79, pid=0, GPU has fallen off the bus."}},
         "xid-off-bus", "high", "Xid 79"},
        {"health.1.16", {{"metrics", {{"xid_codes", {63}}}}}, "xid-memory", "high", "Xid 63"},
        {"health.1.16", {{"error", "NVRM: Xid (PCI:0000:1b:00): 13, Graphics Exception"}}, "xid-application", "low", "Xid 13"},
        {"health.1.16", {{"error", "NVRM: Xid (PCI:0000:1b:00): 31, pid=77"}}, "xid-application", "low", "Xid 31"},
        {"health.1.16", {{"error", "NVRM: Xid (PCI:0000:1b:00): 119, GSP timeout"}}, "xid-hardware", "high", "Xid 119"},
        {"health.1.16", {{"error", "NVRM: Xid (PCI:0000:1b:00): 999"}}, "xid-other", "medium", "Xid 999"},
        {"health.1.14", {{"metrics", {{"ecc_uncorrected_volatile", 2}, {"detail", "volatile uncorrectable 2 on GPU 3"}}}},
         "ecc-uncorrectable", "high", "Uncorrectable ECC"},
        {"health.1.14", {{"error_message", "ECC mode disabled on GPU 0"}}, "ecc-disabled", "high", "disabled"},
        {"health.1.15", {{"error_message", "remapped_rows.pending=1 on 0000:1b:00.0"}}, "remap-pending", "high", "pending"},
        {"health.1.10", {{"error_message", "lspci shows 8 GPUs, driver lists 7"}}, "gpu-missing", "high", "Fewer GPUs"},
        {"health.1.9", {{"error_message", "nvidia-smi exit 9: driver not loaded"}}, "driver-missing", "high", "not loaded"},
        {"health.1.22", {{"error_message", "nvidia-fabricmanager inactive"}}, "fabric-manager", "high", "fabric manager"},
        {"health.1.22", {{"error_message", "GPU 2 Link 5: <inactive>"}}, "nvlink-down", "high", "links"},
        {"health.1.23", {{"error_message", "mlx5_3 port 1 state DOWN phys Polling"}}, "rdma-port", "high", "not ACTIVE"},
        {"health.1.23", {{"error_message", "mlx5_0 rate 200 Gb/s, profile 400"}}, "rdma-rate", "medium", "rate"},
        {"health.1.17", {{"metrics", {{"clocks_event_reasons", "0x40"}}}}, "throttle", "high", "throttled"},
        {"health.1.4", {{"error", "SwapTotal 8388604 kB"}}, "swap", "high", "Swap"},
        {"health.1.24", {{"error_message", "eth2 MTU 1500 < 4200"}}, "mtu", "medium", "MTU"},
        {"health.1.1", {{"error_message", "kernel 5.4 not on the allow-list"}}, "generic", "low", "failed"},
        {"health.1.26", {{"error_message", "nvidia runtime absent from docker info"}}, "container-runtime", "high", "runtime"},
        {"health.1.8", {{"error_message", "lspci: command not found"}}, "missing-tool", "high", "missing"},
        {"burn_in.allreduce", {{"metrics", {{"bus_bandwidth_gbps", 120.5}, {"detail", "busbw 120.5 < 167"}}}},
         "fabric-bandwidth", "medium", "bandwidth"},
        {"stress.ecc_delta", {{"error_message", "new volatile counts"}}, "ecc-delta", "high", "ECC"},
        {"inference.llama2_70b.single_node", {{"error_message", "image velto/fennor-inference:nvidia not found"}},
         "image-missing", "high", "image"},
        {"training.llama31_8b.multi_node", {{"error_message", "rendezvous timed out after 600 s"}}, "timeout", "medium",
         "in time"},
        {"training.llama31_8b.single_node", {{"error_message", "loss diverged"}}, "workload", "low", "training"},
        {"health.1.13", {{"status", "ERROR"}, {"error_message", "nvidia-smi output unparsable"}}, "undecided", "low", "could not decide"},
        {"health.1.13", {{"error_message", "pid 4411 python uses 30 GiB"}}, "gpu-busy", "medium", "Processes"},
        {"health.1.2", {{"status", "ERROR"}, {"error_message", "lscpu -J gave no JSON"}}, "undecided", "low", "could not decide"},
    };
    for (const Case &c : cases) {
        const Json r = failed(c.test, c.data);
        // The status is read back from the built result, so the ERROR rows reach suggestFor as
        // ERROR rather than FAILED.
        const RuleSuggestion s = suggestFor(c.test, r["data"]["status"], r);
        EXPECT_EQ(s.rule, c.rule) << c.test << " " << c.data.dump();
        EXPECT_EQ(s.confidence, c.confidence) << c.test;
        EXPECT_NE(s.finding.find(c.inFinding), std::string::npos) << c.test << ": " << s.finding;
        // Whichever rule matched, its full text must carry a "Next step: " part.
        EXPECT_NE(s.text().find("Next step: "), std::string::npos);
    }
}

TEST(SuggestionRules, AnXidCountOfZeroIsNoXid) {
    // A metrics.xid of 0 must not count as an Xid, so the error text decides and the kernel-log
    // rule answers instead of an xid rule.
    const Json r = failed("health.1.16", {{"metrics", {{"xid", 0}}}, {"error_message", "journalctl: permission denied"}});
    EXPECT_EQ(suggestFor("health.1.16", "FAILED", r).rule, "kernel-log");
}

TEST(SuggestionRules, RelatedChecksFollowTheFailingOne) {
    // health.1.16 must be followed at least by health.1.10, while health.1.1 has no related checks
    // and gives an empty list.
    const auto related = relatedHostChecks("health.1.16");
    EXPECT_NE(std::find(related.begin(), related.end(), "health.1.10"), related.end());
    EXPECT_TRUE(relatedHostChecks("health.1.1").empty());
}

TEST(ReportHistory, HardAndMarginalFailures) {
    // Each flag is one round in order, with true meaning failed. A failure in the last round is
    // hard whatever came before ({false, true} or {true, false, true}). A failure followed by a
    // pass is marginal, and no failure at all is passed.
    EXPECT_EQ(historyVerdict({true}), "hard");
    EXPECT_EQ(historyVerdict({true, false}), "marginal");
    EXPECT_EQ(historyVerdict({false, true}), "hard");
    EXPECT_EQ(historyVerdict({true, false, true}), "hard");
    EXPECT_EQ(historyVerdict({false, false}), "passed");
}
