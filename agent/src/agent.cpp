/*
 * Implements a node's worker agent that answers JSON-RPC 2.0 "message/send" requests. handleRpc
 * checks the envelope, takes the first data part and hands it to runSkill, which runs inventory
 * collection, one numbered host check or a container workload, and wraps the outcome in an agent
 * message. The constructor picks a hardware profile from the simulation settings or from the GPU
 * model detected through the Host, and an optional profile file can overlay it; gateWorkload
 * compares workload figures against that profile's floors. Workloads run in a container image, or
 * a simulated node prints synthetic output in the same VELTO_RESULT form. The first workload call
 * records an ECC baseline that stress.ecc_delta compares against, and stress and burn-in tests
 * rerun host checks 14 to 17 afterwards.
 */
#include "agent.h"
#include "json_text.h"
#include "run_line.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

namespace velto::agent {

#ifndef VELTO_AGENT_VERSION
// The build can set VELTO_AGENT_VERSION; this value is used only when it does not.
#define VELTO_AGENT_VERSION "0.1.0"
#endif
// Reported both in the agent card and in every inventory.
const char *const kAgentVersion = VELTO_AGENT_VERSION;

namespace {

// Standard JSON-RPC 2.0 error codes, returned in the "error" object built by handleRpc.
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kParseError = -32700;
constexpr int kInternalError = -32603;

// Returns the fallback only when the variable is unset; a variable set to an empty string yields
// "".
std::string envOr(const char *name, const std::string &fallback = {}) {
    const char *v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

// Matching is exact: "Yes", "True" or " 1" count as false.
bool truthy(const std::string &v) { return v == "1" || v == "true" || v == "TRUE" || v == "yes"; }

// Reads in binary mode so the bytes come back unchanged; a missing or unreadable file gives
// nullopt rather than an empty string.
std::optional<std::string> readWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds a random version-4 UUID string by filling a template: each 'x' becomes a hex digit, the
// '4' stays, and 'y' becomes one of 8, 9, a or b.
std::string newUuid() {
    // Each thread seeds its own generator once, so concurrent calls share no generator state.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<unsigned> d(0, 15);
    std::string s = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
    for (auto &c : s) {
        if (c == 'x') c = "0123456789abcdef"[d(rng)];
        else if (c == 'y') c = "89ab"[d(rng) & 3];
    }
    return s;
}

// The workload test ids this agent accepts; gateWorkload has a branch for each one except
// stress.ecc_delta, which workload() handles itself.
const std::set<std::string> &workloadTests() {
    static const std::set<std::string> ids = {
        "inference.llama2_70b.single_node", "inference.llama31_8b.single_node", "inference.llama2_70b.multi_node",
        "inference.mixtral_8x7b.single_node", "inference.mixtral_8x7b.multi_node", "training.llama31_8b.single_node",
        "training.llama31_8b.multi_node", "training.llama2_70b_lora.single_node", "training.llama2_70b_lora.multi_node",
        "stress.gemm", "stress.power", "stress.memory", "stress.hbm_bandwidth", "stress.nvlink_p2p_soak",
        "stress.nccl_intra", "stress.ecc_delta", "burn_in.allreduce", "burn_in.alltoall", "burn_in.gpudirect_rdma"};
    return ids;
}

// "health.1.N" with N in 1..26, nothing else.
std::optional<int> hostCheckNumber(const std::string &id) {
    // Only one- or two-digit suffixes pass the length check, so "health.1." and "health.1.100" are
    // rejected here.
    const std::string prefix = "health.1.";
    if (id.size() < prefix.size() + 1 || id.size() > prefix.size() + 2 || id.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    const std::string digits = id.substr(prefix.size());
    // A leading zero is refused, so "health.1.05" and "health.1.0" fail, and stoi below only ever
    // sees plain digits.
    if (digits[0] < '1' || digits[0] > '9' || (digits.size() == 2 && (digits[1] < '0' || digits[1] > '9')))
        return std::nullopt;
    const int n = std::stoi(digits);
    // Example: "health.1.26" gives 26, "health.1.27" is rejected here, "health.1.9" gives 9.
    if (n > 26) return std::nullopt;
    return n;
}

// The readers below check a text character by character, never with a regular expression:
// std::regex matches recursively, so a long text would overflow the stack.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A node id: a letter or digit, then up to 63 of letters, digits and "._-".
bool isNodeId(const std::string &v) {
    // Every character is checked in the loop, including the first, which must also be a letter or
    // digit.
    if (v.empty() || v.size() > 64 || !isAlnum(v[0])) return false;
    for (char c : v)
        if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// A test id: two to four dot-separated words of [a-z0-9_], at most 128 characters.
bool isTestId(const std::string &v) {
    // Examples: "stress.gemm" is two words and passes; "a..b" fails on the empty word, "a.b." on
    // the trailing dot, "gemm" for having one word, and "A.b" for the uppercase letter.
    if (v.empty() || v.size() > 128) return false;
    int words = 1;
    bool wordEmpty = true;
    for (char c : v) {
        // A dot right after another dot, or at the start, closes an empty word and rejects the id.
        if (c == '.') {
            if (wordEmpty) return false;
            ++words;
            wordEmpty = true;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            wordEmpty = false;
        } else {
            return false;
        }
    }
    // The final word must be non-empty, so a trailing dot fails.
    return !wordEmpty && words >= 2 && words <= 4;
}

// MASTER_ADDR: a letter or digit, then up to 252 of letters, digits and ".:-".
bool isMasterAddress(const std::string &v) {
    // Colons are allowed, so a host:port or IPv6-style text passes; at most 253 characters in all.
    if (v.empty() || v.size() > 253 || !isAlnum(v[0])) return false;
    for (char c : v)
        if (!isAlnum(c) && c != '.' && c != ':' && c != '-') return false;
    return true;
}

// Throws an invalid-params RpcError when the key is absent, not a string, or rejected by the
// validator; otherwise returns a copy of the value.
std::string requireString(const Json &data, const char *key, bool (*valid)(const std::string &)) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) throw RpcError{kInvalidParams, std::string("missing or non-string \"") + key + "\""};
    const std::string &v = it->get_ref<const std::string &>();
    if (!valid(v)) throw RpcError{kInvalidParams, std::string("invalid \"") + key + "\""};
    return v;
}

}  // namespace

// Membership test against the fixed set; prefixes alone are not enough, so "stress.foo" is
// refused.
bool isWorkloadTest(const std::string &testId) { return workloadTests().count(testId) > 0; }

// Builds the configuration from environment variables and optional files next to the executable;
// throws std::runtime_error on a bad port or on a profile or simulation file that was named
// explicitly but cannot be read.
AgentConfig configFromEnvironment(const std::string &exeDir) {
    AgentConfig c;
    c.nodeId = envOr("NODE_ID", "unknown");
    std::string port = envOr("A2A_PORT", "9200");
    // std::stoi takes the leading digits, so "9200x" is accepted as 9200; only text with no
    // leading number throws.
    try {
        c.port = std::stoi(port);
    } catch (...) {
        throw std::runtime_error("A2A_PORT is not a number: " + port);
    }
    // Port 0 is allowed by this range check.
    if (c.port < 0 || c.port > 65535) throw std::runtime_error("A2A_PORT out of range: " + port);
    c.vendorHint = envOr("VELTO_VENDOR");
    c.strict = truthy(envOr("VELTO_STRICT_HEALTH_CHECKS"));
    c.hostRoot = envOr("VELTO_HOST_ROOT");
    // atoi yields 0 for non-numeric text, and std::max raises that to one second, so a timeout is
    // always at least 1 s.
    if (auto t = envOr("VELTO_WORKLOAD_TIMEOUT_S"); !t.empty()) c.workloadTimeoutSeconds = std::max(1, std::atoi(t.c_str()));
    // Only these four variables are copied, and only when set; they reach the checks through
    // CheckContext::env.
    for (const char *v : {"CUDA_INJECTION64_PATH", "CUDA_PROFILE", "CUDA_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES"})
        if (const char *s = std::getenv(v)) c.env[v] = s;

    // These flags alone turn on simulation with default settings; a simulation file turns it on
    // even without them.
    bool simEnv = truthy(envOr("SIM_MODE")) || truthy(envOr("VELTO_MOCK_RUN")) || truthy(envOr("VELTO_SIM_WORKLOADS"));
    std::optional<std::string> simFile;
    // A named file must be readable; the simulation.json next to the executable is optional and
    // silently ignored when absent.
    if (auto p = envOr("VELTO_SIM_FILE"); !p.empty()) {
        simFile = readWhole(p);
        if (!simFile) throw std::runtime_error("VELTO_SIM_FILE unreadable: " + p);
    } else if (!exeDir.empty()) {
        simFile = readWhole(exeDir + "/simulation.json");
    }
    // The file takes precedence over the flags: an empty "{}" document is parsed only when no file
    // was found.
    if (simFile) c.simulation = parseSimulation(*simFile);
    else if (simEnv) c.simulation = parseSimulation("{}");
    // Workload simulation follows directly from whether any simulation config exists.
    c.simulateWorkloads = c.simulation.has_value();

    // Profile file search order: the VELTO_PROFILE_FILE path (must be readable), then
    // /etc/velto-agent/profile.json, then profile.json beside the executable.
    if (auto p = envOr("VELTO_PROFILE_FILE"); !p.empty()) {
        c.profileFile = readWhole(p);
        if (!c.profileFile) throw std::runtime_error("VELTO_PROFILE_FILE unreadable: " + p);
    } else if (auto f = readWhole("/etc/velto-agent/profile.json")) {
        c.profileFile = f;
    } else if (!exeDir.empty()) {
        c.profileFile = readWhole(exeDir + "/profile.json");
    }
    return c;
}

// The profile is chosen once here, so detection commands run at construction and exceptions from a
// bad profile file escape the constructor.
Agent::Agent(AgentConfig config, std::unique_ptr<Host> host) : m_config(std::move(config)), m_host(std::move(host)) {
    chooseProfile();
}

// Picks m_profile in two stages: a base from simulation or hardware detection, then an overlay
// from the profile file; it leaves m_profileProblem set when neither yields a profile.
void Agent::chooseProfile() {
    std::optional<Profile> p;
    // A simulated node never queries the hardware; its profile is named by the simulation config
    // and gets a synthetic GPU-NIC pairing.
    if (m_config.simulation) {
        p = builtinProfile(m_config.simulation->profile);
        if (p) p->gpuNic = simulatedNicPairing(*p);
    } else {
        // The detected GPU model picks the built-in profile.
        ToolResult nv = m_host->run(cmd::nvInventory, std::chrono::seconds(30));
        if (nv.found && nv.exitCode == 0) {
            auto rows = parseCsv(nv.out);
            // Column 1 of the first CSV row is taken as the GPU model, so a mixed node is profiled
            // by its first GPU only.
            if (!rows.empty() && rows[0].size() > 1) p = profileForModel(rows[0][1]);
        }
        // AMD tools are asked only when the NVIDIA query found no matching profile.
        if (!p) {
            ToolResult amd = m_host->run(cmd::amdStatic, std::chrono::seconds(30));
            if (amd.found && amd.exitCode == 0) {
                Json j = json_text::parseOrDiscarded(amd.out);
                if (j.is_array() && !j.empty() && j[0].contains("asic"))
                    p = profileForModel(j[0]["asic"].value("market_name", ""));
            }
        }
    }
    // The file applies on top of whatever was detected or simulated, including on simulated nodes.
    if (m_config.profileFile) {
        Json j = json_text::parseOrDiscarded(*m_config.profileFile);
        if (j.is_discarded() || !j.is_object()) throw std::runtime_error("profile file is not a JSON object");
        // A "base" key replaces the detected profile with a named built-in one; it is erased so
        // apply() never sees it.
        if (j.contains("base")) {
            p = builtinProfile(j["base"].get<std::string>());
            if (!p) throw std::runtime_error("profile file names an unknown base profile");
            j.erase("base");
        }
        // With neither a detected nor a base profile, the file's keys fill an otherwise default
        // profile named "custom".
        if (!p) {
            p = Profile{};
            p->name = "custom";
        }
        p->apply(j);
    }
    // This message is later attached to host-check errors and returned as the workload error.
    if (!p) m_profileProblem = "GPU model not detected and no profile file: expectations unknown";
    m_profile = p;
}

// Assembles the per-call context; it refers to the Host and to m_counters, so it must not outlive
// this Agent.
CheckContext Agent::context() const {
    CheckContext ctx{*m_host};
    ctx.profile = profile();
    ctx.strict = m_config.strict;
    // A pointer to the member, so checks share counters across calls rather than each starting
    // fresh.
    ctx.counters = &m_counters;
    ctx.env = m_config.env;
    return ctx;
}

// Describes the agent and its three skills for discovery; the url is the caller's and only echoed.
Json Agent::card(const std::string &url) const {
    auto mk = [](const char *id, const char *name, const char *desc, std::vector<std::string> tags, std::vector<std::string> examples) {
        return Json{{"id", id}, {"name", name}, {"description", desc}, {"tags", tags}, {"examples", examples}};
    };
    // Each skill's example is the JSON text a client would put in a data part for runSkill.
    return Json{{"name", "velto-agent"},
                {"description", "Worker agent of node " + m_config.nodeId + ": inventory, host checks and container workloads"},
                {"url", url},
                {"version", kAgentVersion},
                {"capabilities", {{"streaming", false}}},
                {"skills",
                 Json::array({mk("inventory-collection", "Inventory collection", "Hardware and software inventory of the node",
                                 {"inventory"}, {"{\"skill\":\"inventory-collection\"}"}),
                              mk("host-check", "Host check", "One of the host checks health.1.1 to health.1.26",
                                 {"health"}, {"{\"skill\":\"host-check\",\"test_id\":\"health.1.10\"}"}),
                              mk("container-workload", "Container workload",
                                 "Inference, training, stress and burn-in tests run in the workload images",
                                 {"workload"}, {"{\"skill\":\"container-workload\",\"test_id\":\"stress.gemm\"}"})})}};
}

// Gathers node facts through the Host; any probe that fails leaves its field empty, zero or an
// empty list rather than throwing.
Json Agent::inventory() {
    const Host &h = *m_host;
    auto file = [&](const std::string &p) { auto v = h.readFile(p); return v ? trim(*v) : std::string(); };
    Json inv;
    inv["node_id"] = m_config.nodeId;
    inv["hostname"] = file("/proc/sys/kernel/hostname");
    // A simulated machine may have no hostname file, so the node id stands in as the name.
    if (simulated() && inv["hostname"].get<std::string>().empty()) inv["hostname"] = m_config.nodeId;
    std::string osName;
    if (auto os = h.readFile("/etc/os-release")) {
        // Captures the value after PRETTY_NAME= up to the next quote or newline, with or without
        // opening quotes.
        std::regex re(R"(PRETTY_NAME="?([^"\n]*))");
        std::smatch m;
        if (std::regex_search(*os, m, re)) osName = m[1];
    }
    inv["os"] = osName;
    inv["kernel"] = file("/proc/sys/kernel/osrelease");
    Json cpu = Json::object();
    ToolResult l = h.run(cmd::lscpu, std::chrono::seconds(30));
    if (l.found && l.exitCode == 0) {
        Json j = json_text::parseOrDiscarded(l.out);
        if (j.contains("lscpu"))
            for (const auto &e : j["lscpu"]) {
                std::string f = e.value("field", "");
                if (f == "Model name:") cpu["model"] = e.value("data", "");
                // atoi turns non-numeric lscpu data into 0 rather than failing.
                if (f == "Socket(s):") cpu["sockets"] = std::atoi(e.value("data", "0").c_str());
                if (f == "Core(s) per socket:") cpu["cores_per_socket"] = std::atoi(e.value("data", "0").c_str());
                if (f == "CPU(s):") cpu["threads"] = std::atoi(e.value("data", "0").c_str());
            }
    }
    inv["cpu"] = cpu;
    // MemTotal is in kB, so dividing by 1024 twice gives GiB: 1048576 kB becomes 1.0.
    if (auto mi = h.readFile("/proc/meminfo")) {
        std::regex re(R"(MemTotal:\s+(\d+))");
        std::smatch m;
        if (std::regex_search(*mi, m, re)) inv["memory_gib"] = std::stod(m[1]) / (1024.0 * 1024.0);
    }
    Json gpus = Json::array();
    // The profile's vendor wins over the VELTO_VENDOR hint; with neither, no GPU query runs and
    // the list stays empty.
    std::string vendor = m_profile ? m_profile->vendor : m_config.vendorHint;
    if (vendor == "nvidia") {
        ToolResult r = h.run(cmd::nvInventory, std::chrono::seconds(30));
        // Only rows with exactly seven columns are kept, matching the seven fields stored for each
        // GPU.
        if (r.found && r.exitCode == 0)
            for (const auto &row : parseCsv(r.out))
                if (row.size() == 7)
                    gpus.push_back({{"index", std::atoi(row[0].c_str())}, {"model", row[1]}, {"uuid", row[2]}, {"pci_bus_id", row[3]},
                                    {"driver", row[4]}, {"vbios", row[5]}, {"memory_mib", std::atof(row[6].c_str())}});
    } else if (vendor == "amd") {
        ToolResult r = h.run(cmd::amdStatic, std::chrono::seconds(30));
        ToolResult lr = h.run(cmd::amdList, std::chrono::seconds(30));
        Json st = json_text::parseOrDiscarded(r.out), li = json_text::parseOrDiscarded(lr.out);
        // The two AMD outputs are paired by position: entry i of the list output supplies uuid and
        // bus id for GPU i of the static output.
        if (st.is_array())
            for (std::size_t i = 0; i < st.size(); ++i) {
                const Json &g = st[i];
                Json e = {{"index", g.value("gpu", int(i))}};
                if (g.contains("asic")) e["model"] = g["asic"].value("market_name", "");
                // A shorter list output leaves the later GPUs without uuid and bus id fields.
                if (li.is_array() && i < li.size()) {
                    e["uuid"] = li[i].value("uuid", "");
                    e["pci_bus_id"] = li[i].value("bdf", "");
                }
                if (g.contains("driver")) e["driver"] = g["driver"].value("version", "");
                if (g.contains("vbios")) e["vbios"] = g["vbios"].value("version", "");
                gpus.push_back(e);
            }
    }
    inv["gpu_vendor"] = vendor;
    inv["gpu_count"] = gpus.size();
    inv["gpus"] = gpus;
    Json nics = Json::array();
    // One entry per port of each RDMA device, with state, rate and link layer read from sysfs.
    for (const auto &dev : h.listDir("/sys/class/infiniband"))
        for (const auto &port : h.listDir("/sys/class/infiniband/" + dev + "/ports")) {
            std::string b = "/sys/class/infiniband/" + dev + "/ports/" + port + "/";
            nics.push_back({{"device", dev}, {"port", port}, {"state", file(b + "state")}, {"rate", file(b + "rate")},
                            {"link_layer", file(b + "link_layer")}});
        }
    inv["rdma_ports"] = nics;
    Json netdevs = Json::array();
    // Every interface except loopback is reported; an unreadable mtu file reads as 0.
    for (const auto &ifc : h.listDir("/sys/class/net"))
        if (ifc != "lo") netdevs.push_back({{"name", ifc}, {"mtu", std::atoi(file("/sys/class/net/" + ifc + "/mtu").c_str())}});
    inv["nics"] = netdevs;
    // Docker counts as running only when the command both exists and exits 0; the runtime names
    // are the keys of its JSON object output.
    ToolResult d = h.run(cmd::dockerRuntimes, std::chrono::seconds(30));
    Json rt = json_text::parseOrDiscarded(d.out);
    Json runtimes = Json::array();
    if (rt.is_object())
        for (auto it = rt.begin(); it != rt.end(); ++it) runtimes.push_back(it.key());
    // "name" is "docker" whenever the binary was found, even if the daemon did not answer.
    inv["container_runtime"] = {{"name", d.found ? "docker" : ""}, {"running", d.found && d.exitCode == 0}, {"runtimes", runtimes}};
    inv["profile"] = m_profile ? m_profile->name : "";
    inv["agent_version"] = kAgentVersion;
    inv["simulated"] = simulated();
    return inv;
}

// Accepts only "health.1.1" through "health.1.26", throwing invalid params otherwise, and runs
// that check with a fresh context.
CheckResult Agent::hostCheck(const std::string &testId) {
    auto n = hostCheckNumber(testId);
    if (!n) throw RpcError{kInvalidParams, "unknown host check \"" + testId + "\""};
    CheckResult r = runHostCheck(*n, context());
    // When no profile exists, an error that mentions "profile" is extended with the reason, so the
    // caller sees why no expectations were known.
    if (!m_profile && r.status == Status::error && r.detail.find("profile") != std::string::npos)
        r.detail += " (" + m_profileProblem + ")";
    return r;
}

namespace {

// Reads a metric as a list of doubles: a lone number gives one element, an array keeps only its
// numeric entries, and anything else gives an empty list.
std::vector<double> numbers(const Json &m, const char *key) {
    std::vector<double> out;
    auto it = m.find(key);
    if (it == m.end()) return out;
    if (it->is_number()) out.push_back(it->get<double>());
    else if (it->is_array())
        for (const auto &v : *it)
            if (v.is_number()) out.push_back(v.get<double>());
    return out;
}

// Formats figures for fault and summary text: 12.345 gives "12.3", 0 gives "0.0", and 0.0456 keeps
// three significant digits as "0.0456".
std::string f1(double v) {
    std::ostringstream ss;
    // Figures below 0.1 (CPU nodes' TFLOPS and GB/s) keep three significant digits.
    if (v != 0 && std::fabs(v) < 0.1) {
        ss.precision(3);
        ss << v;
        return ss.str();
    }
    // Fixed notation with one decimal for every value of at least 0.1 in magnitude, and for zero.
    ss.setf(std::ios::fixed);
    ss.precision(1);
    ss << v;
    return ss.str();
}

}  // namespace

// Judges a workload's printed output against the profile floors. It returns error when no usable
// result exists or a floor is unknown, failed when any metric misses or a fault is reported, and
// passed with a one-line summary otherwise.
CheckResult gateWorkload(const std::string &testId, const std::string &output, int exitCode, const Profile &p) {
    CheckResult r;
    r.raw = output;
    r.exitCode = exitCode;
    // The result line is the last line that starts with the marker.
    std::string resultLine, noResultLine;
    std::istringstream in(output);
    for (std::string l; std::getline(in, l);) {
        // The lengths of "VELTO_RESULT " and "VELTO_NO_RESULT " are 13 and 16, so only the JSON
        // after the marker is kept; later lines overwrite earlier ones.
        if (l.rfind("VELTO_RESULT ", 0) == 0) resultLine = l.substr(13);
        if (l.rfind("VELTO_NO_RESULT ", 0) == 0) noResultLine = l.substr(16);
    }
    // Returns a copy of r marked as error, with the exit code forced nonzero so a clean exit
    // cannot read as success.
    auto error = [&](std::string why) {
        r.status = Status::error;
        r.detail = std::move(why);
        if (r.exitCode == 0) r.exitCode = 1;
        return r;
    };
    // A VELTO_RESULT line always takes precedence: the no-result line is read only when no result
    // line was printed.
    if (resultLine.empty() && !noResultLine.empty()) {
        // The image says why it has no result: a fault its tool found fails the test, a
        // reading it could not take leaves it undecided.
        Json why = json_text::parseOrDiscarded(noResultLine);
        // A no-result line without a string "reason" falls through to the generic missing-result
        // error below.
        if (why.is_object() && why.contains("reason") && why["reason"].is_string()) {
            CheckResult e = error("workload printed no VELTO_RESULT line: " + why["reason"].get<std::string>());
            if (why.value("status", "") == "FAILED") e.status = Status::failed;
            if (why.value("status", "") == "SKIPPED") {
                // A test this node cannot take (no power reading on a CPU node): not run, with why.
                e.status = Status::skipped;
                e.detail = why["reason"].get<std::string>();
            }
            return e;
        }
    }
    // Example: a container that exited 137 with no marker lines gives "workload exited with status
    // 137 without a result".
    if (resultLine.empty())
        return error(exitCode != 0 ? "workload exited with status " + std::to_string(exitCode) + " without a result"
                                   : "workload printed no VELTO_RESULT line");
    // The metrics object is required; any other top-level keys are ignored.
    Json res = json_text::parseOrDiscarded(resultLine);
    if (res.is_discarded() || !res.is_object() || !res.contains("metrics") || !res["metrics"].is_object())
        return error("unparsable VELTO_RESULT line");
    const Json &in_ = res["metrics"];
    Json m = Json::object();
    std::vector<std::string> faults;
    // Returns the metric's numbers, or nullopt when it is absent or has no numeric entries, so
    // minOf and avgOf never see an empty list.
    auto need = [&](const char *key) -> std::optional<std::vector<double>> {
        auto v = numbers(in_, key);
        if (v.empty()) return std::nullopt;
        return v;
    };
    // Per-GPU metrics are gated on their minimum, so one slow GPU fails the whole node.
    auto minOf = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
    auto avgOf = [](const std::vector<double> &v) { double s = 0; for (double x : v) s += x; return s / double(v.size()); };
    std::string summary;
    // A floor of zero or less means the profile sets no floor; otherwise a value below the floor
    // adds a fault, and the summary is overwritten each time, so the last gate run supplies the
    // passing detail.
    auto gate = [&](double value, double floor, const std::string &what, const std::string &unit) {
        // Returning here leaves the summary unset, so a test whose only gate lacks a floor has no
        // summary text.
        if (floor <= 0) {
            faults.push_back("no floor for " + what + " in profile " + p.name);
            return;
        }
        // Example: value 95 against floor 100 gives "slowest GPU BF16 95.0 TFLOPS < 100.0 TFLOPS".
        if (value < floor) faults.push_back(what + " " + f1(value) + " " + unit + " < " + f1(floor) + " " + unit);
        summary = what + " " + f1(value) + " " + unit + " (floor " + f1(floor) + ")";
    };
    std::string missingKey;
    // Only the first missing key is kept; the branches below stop at the first one, and the check
    // after them turns it into an error.
    auto missing = [&](const char *key) { missingKey = key; };
    if (testId.rfind("inference.", 0) == 0 || testId.rfind("training.", 0) == 0) {
        // Training and inference ids differ in their first letter, which picks the training or
        // inference floor.
        bool training = testId[0] == 't';
        auto tps = need("tokens_per_second");
        if (!tps) missing("tokens_per_second");
        else {
            m["tokens_per_second"] = (*tps)[0];
            m["throughput_tokens_per_sec"] = (*tps)[0];
            gate((*tps)[0], training ? p.trainingTokensPerSecMin : p.inferenceTokensPerSecMin, "throughput", "tokens/s");
        }
        if (auto v = need("mfu")) m["mfu"] = (*v)[0];
        if (auto v = need("vram_used_mb")) m["vram_used_mb"] = (*v)[0];
        if (auto v = need("ttft_ms_p99")) m["ttft_ms_p99"] = (*v)[0];
        // Inference across nodes where each node serves alone (the CPU form): every node's figure.
        if (auto v = need("tokens_per_second_per_node"); v && v->size() > 1) m["tokens_per_second_per_node"] = *v;
        // Example: 0.8 reports "multi-node scaling 80.0 % < 85 %"; this threshold is fixed and
        // does not come from the profile.
        if (auto v = need("scaling_efficiency")) {
            m["scaling_efficiency"] = (*v)[0];
            if ((*v)[0] < 0.85) faults.push_back("multi-node scaling " + f1((*v)[0] * 100) + " % < 85 %");
        }
    } else if (testId == "stress.gemm") {
        // Example: per-GPU figures 100, 95 and 105 give average 100, minimum 95 and spread (105 -
        // 95) / 105 * 100, about 9.5 %.
        auto t = need("tflops_per_gpu");
        if (!t) missing("tflops_per_gpu");
        else {
            m["tflops_avg"] = avgOf(*t);
            m["tflops_min"] = minOf(*t);
            double mx = *std::max_element(t->begin(), t->end());
            // A maximum of zero or less reports zero spread rather than dividing by it.
            m["tflops_spread_pct"] = mx > 0 ? (mx - minOf(*t)) / mx * 100 : 0;
            gate(minOf(*t), p.gemmTflopsMin, "slowest GPU BF16", "TFLOPS");
        }
    } else if (testId == "stress.power") {
        auto w = need("power_w_per_gpu");
        if (!w) missing("power_w_per_gpu");
        else {
            m["power_w_min"] = minOf(*w);
            gate(minOf(*w), p.powerDrawMinW, "lowest GPU power draw", "W");
        }
    } else if (testId == "stress.memory") {
        // Both keys are required; miscompares is checked first, so a result missing both reports
        // "miscompares".
        auto mc = need("miscompares");
        auto used = need("vram_used_mb_per_gpu");
        if (!mc) missing("miscompares");
        else if (!used) missing("vram_used_mb_per_gpu");
        else {
            m["miscompares"] = (*mc)[0];
            m["vram_used_mb"] = minOf(*used);
            m["vram_used_mb_avg"] = avgOf(*used);
            if ((*mc)[0] != 0) faults.push_back(f1((*mc)[0]) + " memory miscompares");
            // Without an explicit floor, 90 % of the GPU memory is expected: 80 GiB gives 80 *
            // 1024 * 0.9 = 73728 MB.
            gate(minOf(*used), p.memoryTestMbMin > 0 ? p.memoryTestMbMin : p.gpuMemGiB * 1024 * 0.9, "least VRAM exercised", "MB");
        }
    } else if (testId == "stress.hbm_bandwidth") {
        auto b = need("hbm_gbs_per_gpu");
        if (!b) missing("hbm_gbs_per_gpu");
        else {
            m["bandwidth_gbps"] = minOf(*b);
            gate(minOf(*b), p.hbmGBsMin, "slowest GPU HBM", "GB/s");
        }
    } else if (testId == "stress.nvlink_p2p_soak") {
        // All four keys are read up front; the first absent one in this order is reported.
        auto p2p = need("p2p_gbs_min"), h2d = need("h2d_gbs_min"), d2h = need("d2h_gbs_min"), le = need("link_error_delta");
        if (!p2p) missing("p2p_gbs_min");
        else if (!h2d) missing("h2d_gbs_min");
        else if (!d2h) missing("d2h_gbs_min");
        else if (!le) missing("link_error_delta");
        else {
            m["bandwidth_gbps"] = (*p2p)[0];
            m["h2d_gbs_min"] = (*h2d)[0];
            m["d2h_gbs_min"] = (*d2h)[0];
            if ((*le)[0] > 0) faults.push_back(f1((*le)[0]) + " new link errors during the soak");
            // The slower of the two copy directions is held to the single host-device floor,
            // before the peer-to-peer gate, so a passing summary shows the peer-to-peer figure.
            gate(std::min((*h2d)[0], (*d2h)[0]), p.h2dGBsMin, "host<->device", "GB/s");
            gate((*p2p)[0], p.p2pGBsMin, "slowest GPU pair", "GB/s");
        }
    } else if (testId == "stress.nccl_intra" || testId == "burn_in.allreduce" || testId == "burn_in.alltoall") {
        // Three collective tests share this parsing and differ only in which profile floor
        // applies.
        auto bw = need("busbw_gbs"), wrong = need("wrong");
        if (!bw) missing("busbw_gbs");
        else if (!wrong) missing("wrong");
        else {
            m["bus_bandwidth_gbps"] = (*bw)[0];
            if ((*wrong)[0] != 0) faults.push_back(f1((*wrong)[0]) + " wrong results (#wrong)");
            double floor = testId == "stress.nccl_intra" ? p.ncclIntraBusbwGBsMin
                           : testId == "burn_in.allreduce" ? p.allreduceBusbwGBsMin : p.alltoallBusbwGBsMin;
            gate((*bw)[0], floor, "bus bandwidth", "GB/s");
        }
    } else if (testId == "burn_in.gpudirect_rdma") {
        // Gated in Gb/s against the profile; the bandwidth_gbps metric is divided by 8, so 400
        // Gb/s is reported as 50 GB/s.
        auto b = need("bw_gbits_per_pair");
        if (!b) missing("bw_gbits_per_pair");
        else {
            m["bandwidth_gbps"] = minOf(*b) / 8.0;
            m["gdr_gbits_min"] = minOf(*b);
            gate(minOf(*b), p.gdrGbitsMin, "slowest GPU-NIC pair", "Gb/s");
        }
    } else {
        return error("no gate for " + testId);
    }
    // A missing key outranks all faults found so far: the result becomes an error with no metrics.
    if (!missingKey.empty()) return error("workload result lacks \"" + missingKey + "\"");
    r.metrics = m;
    // A nonzero exit fails a run whose figures met every floor.
    if (exitCode != 0) faults.push_back("workload exited with status " + std::to_string(exitCode));
    // Faults are joined with "; " in the order found, for example "3.0 wrong results (#wrong);
    // workload exited with status 1".
    if (!faults.empty()) {
        r.status = Status::failed;
        std::string d;
        for (const auto &f : faults) d += (d.empty() ? "" : "; ") + f;
        r.detail = d;
        if (r.exitCode == 0) r.exitCode = 1;
        // A profile without a floor cannot judge: undecided, not failed.
        if (faults.size() == 1 && faults[0].rfind("no floor", 0) == 0) r.status = Status::error;
    } else {
        r.status = Status::passed;
        r.detail = summary;
    }
    return r;
}

// Produces text in the same VELTO_RESULT form a real image prints, built from the profile floors
// so results pass unless a simulated fault pulls a figure down. An id with no branch gets an empty
// metrics object, which gateWorkload then reports as a missing key.
std::string simulatedWorkloadOutput(const std::string &testId, const Profile &p, const SimulationConfig &sim, int worldSize) {
    Json m = Json::object();
    // At least one GPU is assumed so the header never reads "x0".
    const int n = std::max(1, p.gpuCount);
    int lost = 0;
    // Each fault of kind "xid79" or "gpu-missing" removes one GPU from the per-GPU lists: 8 GPUs
    // with one such fault report 7 values.
    for (const auto &f : sim.faults) lost += (f.kind == "xid79" || f.kind == "gpu-missing");
    // Values rise slightly by GPU index in a cycle of three (x1.000, x1.004, x1.008); if every GPU
    // is lost the list is empty and the gate reports the key as missing.
    auto perGpu = [&](double v) {
        Json a = Json::array();
        for (int i = 0; i < n - lost; ++i) a.push_back(v * (1.0 + 0.004 * (i % 3)));
        return a;
    };
    // The low-allreduce fault pulls the allreduce and intra-node bus bandwidth down to 55 % and
    // multi-node scaling down to 0.6, each below its floor or the fixed 85 %.
    bool lowAr = sim.hasFault("low-allreduce");
    if (testId.rfind("inference.", 0) == 0) {
        // Throughput is 12 % above the inference floor; scaling is reported only when several
        // nodes take part, matching the gate's optional check.
        m = {{"tokens_per_second", p.inferenceTokensPerSecMin * 1.12}, {"ttft_ms_p99", 180.0}, {"vram_used_mb", p.gpuMemGiB * 1024 * 0.82}};
        if (worldSize > 1) m["scaling_efficiency"] = lowAr ? 0.6 : 0.93;
    } else if (testId.rfind("training.", 0) == 0) {
        m = {{"tokens_per_second", p.trainingTokensPerSecMin * 1.1}, {"mfu", 0.42}, {"vram_used_mb", p.gpuMemGiB * 1024 * 0.78}};
        if (worldSize > 1) m["scaling_efficiency"] = lowAr ? 0.6 : 0.91;
    } else if (testId == "stress.gemm") {
        // The low-gemm fault gives 70 % of the floor, which fails the gate; otherwise 108 %.
        m = {{"tflops_per_gpu", perGpu(p.gemmTflopsMin * (sim.hasFault("low-gemm") ? 0.7 : 1.08))}};
    } else if (testId == "stress.power") {
        m = {{"power_w_per_gpu", perGpu(p.powerLimitW * 0.97)}};
    } else if (testId == "stress.memory") {
        m = {{"miscompares", 0}, {"vram_used_mb_per_gpu", perGpu(p.gpuMemGiB * 1024 * 0.93)}};
    } else if (testId == "stress.hbm_bandwidth") {
        m = {{"hbm_gbs_per_gpu", perGpu(p.hbmGBsMin * 1.15)}};
    } else if (testId == "stress.nvlink_p2p_soak") {
        // The device-to-host figure is also derived from the host-to-device floor, as the gate
        // checks both against it.
        m = {{"p2p_gbs_min", p.p2pGBsMin * 1.08}, {"h2d_gbs_min", p.h2dGBsMin * 1.1}, {"d2h_gbs_min", p.h2dGBsMin * 1.09}, {"link_error_delta", 0}};
    } else if (testId == "stress.nccl_intra") {
        m = {{"busbw_gbs", p.ncclIntraBusbwGBsMin * (lowAr ? 0.55 : 1.04)}, {"wrong", 0}};
    } else if (testId == "burn_in.allreduce") {
        m = {{"busbw_gbs", p.allreduceBusbwGBsMin * (lowAr ? 0.55 : 1.05)}, {"wrong", 0}};
    } else if (testId == "burn_in.alltoall") {
        m = {{"busbw_gbs", p.alltoallBusbwGBsMin * 1.06}, {"wrong", 0}};
    } else if (testId == "burn_in.gpudirect_rdma") {
        m = {{"bw_gbits_per_pair", perGpu(p.gdrGbitsMin * 1.03)}};
    }
    // The header line comes first and the result line last, with a trailing newline, as
    // gateWorkload expects.
    return "[simulated] " + testId + " on " + p.name + " x" + std::to_string(n) + "\nVELTO_RESULT " + Json{{"metrics", m}}.dump() + "\n";
}

// Runs one workload test and returns its judged result. Argument errors throw RpcError; missing
// profile, runtime or image and timeouts come back as error results rather than exceptions.
CheckResult Agent::workload(const std::string &testId, const Json &data) {
    if (!isWorkloadTest(testId)) throw RpcError{kInvalidParams, "unknown workload test \"" + testId + "\""};
    int worldSize = 1, rank = 0;
    std::string master;
    // Any one of the three multi-node keys makes all three mandatory.
    if (data.contains("WORLD_SIZE") || data.contains("RANK") || data.contains("MASTER_ADDR")) {
        if (!data.contains("WORLD_SIZE") || !data["WORLD_SIZE"].is_number_integer() || !data.contains("RANK") ||
            !data["RANK"].is_number_integer())
            throw RpcError{kInvalidParams, "WORLD_SIZE and RANK must be integers"};
        // Checked at their full width: narrowed first, 4294967298 would pass as 2.
        auto wide = [](const Json &v) -> std::optional<std::int64_t> {
            // An unsigned value above INT64_MAX is refused rather than allowed to wrap into a
            // negative number.
            if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
            return v.get<std::int64_t>();
        };
        const auto ws = wide(data["WORLD_SIZE"]), rk = wide(data["RANK"]);
        // Example: WORLD_SIZE 4 allows RANK 0 to 3; RANK 4 or WORLD_SIZE 0 is out of range.
        if (!ws || !rk || *ws < 1 || *ws > 4096 || *rk < 0 || *rk >= *ws)
            throw RpcError{kInvalidParams, "RANK or WORLD_SIZE out of range"};
        worldSize = int(*ws);
        rank = int(*rk);
        // The master address is required only together with WORLD_SIZE and RANK, and must pass the
        // character check.
        master = requireString(data, "MASTER_ADDR", isMasterAddress);
    }
    // Built before the profile checks because both the ECC readings and the after-test checks
    // reuse it.
    CheckContext ctx = context();
    // Without a profile no floor exists, so no workload runs and the detection problem is
    // returned.
    if (!m_profile) {
        CheckResult r;
        r.status = Status::error;
        r.detail = m_profileProblem;
        r.exitCode = 1;
        return r;
    }
    const Profile &p = *m_profile;
    // A profile with zero GPUs marks the test skipped, which resultMessage counts as success.
    if (p.gpuCount == 0) {
        CheckResult r;
        r.status = Status::skipped;
        r.detail = "no GPUs on this node: GPU workloads do not apply";
        return r;
    }
    // Counters before the stress tests, to see what the stress added.
    auto eccTotal = [&]() -> std::optional<long long> {
        // Host check 14 supplies the uncorrectable volatile ECC total; a result without that
        // metric gives nullopt.
        CheckResult e = runHostCheck(14, ctx);
        if (e.metrics.contains("ecc_uncorrected_volatile")) return e.metrics["ecc_uncorrected_volatile"].get<long long>();
        return std::nullopt;
    };
    {
        // The baseline is taken once, on the first workload call of any kind, and kept for later
        // calls; the lock makes concurrent first calls take it only once.
        std::lock_guard<std::mutex> lock(m_baselineMutex);
        // A failed first reading leaves the baseline empty, so the next workload call tries again.
        if (!m_eccBaseline) m_eccBaseline = eccTotal();
    }
    CheckResult r;
    // Compares the ECC total now with the stored baseline, so it is meaningful only when run after
    // the stress tests; if it is the first workload call, the baseline is read just before the
    // current value.
    if (testId == "stress.ecc_delta") {
        r.status = Status::passed;
        std::vector<std::string> faults;
        auto now = eccTotal();
        std::optional<long long> base;
        {
            std::lock_guard<std::mutex> lock(m_baselineMutex);
            base = m_eccBaseline;
        }
        // Either reading missing makes the delta undecidable: error, not failed.
        if (!now || !base) {
            r.status = Status::error;
            r.detail = "ECC counters unreadable before or after the stress tests";
            r.exitCode = 1;
            return r;
        }
        // Example: baseline 2 and reading 5 report 3 new errors and fail; a reading equal to the
        // baseline passes.
        r.metrics = {{"ecc_uncorrected_new", *now - *base}};
        if (*now > *base) faults.push_back(std::to_string(*now - *base) + " new uncorrectable ECC errors");
        r.detail = "no new ECC errors or row remaps";
        r.raw = "ECC uncorrected volatile: before " + std::to_string(*base) + ", now " + std::to_string(*now) + "\n";
        if (!faults.empty()) {
            r.status = Status::failed;
            r.detail = faults.front();
            r.exitCode = 1;
        }
    } else {
        // The image is chosen by test id and vendor; it is looked up even on simulated nodes,
        // where it may go unused.
        std::string image = imageFor(testId, p.vendor);
        std::string output;
        int exitCode = 0;
        // A simulated node with real workloads runs its containers on the machine itself.
        auto run = [&](const std::vector<std::string> &argv, std::chrono::milliseconds limit) {
            // A simulated node runs the program directly on this machine, bypassing the Host.
            return m_config.simulation ? runProgram(argv, limit) : m_host->run(argv, limit);
        };
        // Simulation without real workloads never touches docker; the synthetic output goes
        // through the same gate.
        if (m_config.simulation && !m_config.simulation->realWorkloads) {
            output = simulatedWorkloadOutput(testId, p, *m_config.simulation, worldSize);
        } else {
            // The image is inspected before the run so a missing runtime or image is reported
            // plainly instead of as a failed run.
            ToolResult in = run(cmd::dockerImageInspect(image), std::chrono::seconds(60));
            if (!in.found || in.timedOut || in.exitCode != 0) {
                r.status = Status::error;
                // The distinction rests on whether docker itself was found; any other failure,
                // including a timeout, is reported as the image not being loaded.
                r.detail = !in.found ? "no container runtime: docker not installed" : "image " + image + " not loaded on this node";
                r.raw = in.err;
                r.exitCode = 1;
                return r;
            }
            // Everything the container launch needs is collected here; devices and the launcher
            // key directory are probed on the Host at call time.
            WorkloadRun spec;
            spec.testId = testId;
            spec.nodeId = m_config.nodeId;
            spec.vendor = p.vendor;
            spec.gpuCount = p.gpuCount;
            spec.image = image;
            spec.masterAddr = master;
            spec.worldSize = worldSize;
            spec.rank = rank;
            // Names of the RDMA devices, while the next field only records whether /dev/infiniband
            // has any entries.
            spec.rdmaDevices = m_host->listDir("/sys/class/infiniband");
            spec.infinibandDevices = !m_host->listDir("/dev/infiniband").empty();
            spec.timeLimitSeconds = m_config.workloadTimeoutSeconds;
            spec.peakBf16Tflops = peakBf16Tflops(p.name);
            spec.workloadSize = p.workloadSize;
            spec.launcherKeys = !m_host->listDir("/etc/velto-agent/ssh").empty();
            const std::vector<std::string> argv = workloadRunArgv(spec);
            // The container gets the configured workload timeout, at least one second by
            // construction.
            ToolResult done = run(argv, std::chrono::seconds(m_config.workloadTimeoutSeconds));
            // A timed-out run is an error with whatever output was captured, never judged against
            // floors.
            if (done.timedOut) {
                r.status = Status::error;
                r.detail = testId + " timed out after " + std::to_string(m_config.workloadTimeoutSeconds) + " s";
                r.raw = done.out + done.err;
                r.exitCode = 1;
                return r;
            }
            // Standard error is appended after a "[stderr]" marker; gateWorkload scans the
            // combined text, so a marker line on either stream counts.
            output = done.out + (done.err.empty() ? "" : "\n[stderr]\n" + done.err);
            exitCode = done.exitCode;
        }
        // Both real and simulated output go through the same gate.
        r = gateWorkload(testId, output, exitCode, p);
    }
    // After a stress test the node's error readings are taken again: a new Xid, ECC error,
    // pending remap or hardware throttle fails the test whatever the speed was.
    if (testId.rfind("stress.", 0) == 0 || testId.rfind("burn_in.", 0) == 0) {
        // Host checks 14 to 17 are rerun after every stress and burn-in test, including
        // stress.ecc_delta; each one's status and detail are appended to the raw output.
        for (int n : {14, 15, 16, 17}) {
            CheckResult after = runHostCheck(n, ctx);
            r.raw += "\n--- after the test: health.1." + std::to_string(n) + " " + statusText(after.status) + ": " + after.detail + "\n";
            // A failed after-check turns a passed or failed result into failed; an error result
            // stays as it is.
            if (after.status == Status::failed && r.status != Status::error) {
                // A passing summary is dropped, while the fault text of an already failed result
                // is kept after the new cause.
                if (r.status == Status::passed) r.detail.clear();
                r.status = Status::failed;
                // Each failed check puts its text in front, so with two failures the later check's
                // text comes first.
                r.detail = "after the test, " + hostCheckName(n) + ": " + after.detail + (r.detail.empty() ? "" : "; " + r.detail);
                r.exitCode = r.exitCode ? r.exitCode : 1;
            }
        }
    }
    return r;
}

// Wraps a check result as an agent message with a readable text part and a structured data part.
Json Agent::resultMessage(const std::string &testId, const CheckResult &r, double seconds) const {
    // Non-object metrics are replaced so the "detail" key can always be added.
    Json metrics = r.metrics.is_object() ? r.metrics : Json::object();
    metrics["detail"] = r.detail;
    // Skipped counts as success here, so it carries no error message.
    bool ok = r.status == Status::passed || r.status == Status::skipped;
    std::string text = "[" + m_config.nodeId + "] " + testId + " " + statusText(r.status) + ": " + r.detail + "\n" + r.raw;
    Json data;
    data["test_id"] = testId;
    data["node_id"] = m_config.nodeId;
    data["status"] = statusText(r.status);
    data["error_message"] = ok ? Json(nullptr) : Json(r.detail);
    data["metrics"] = metrics;
    data["raw_output"] = r.raw;
    data["duration_seconds"] = seconds;
    data["exit_code"] = r.exitCode;
    // A workload run in a real container is not simulated, even on a simulated node.
    const bool workloadTest = testId.rfind("inference.", 0) == 0 || testId.rfind("training.", 0) == 0 ||
                              testId.rfind("stress.", 0) == 0 || testId.rfind("burn_in.", 0) == 0;
    // simulated() is true only when a simulation config exists, so the dereference of
    // m_config.simulation is guarded by it.
    if (simulated() && !(workloadTest && m_config.simulation->realWorkloads)) data["simulated"] = true;
    return Json{{"kind", "message"},
                {"messageId", newUuid()},
                {"role", "agent"},
                {"parts", Json::array({{{"kind", "text"}, {"text", text}}, {{"kind", "data"}, {"data", data}}})}};
}

// Dispatches a data part to one of the three skills; bad or unknown input throws RpcError, which
// handleRpc turns into a JSON-RPC error.
Json Agent::runSkill(const Json &data) {
    if (!data.is_object()) throw RpcError{kInvalidParams, "data part must be an object"};
    auto sk = data.find("skill");
    if (sk == data.end() || !sk->is_string()) throw RpcError{kInvalidParams, "missing \"skill\""};
    std::string skill = sk->get<std::string>();
    // A node_id, when sent, must be well formed, but its value is not used further.
    if (data.contains("node_id")) requireString(data, "node_id", isNodeId);
    // Timing starts after the argument checks, so the reported duration covers the skill's work.
    auto start = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    // Inventory replies carry no status or duration, unlike check results.
    if (skill == "inventory-collection") {
        Json inv = inventory();
        return Json{{"kind", "message"},
                    {"messageId", newUuid()},
                    {"role", "agent"},
                    {"parts", Json::array({{{"kind", "text"}, {"text", "inventory of " + m_config.nodeId}}, {{"kind", "data"}, {"data", inv}}})}};
    }
    if (skill == "host-check") {
        // The id is first checked for form, then hostCheck accepts only the health.1.N ids.
        std::string id = requireString(data, "test_id", isTestId);
        CheckResult r = hostCheck(id);
        return resultMessage(id, r, seconds());
    }
    if (skill == "container-workload") {
        std::string id = requireString(data, "test_id", isTestId);
        CheckResult r = workload(id, data);
        return resultMessage(id, r, seconds());
    }
    // The echoed name is cut to 64 characters to bound the error text.
    throw RpcError{kInvalidParams, "unknown skill \"" + skill.substr(0, 64) + "\""};
}

// Answers one JSON-RPC request body with one JSON response text; every failure is reported as a
// JSON-RPC error, not thrown.
std::string Agent::handleRpc(const std::string &body) {
    // Stays null in error replies until a valid id has been read, so early failures answer with id
    // null.
    Json id = nullptr;
    auto fail = [&](int code, const std::string &message) {
        return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}}.dump();
    };
    std::optional<Json> parsed;
    try {
        // parseLimited returns nullopt for invalid JSON and throws TooDeep for nesting beyond its
        // limit; the two give different error codes.
        parsed = json_text::parseLimited(body);
    } catch (const json_text::TooDeep &) {
        return fail(kInvalidRequest, "Invalid request: " + json_text::tooDeepReason());
    }
    if (!parsed) return fail(kParseError, "Parse error: body is not JSON");
    Json &req = *parsed;
    if (!req.is_object()) return fail(kInvalidRequest, "Invalid request: not an object");
    // An id is echoed back: a number, or a string of at most 256 characters.
    if (req.contains("id") && (req["id"].is_number() || (req["id"].is_string() && req["id"].get_ref<const std::string &>().size() <= 256)))
        id = req["id"];
    // The version is checked after the id is read, so this error already echoes the caller's id.
    auto version = req.find("jsonrpc");
    if (version == req.end() || !version->is_string() || version->get_ref<const std::string &>() != "2.0")
        return fail(kInvalidRequest, "Invalid request: jsonrpc must be \"2.0\"");
    auto method = req.find("method");
    if (method == req.end() || !method->is_string()) return fail(kInvalidRequest, "Invalid request: no method");
    // The echoed method name is cut to 64 characters.
    if (method->get<std::string>() != "message/send") return fail(kMethodNotFound, "Method not found: " + method->get<std::string>().substr(0, 64));
    try {
        // at() throws a JSON exception when params, message or parts is absent, which the handler
        // below reports as invalid params.
        const Json &params = req.at("params");
        const Json &parts = params.at("message").at("parts");
        if (!parts.is_array()) return fail(kInvalidParams, "Invalid params: parts must be a list");
        // Only the first data part with a "data" member is run; parts after it are ignored.
        for (const auto &part : parts) {
            // The part's kind is taken from "kind" and, failing that, from "type".
            std::string kind = part.value("kind", part.value("type", ""));
            if (kind == "data" && part.contains("data"))
                return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", runSkill(part["data"])}}.dump();
        }
        // A list with no data part, including an empty list, gets this error.
        return fail(kInvalidParams, "Invalid params: no data part");
    } catch (const RpcError &e) {
        return fail(e.code, e.message);
    } catch (const Json::exception &) {
        // The message names the expected path because at() is the main source of JSON exceptions
        // in this block.
        return fail(kInvalidParams, "Invalid params: message/send needs params.message.parts");
    } catch (const std::exception &e) {
        // Any other standard exception, such as a runtime_error from a command, becomes an
        // internal error carrying its text.
        return fail(kInternalError, std::string("Internal error: ") + e.what());
    }
}

}  // namespace velto::agent
