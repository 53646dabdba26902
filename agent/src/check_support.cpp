// Reading a node for the checks: the evidence log, tool queries and device lists.
#include "check_support.h"
#include "json_text.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <variant>

namespace velto::agent::checks {

using namespace std::chrono_literals;


std::string vendorOf(const CheckContext &ctx) { return ctx.profile ? ctx.profile->vendor : ""; }
bool gpusExpected(const CheckContext &ctx) { return ctx.profile && ctx.profile->gpuCount > 0; }

// What an nvidia-smi exit status means when it is not 0.
std::string nvidiaSmiExitMeaning(int code) {
    switch (code) {
    case 9: return "NVIDIA driver not loaded";
    case 12: return "NVML shared library missing";
    case 14: return "InfoROM corrupted";
    case 15: return "GPU has fallen off the bus";
    default: return "nvidia-smi failed with exit status " + std::to_string(code);
    }
}

// Runs a CSV query and answers its rows, or a result explaining why there are none.
std::variant<std::vector<std::vector<std::string>>, CheckResult> nvQuery(Evidence &ev, const std::vector<std::string> &argv,
                                                                          std::size_t columns) {
    ToolResult r = ev.tool(argv);
    if (!r.found) return ev.missing("nvidia-smi", true, "GPU state");
    if (r.timedOut) return ev.done(Status::error, "nvidia-smi timed out");
    if (r.exitCode != 0) return ev.done(Status::failed, nvidiaSmiExitMeaning(r.exitCode));
    auto rows = parseCsv(r.out);
    for (const auto &row : rows)
        if (row.size() != columns)
            return ev.done(Status::error, "unparsable nvidia-smi output: expected " + std::to_string(columns) + " columns");
    return rows;
}

// Runs an amd-smi JSON query: the per-GPU array, or a result explaining why there is none.
std::variant<Json, CheckResult> amdQuery(Evidence &ev, const std::vector<std::string> &argv) {
    ToolResult r = ev.tool(argv);
    if (!r.found) return ev.missing("amd-smi", true, "GPU state");
    if (r.timedOut) return ev.done(Status::error, "amd-smi timed out");
    if (r.exitCode != 0) return ev.done(Status::failed, "amd-smi failed with exit status " + std::to_string(r.exitCode));
    Json j = json_text::parseOrDiscarded(r.out);
    auto gpus = j.is_discarded() ? std::nullopt : amdGpuArray(j);
    if (!gpus) return ev.done(Status::error, "unparsable amd-smi output");
    return *gpus;
}

// PCI addresses of the GPUs as lspci lists them (display, 3D and accelerator classes).
std::optional<std::vector<std::string>> pciGpus(Evidence &ev, const std::string &vendor, ToolResult *out) {
    ToolResult r = ev.tool(vendor == "amd" ? cmd::lspciAmd : cmd::lspciNvidia);
    if (out) *out = r;
    if (!r.found || r.timedOut || r.exitCode != 0) return std::nullopt;
    std::vector<std::string> bdfs;
    for (const auto &l : lines(r.out)) {
        if (l.find("[0300]") == std::string::npos && l.find("[0302]") == std::string::npos &&
            l.find("[0380]") == std::string::npos && l.find("[1200]") == std::string::npos)
            continue;
        bdfs.push_back(l.substr(0, l.find(' ')));
    }
    return bdfs;
}


std::vector<std::string> rdmaDevices(const CheckContext &ctx) { return ctx.host.listDir("/sys/class/infiniband"); }

std::optional<std::string> pciSlotOf(const CheckContext &ctx, const std::string &ibdev) {
    auto ue = ctx.host.readFile("/sys/class/infiniband/" + ibdev + "/device/uevent");
    if (!ue) return std::nullopt;
    auto kv = parseKeyValues(*ue);
    if (!kv.count("PCI_SLOT_NAME")) return std::nullopt;
    return kv["PCI_SLOT_NAME"];
}


std::vector<std::string> FabricPorts::devices() const {
    std::vector<std::string> out;
    for (const auto &p : fabric)
        if (std::find(out.begin(), out.end(), p.dev) == out.end()) out.push_back(p.dev);
    return out;
}

FabricPorts selectFabric(Evidence &ev, const CheckContext &ctx) {
    FabricPorts f;
    const Profile &prof = *ctx.profile;
    std::vector<RdmaPort> all;
    for (const auto &dev : rdmaDevices(ctx)) {
        for (const auto &port : ctx.host.listDir("/sys/class/infiniband/" + dev + "/ports")) {
            std::string b = "/sys/class/infiniband/" + dev + "/ports/" + port + "/";
            auto state = ev.file(b + "state"), phys = ev.file(b + "phys_state"), rate = ev.file(b + "rate"),
                 layer = ev.file(b + "link_layer");
            RdmaPort p;
            p.dev = dev;
            p.port = port;
            if (!state || !phys || !rate || !layer) {
                f.unreadable.push_back(p.name());
                continue;
            }
            p.state = firstToken(*state);
            p.phys = firstToken(*phys);
            p.layer = trim(*layer);
            p.rateText = trim(*rate);
            auto r = num(p.rateText);
            p.rate = r ? *r : 0;
            all.push_back(p);
        }
    }
    std::vector<std::string> listed = prof.rdmaDevices;
    if (!listed.empty()) f.how = "devices named in the profile";
    else if (!prof.gpuNic.empty()) {
        for (const auto &[gpu, nic] : prof.gpuNic)
            if (std::find(listed.begin(), listed.end(), nic) == listed.end()) listed.push_back(nic);
        f.how = "devices of the GPU-NIC pairing";
    }
    if (!listed.empty()) {
        for (const auto &d : listed) {
            bool seen = std::any_of(all.begin(), all.end(), [&](const RdmaPort &p) { return p.dev == d; }) ||
                        std::any_of(f.unreadable.begin(), f.unreadable.end(), [&](const std::string &n) { return n.rfind(d + "/", 0) == 0; });
            if (!seen) f.absent.push_back(d);
        }
        for (auto &p : all)
            (std::find(listed.begin(), listed.end(), p.dev) != listed.end() ? f.fabric : f.frontEnd).push_back(p);
        return f;
    }
    const bool ethernet = prof.rdmaLinkLayer == "Ethernet";
    f.how = ethernet ? "Ethernet ports not up at a lower rate" : prof.rdmaLinkLayer + " ports";
    for (auto &p : all) {
        bool fabric = p.layer == prof.rdmaLinkLayer;
        // On a RoCE node the front-end NICs share the link layer: a port that is up at a lower
        // rate than the fabric's is one of them. A fabric port trained at a lower rate then
        // shows as a missing fabric port, so the node still fails.
        if (fabric && ethernet && p.state == "ACTIVE" && p.rate + 0.5 < prof.rdmaRateGbps) fabric = false;
        (fabric ? f.fabric : f.frontEnd).push_back(p);
    }
    return f;
}

}  // namespace velto::agent::checks

