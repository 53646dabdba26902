#include "session/suggestion_rules.h"

#include <algorithm>
#include <regex>

namespace velto::session {

namespace {

// One row of the rule base. A rule fits when the test id starts with `tests` (every test for
// ""), the status is allowed, and `evidence` (a regular expression over the lower-cased
// evidence; "" for any) is found. "{xid}" in the finding is replaced by the Xid code found.
struct Rule {
    const char *name;
    const char *tests;
    const char *evidence;
    const char *finding;
    const char *confidence;
    const char *action;
    bool errorsOnly = false;
};

// Order matters: specific evidence first, then per-test defaults, then catch-alls.
const std::vector<Rule> &rules() {
    static const std::vector<Rule> table = {
        // Kernel log: Xid codes (health.1.16 and any test that quotes them).
        {"xid-off-bus", "", R"(xid(?:\s*\(pci:[^)]*\))?\D{0,12}79\b|fallen off the bus|off the bus)",
         "GPU has fallen off the bus (Xid 79): the driver lost the device on the PCIe bus", "high",
         "Drain the node, reseat or replace the GPU and its riser, check PCIe power, then reboot "
         "and re-run health.1.10 and health.1.16"},
        {"xid-memory", "", R"(xid(?:\s*\(pci:[^)]*\))?\D{0,12}(48|63|64|94|95)\b)",
         "Uncorrectable GPU memory error or row-remapping event (Xid {xid})", "high",
         "Drain the node and reset the GPU; check health.1.14 and health.1.15, and replace the "
         "GPU when remapping failed or the error returns"},
        {"xid-nvlink", "", R"(xid(?:\s*\(pci:[^)]*\))?\D{0,12}(74|144|145|146|147|148|149|150)\b)",
         "NVLink error reported by the driver (Xid {xid})", "high",
         "Check the NVLink states with nvidia-smi nvlink -s and the fabric manager; reseat the "
         "baseboard or open a hardware case when links stay down"},
        {"xid-hardware", "", R"(xid(?:\s*\(pci:[^)]*\))?\D{0,12}(56|57|58|62|68|69|73|80|81|92|119|120)\b)",
         "GPU hardware or firmware fault reported by the driver (Xid {xid})", "high",
         "Drain the node, collect nvidia-bug-report output and reset the GPU; replace it if the "
         "Xid returns after the reset"},
        {"xid-application", "", R"(xid(?:\s*\(pci:[^)]*\))?\D{0,12}(13|31|43)\b)",
         "Application-level GPU fault (Xid {xid}); usually the workload, not the hardware", "low",
         "Clear the kernel log marker, re-run the check; treat it as hardware only if it recurs "
         "on this GPU with other workloads"},
        {"xid-other", "", R"(xid(?:\s*\(pci:[^)]*\))?\D{0,12}([1-9]\d*))", "GPU driver reported Xid {xid}", "medium",
         "Look the Xid up in the vendor's Xid catalogue, reset the GPU and re-run health.1.16"},
        {"amd-ras", "", R"(amdgpu.*(ras|ring .* timeout|gpu reset))",
         "AMD GPU RAS event, ring time-out or GPU reset in the kernel log", "high",
         "Read amd-smi metric --ecc and the kernel log around the event; reset the GPU and replace "
         "it if the event returns"},
        // Memory health.
        {"ecc-uncorrectable", "", R"(uncorrect|dbe|double.bit)",
         "Uncorrectable ECC errors on the GPU memory", "high",
         "Drain the node; check row remapping (health.1.15): a pending remap needs a GPU reset, a "
         "remap failure or repeated errors mean replacing the GPU"},
        {"ecc-disabled", "health.1.14", R"(ecc.{0,20}(disabled|off)|mode.{0,10}(disabled|off))",
         "ECC is disabled on the GPU", "high",
         "Enable ECC (nvidia-smi -e 1), reboot, and re-run health.1.14"},
        {"ecc-corrected", "health.1.14", R"(corrected|sram|dram)",
         "Corrected ECC errors above the limit", "medium",
         "Watch the counters across a stress run; a rising count means replacing the GPU soon"},
        {"remap-pending", "", R"(remap.{0,30}(pending|failure)|pending.{0,20}(retire|remap|page)|bad.pages)",
         "Row remapping or page retirement pending or failed", "high",
         "Reset the GPU (or reboot) to apply pending remaps; a remap failure or 63 and more "
         "retired pages mean replacing the GPU"},
        // Evidence that names its cause whatever the test; an undecided check before the
        // per-test defaults.
        {"driver-missing", "", R"(nouveau|driver (is )?not loaded|nvml|libnvidia-ml|initstate|/dev/kfd)",
         "The GPU driver is not loaded or its libraries are missing", "high",
         "Install the driver matching the profile, blacklist nouveau, reboot and re-run "
         "health.1.9"},
        {"image-missing", "", R"(image.{0,40}(not found|absent|missing|no such)|pull access denied|manifest unknown)",
         "The workload container image is missing on the node", "high",
         "Run the container deployment again for this node and check docker images"},
        {"timeout", "", R"(timed? ?out|deadline)",
         "The test did not finish in time", "medium",
         "Re-run the test alone on this node; check for a hung GPU (nvidia-smi) or a stuck "
         "rendezvous between nodes"},
        {"missing-tool", "", R"(command not found|not found in path|no such file|missing tool|not installed)",
         "A tool or file the test needs is missing on the node", "high",
         "Install the named tool (see the raw output), then re-run the test"},
        {"undecided", "", "",
         "The check could not decide (time-out, unparsable output or missing expectation)", "low",
         "Re-run the check; read the agent's log on the node for the cause", true},
        {"kernel-log", "health.1.16", R"(permission|denied|unreadable|not readable)",
         "The kernel log could not be read, so GPU errors cannot be ruled out", "medium",
         "Let the agent read the kernel log (journalctl -k or dmesg through sudo -n), then re-run "
         "health.1.16"},
        // GPU presence and driver.
        {"gpu-missing", "health.1.10", "",
         "Fewer GPUs than the node should have: a GPU is lost between PCIe and the driver",
         "high",
         "Compare lspci with nvidia-smi -L (or amd-smi list), look for Xid 79 in the kernel log, "
         "reseat or replace the missing GPU"},
        // Links and fabric.
        {"fabric-manager", "", R"(fabric.?manager|fabricmanager)",
         "The NVSwitch fabric manager is not active", "high",
         "Start nvidia-fabricmanager with the same version as the driver and re-run "
         "health.1.22"},
        {"nvlink-down", "health.1.22", "", "NVLink or xGMI links are down or report errors", "high",
         "Check nvidia-smi nvlink -s / amd-smi xgmi; reseat the baseboard or open a hardware "
         "case when a link stays inactive"},
        {"rdma-port", "health.1.23", R"(down|polling|disabled|init|armed|sleep)",
         "An RDMA port is not ACTIVE/LinkUp", "high",
         "Check the cable and transceiver, the switch port and the subnet manager; ibstat shows "
         "the port state"},
        {"rdma-rate", "health.1.23", "", "RDMA port rate, counters or flapping out of profile",
         "medium",
         "Compare the port rate with the profile (400 NDR, 200 HDR), replace cables with growing "
         "symbol errors, check the switch log for flaps"},
        {"mtu", "health.1.24", "", "NIC MTU below what RoCE needs", "medium",
         "Set the netdev MTU to at least 4200 on RoCE interfaces and check active_mtu 4096 in "
         "ibv_devinfo"},
        {"gpudirect", "health.1.25", "", "GPUDirect RDMA is not available", "high",
         "Load nvidia_peermem, or use DMA-BUF (kernel 5.12+, open GPU modules, rdma-core 36+)"},
        {"pcie-link", "health.1.20", "", "PCIe link of a GPU or NIC runs below its width or speed",
         "high",
         "Reseat the card and riser, check BIOS PCIe settings; a link below x16 under load "
         "means a hardware fault"},
        {"numa", "health.1.21", "", "GPU or NIC NUMA affinity differs from the profile", "medium",
         "Check the BIOS NUMA settings and the slot population against the platform guide"},
        // Host configuration.
        {"throttle", "", R"(thermal|throttl|hw.slowdown|0x40|0x8\b|power.brake)",
         "The GPU is throttled by temperature or a hardware slowdown", "high",
         "Check airflow, fans and inlet temperature; look for a power-brake signal from the "
         "chassis"},
        {"swap", "health.1.4", "", "Swap is enabled", "high",
         "Turn swap off (swapoff -a) and remove it from /etc/fstab"},
        {"time-sync", "health.1.6", "", "The clock is not synchronised", "medium",
         "Enable chrony or another NTP daemon and check the offset with chronyc tracking"},
        {"memlock", "health.1.7", "", "The locked-memory limit is too low for RDMA", "high",
         "Set memlock unlimited in /etc/security/limits.conf and in the container runtime's "
         "default ulimits"},
        {"p2p-kernel", "health.1.8", "", "Kernel settings hinder GPU peer-to-peer traffic", "medium",
         "Use iommu=pt (or IOMMU off), disable ACS redirection on the PCIe bridges, and on AMD set "
         "numa_balancing to 0"},
        {"persistence", "health.1.12", "", "GPU persistence mode is off", "high",
         "Enable it with nvidia-persistenced (or nvidia-smi -pm 1)"},
        {"gpu-busy", "health.1.13", "", "Processes already use the GPUs", "medium",
         "Stop the listed processes or drain the node from the scheduler before validating"},
        {"versions", "health.1.11", "", "Driver, VBIOS or firmware versions differ across GPUs",
         "medium", "Flash the GPUs to one firmware level and install the profile's driver"},
        {"power-limit", "health.1.18", "", "The enforced power limit differs from the default",
         "medium", "Reset the limit (nvidia-smi -rpl or amd-smi reset) and check the BMC power caps"},
        {"clocks", "health.1.19", "", "Application clocks are not at maximum or are locked",
         "medium", "Reset locked clocks (nvidia-smi -rgc -rmc) and set application clocks to max"},
        {"container-runtime", "health.1.26", "", "The GPU container runtime is missing or broken",
         "high",
         "Install and configure the GPU container toolkit for the container engine, then re-run "
         "health.1.26"},
        {"disk", "health.1.5", "", "A file system is nearly full, read-only or missing", "medium",
         "Free space on /, /tmp and the container root; remount read-write; size /dev/shm to at "
         "least 8 GiB"},
        {"cpu-memory", "health.1.", R"(mce|edac|ue_count)",
         "Machine-check or EDAC memory errors on the host", "high",
         "Read ras-mc-ctl --errors, locate the DIMM and replace it"},
        // Workloads.
        {"ecc-delta", "stress.ecc_delta", "", "New ECC errors appeared under load", "high",
         "Drain the node and replace the GPU that gained uncorrectable errors or pending remaps"},
        {"memory-test", "stress.memory", "", "GPU memory test found miscompares", "high",
         "Drain the node and replace the GPU"},
        {"hbm", "stress.hbm_bandwidth", "", "GPU memory bandwidth below the fleet floor", "medium",
         "Check thermal throttling and clocks, compare with other nodes of the same SKU"},
        {"gemm", "stress.gemm", "", "Sustained compute throughput below the floor", "medium",
         "Check throttling (health.1.17), power limit (health.1.18) and clocks (health.1.19) "
         "of the slowest GPU"},
        {"power", "stress.power", "", "The GPUs do not reach their power target under load",
         "medium", "Check the power limit, the PSUs and the BMC power capping"},
        {"p2p", "stress.nvlink_p2p_soak", "", "Peer-to-peer or host bandwidth below the floor",
         "medium",
         "Check NVLink/xGMI states, PCIe links (health.1.20) and ACS settings (health.1.8)"},
        {"nccl-intra", "stress.nccl_intra", "", "Intra-node collective bandwidth below the floor",
         "medium",
         "Check NVLink states, the fabric manager and ACS; rerun all_reduce_perf and look for "
         "#wrong"},
        {"fabric-bandwidth", "burn_in.", "",
         "Cluster network bandwidth below the floor", "medium",
         "Check RDMA port states and rates (health.1.23), the GPU–NIC affinity and NCCL_IB_HCA; "
         "run node pairs to find the slow link"},
        {"workload", "inference.", "", "The inference workload failed on this node", "low",
         "Compare with the other nodes; read the raw output for the failing stage and re-run the "
         "test alone"},
        {"workload", "training.", "", "The training workload failed on this node", "low",
         "Compare with the other nodes; read the raw output for the failing stage and re-run the "
         "test alone"},
        {"generic", "", "", "The test failed on this node", "low",
         "Read the raw output and the error text, then re-run the test alone on this node"},
    };
    return table;
}

struct Compiled {
    const Rule *rule;
    std::optional<std::regex> pattern;
};

const std::vector<Compiled> &compiled() {
    static const std::vector<Compiled> out = [] {
        std::vector<Compiled> v;
        for (const Rule &r : rules()) {
            Compiled c{&r, std::nullopt};
            if (*r.evidence) c.pattern.emplace(r.evidence, std::regex::icase | std::regex::ECMAScript);
            v.push_back(std::move(c));
        }
        return v;
    }();
    return out;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

void appendText(std::string &out, const Json &value) {
    if (value.is_string()) {
        out += value.get<std::string>();
    } else if (!value.is_null()) {
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    out += '\n';
}

}  // namespace

std::string RuleSuggestion::text() const {
    return finding + " (confidence: " + confidence + "). Next step: " + action + ".";
}

std::string evidenceOf(const Json &result) {
    static constexpr std::size_t kOutputLimit = 16384;
    std::string out;
    const Json *data = result.is_object() && result.contains("data") ? &result["data"] : nullptr;
    if (!data || !data->is_object()) return out;
    for (const char *key : {"error_message", "error"})
        if (data->contains(key)) appendText(out, (*data)[key]);
    if (data->contains("metrics")) appendText(out, (*data)["metrics"]);
    for (const char *key : {"raw_output", "stdout"}) {
        if (data->contains(key) && (*data)[key].is_string()) {
            const std::string &text = (*data)[key].get_ref<const std::string &>();
            out += text.substr(0, kOutputLimit);
            out += '\n';
        }
    }
    return lower(std::move(out));
}

RuleSuggestion suggestFor(const std::string &testId, const std::string &status, const Json &result) {
    const std::string evidence = evidenceOf(result);
    const std::string id = lower(testId);
    for (const Compiled &c : compiled()) {
        const Rule &r = *c.rule;
        if (r.errorsOnly && status != "ERROR") continue;
        if (*r.tests) {
            const std::string prefix = r.tests;
            // "health.1.1" must not take "health.1.16": a full id matches exactly, a prefix
            // ending in "." matches its family.
            const bool family = prefix.back() == '.';
            if (family ? id.rfind(prefix, 0) != 0 : id != prefix) continue;
        }
        std::smatch m;
        if (c.pattern && !std::regex_search(evidence, m, *c.pattern)) continue;
        RuleSuggestion s{r.name, r.finding, r.confidence, r.action};
        if (auto pos = s.finding.find("{xid}"); pos != std::string::npos) {
            std::string code;
            for (std::size_t i = m.size(); i-- > 1;)
                if (m[i].matched) { code = m[i].str(); break; }
            s.finding.replace(pos, 5, code.empty() ? "?" : code);
        }
        return s;
    }
    return {"generic", "The test failed on this node", "low", "Re-run the test"};
}

std::vector<std::string> relatedHostChecks(const std::string &testId) {
    // Checks that read the same hardware from another angle.
    static const std::vector<std::pair<std::string, std::vector<std::string>>> related = {
        {"health.1.9", {"health.1.10", "health.1.16"}},
        {"health.1.10", {"health.1.9", "health.1.16", "health.1.20"}},
        {"health.1.14", {"health.1.15", "health.1.16"}},
        {"health.1.15", {"health.1.14", "health.1.16"}},
        {"health.1.16", {"health.1.10", "health.1.14", "health.1.15", "health.1.20"}},
        {"health.1.17", {"health.1.18", "health.1.19"}},
        {"health.1.20", {"health.1.10", "health.1.16"}},
        {"health.1.22", {"health.1.16", "health.1.20"}},
        {"health.1.23", {"health.1.24", "health.1.25"}},
        {"health.1.24", {"health.1.23"}},
        {"health.1.25", {"health.1.23", "health.1.9"}},
        {"health.1.26", {"health.1.9", "health.1.10"}},
    };
    for (const auto &[id, checks] : related)
        if (id == testId) return checks;
    return {};
}

}  // namespace velto::session