namespace velto::agent {
using namespace checks;

KernelFindings readKernelLog(const CheckContext &ctx, const std::string &vendor) {
    KernelFindings k;
    Evidence ev{ctx};
    ToolResult r = ev.tool(cmd::journalKernel);
    if (!r.found || r.timedOut || r.exitCode != 0) r = ev.tool(cmd::dmesg);
    k.raw = ev.raw;
    if (!r.found || r.timedOut || r.exitCode != 0) return k;
    k.readable = true;
    static const std::regex amdFatal(R"(amdgpu.*(uncorrectable|GPU reset|ring .* timeout|RAS .* fatal|fatal error))", std::regex::icase);
    for (const auto &l : lines(r.out)) {
        KernelLine c = classifyKernelLine(l);
        if (c.kind == KernelLine::Kind::fatal) {
            k.fatal.push_back(l);
            k.why.push_back(c.why);
        } else if (c.kind == KernelLine::Kind::other) {
            k.other.push_back(l);
            if (c.xid >= 0) k.otherCodes.insert((c.sxid ? "SXid " : "Xid ") + std::to_string(c.xid));
        } else if (vendor != "nvidia" && l.find("amdgpu") != std::string::npos && std::regex_search(l, amdFatal)) {
            k.fatal.push_back(l);
            k.why.push_back("amdgpu fault");
        } else if (l.find("limited by") != std::string::npos || l.find("lost carrier") != std::string::npos ||
                   l.find("NVRM") != std::string::npos || l.find("amdgpu") != std::string::npos) {
            k.other.push_back(l);
        }
    }
    return k;
}

}  // namespace velto::agent
