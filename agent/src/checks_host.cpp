// Host checks (health.1.1 to 1.8): OS, CPU, memory, swap, disks, time, memlock and kernel settings for peer-to-peer.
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

// Builds the OS identifier as the lower-cased ID, a space and VERSION_ID, so ID ubuntu with
// VERSION_ID 22.04 gives "ubuntu 22.04". Each allow-list entry is matched as a prefix, so an entry
// "ubuntu 22" admits both "ubuntu 22.04" and "ubuntu 22.10". The kernel release and taint value
// are reported but never judged.
CheckResult osKernel(const CheckContext &ctx) {
    Evidence ev{ctx};
    auto os = ev.file("/etc/os-release");
    auto kernel = ev.file("/proc/sys/kernel/osrelease");
    auto taint = ev.file("/proc/sys/kernel/tainted");
    // The OS and kernel files are required, but the taint file is optional: if it is missing, the
    // taint shows as "unknown" and the check does not fail.
    if (!os || !kernel) return ev.done(Status::error, "/etc/os-release or kernel release unreadable");
    if (!ctx.profile || ctx.profile->osAllow.empty()) return ev.done(Status::error, "no OS allow-list in the node profile");
    auto kv = parseKeyValues(*os);
    std::string id = lower(kv["ID"]) + " " + kv["VERSION_ID"];
    std::string t = taint ? trim(*taint) : "unknown";
    std::string tail = ", kernel " + trim(*kernel) + ", taint " + t;
    Json m = {{"os", id}, {"kernel", trim(*kernel)}, {"tainted", t}};
    // The first matching entry wins. With no match the check fails rather than errors, because the
    // allow-list was present and usable.
    for (const auto &allowed : ctx.profile->osAllow)
        if (id.rfind(allowed, 0) == 0) return ev.done(Status::passed, id + " allowed" + tail, m);
    return ev.done(Status::failed, id + " not on the allow-list" + tail, m);
}


// Runs three independent checks: lscpu topology against the profile, cpufreq governors, and
// machine-check error counts. Faults are collected rather than returned early, so one failed
// result lists every problem joined with "; ", and the notes follow after it.
CheckResult cpu(const CheckContext &ctx) {
    Evidence ev{ctx};
    if (!ctx.profile) return ev.done(Status::error, "no node profile: CPU topology expectation missing");
    ToolResult r = ev.tool(cmd::lscpu);
    if (!r.found) return ev.missing("lscpu", true, "CPU topology");
    if (r.timedOut || r.exitCode != 0) return ev.done(Status::error, "lscpu failed");
    Json j = json_text::parseOrDiscarded(r.out);
    // Expects lscpu's JSON form: a top-level "lscpu" array of objects, each with "field" and
    // "data".
    if (j.is_discarded() || !j.contains("lscpu")) return ev.done(Status::error, "unparsable lscpu output");
    std::map<std::string, std::string> f;
    // Entries whose data is not a string, such as null, are skipped. Their fields then read as
    // empty below.
    for (const auto &e : j["lscpu"])
        if (e.contains("field") && e.contains("data") && e["data"].is_string())
            f[e["field"].get<std::string>()] = e["data"].get<std::string>();
    // A field missing from the map reads as an empty string, and atoi gives 0 for it. A topology
    // with an absent field therefore fails unless the profile also expects 0.
    int sockets = std::atoi(f["Socket(s):"].c_str()), cores = std::atoi(f["Core(s) per socket:"].c_str()),
        threads = std::atoi(f["Thread(s) per core:"].c_str());
    std::vector<std::string> faults, notes;
    const auto &p = *ctx.profile;
    // For example, lscpu giving 2x64x2 against a profile of 2x64x1 produces "topology 2x64x2 !=
    // profile 2x64x1".
    if (sockets != p.cpuSockets || cores != p.cpuCoresPerSocket || threads != p.cpuThreadsPerCore)
        faults.push_back("topology " + std::to_string(sockets) + "x" + std::to_string(cores) + "x" + std::to_string(threads) +
                         " != profile " + std::to_string(p.cpuSockets) + "x" + std::to_string(p.cpuCoresPerSocket) + "x" +
                         std::to_string(p.cpuThreadsPerCore));
    // Governor of every CPU that has cpufreq; none at all is a VM or a BIOS-managed host.
    int withFreq = 0;
    std::set<std::string> governors;
    for (const auto &name : ctx.host.listDir("/sys/devices/system/cpu")) {
        // Keeps only entries such as cpu0 or cpu127. The digit test at index 3 drops the cpufreq
        // and cpuidle directories, which share the "cpu" prefix.
        if (name.size() < 4 || name.rfind("cpu", 0) != 0 || !std::isdigit(static_cast<unsigned char>(name[3]))) continue;
        auto g = ctx.host.readFile("/sys/devices/system/cpu/" + name + "/cpufreq/scaling_governor");
        // CPUs without a scaling_governor file are neither counted nor judged.
        if (!g) continue;
        ++withFreq;
        // The set removes duplicates, so 128 CPUs all on performance leave one entry.
        governors.insert(trim(*g));
    }
    // Adds a raw evidence line such as "# scaling_governor of 128 CPUs: performance".
    ev.raw += "# scaling_governor of " + std::to_string(withFreq) + " CPUs:";
    for (const auto &g : governors) ev.raw += " " + g;
    ev.raw += "\n";
    if (withFreq == 0) notes.push_back("no cpufreq (governor not checked)");
    else if (governors != std::set<std::string>{"performance"}) {
        std::string gs;
        for (const auto &g : governors) gs += (gs.empty() ? "" : ",") + g;
        faults.push_back("governor " + gs + " (want performance)");
    }
    ToolResult ras = ev.tool(cmd::rasErrors);
    int corrected = 0, uncorrected = 0;
    // If ras-mc-ctl is missing, times out or exits non-zero, it is a fault only in strict mode.
    // Otherwise it becomes a note and both counts stay 0.
    if (!ras.found || ras.timedOut || ras.exitCode != 0) {
        if (ctx.strict) faults.push_back("ras-mc-ctl unavailable (strict mode)");
        else notes.push_back("ras-mc-ctl unavailable (MCE not checked)");
    } else {
        // The current wall-clock time is passed to countMce as its reference point.
        std::tie(corrected, uncorrected) = countMce(ras.out, std::time(nullptr));
        if (uncorrected > 0) faults.push_back(std::to_string(uncorrected) + " uncorrected MCE in 24 h");
        // Up to 9 corrected errors are tolerated; 10 or more fail. A single uncorrected error
        // fails.
        if (corrected > 9) faults.push_back(std::to_string(corrected) + " corrected MCE in 24 h (max 9)");
    }
    Json m = {{"sockets", sockets}, {"cores_per_socket", cores}, {"threads_per_core", threads},
              {"mce_corrected_24h", corrected}, {"mce_uncorrected_24h", uncorrected}};
    std::string note;
    for (const auto &n : notes) note += "; " + n;
    if (!faults.empty()) {
        std::string d;
        for (const auto &f2 : faults) d += (d.empty() ? "" : "; ") + f2;
        return ev.done(Status::failed, d + note, m);
    }
    // The pass detail reports sockets and cores but not threads. Any notes are still appended,
    // each prefixed with "; ".
    return ev.done(Status::passed, std::to_string(sockets) + " sockets x " + std::to_string(cores) + " cores" + note, m);
}

// Converts MemTotal from kB to GiB and compares it with the profile as a percentage. With a 512
// GiB profile, 503.2 GiB is 1.72 % off and passes, while 480 GiB is 6.25 % off and fails. After
// the size check, it sums EDAC uncorrected counts.
CheckResult memory(const CheckContext &ctx) {
    Evidence ev{ctx};
    auto mi = ev.file("/proc/meminfo");
    if (!mi) return ev.done(Status::error, "/proc/meminfo unreadable");
    auto total = meminfoKb(*mi, "MemTotal");
    if (!total) return ev.done(Status::error, "MemTotal missing from /proc/meminfo");
    // This test also guarantees a positive divisor for the deviation below.
    if (!ctx.profile || ctx.profile->memTotalGiB <= 0) return ev.done(Status::error, "no memory size in the node profile");
    double gib = double(*total) / (1024.0 * 1024.0);
    double dev = std::fabs(gib - ctx.profile->memTotalGiB) / ctx.profile->memTotalGiB * 100.0;
    Json m = {{"mem_total_gib", gib}, {"deviation_pct", dev}};
    if (dev > 5.0)
        return ev.done(Status::failed, "MemTotal " + fmt(gib) + " GiB is " + fmt(dev) + " % off the profile's " +
                                           fmt(ctx.profile->memTotalGiB, 0) + " GiB", m);
    long long ue = 0;
    int controllers = 0;
    // Only entries starting with "mc" are read. An unreadable ue_count is skipped and not counted
    // as a controller, and atoll turns non-numeric text into 0.
    for (const auto &mc : ctx.host.listDir("/sys/devices/system/edac/mc")) {
        if (mc.rfind("mc", 0) != 0) continue;
        auto v = ev.file("/sys/devices/system/edac/mc/" + mc + "/ue_count");
        if (!v) continue;
        ++controllers;
        ue += std::atoll(trim(*v).c_str());
    }
    m["edac_ue"] = ue;
    if (ue > 0) return ev.done(Status::failed, std::to_string(ue) + " uncorrected DIMM errors (EDAC)", m);
    // A correct size with no readable controller is reported as skipped, not passed, because DIMM
    // health could not be confirmed.
    if (controllers == 0)
        return ev.done(Status::skipped, "MemTotal " + fmt(gib) + " GiB ok; no EDAC memory controllers to read", m);
    return ev.done(Status::passed, "MemTotal " + fmt(gib) + " GiB, EDAC uncorrected 0", m);
}

CheckResult swap(const CheckContext &ctx) {
    Evidence ev{ctx};
    auto mi = ev.file("/proc/meminfo");
    if (!mi) return ev.done(Status::error, "/proc/meminfo unreadable");
    auto s = meminfoKb(*mi, "SwapTotal");
    if (!s) return ev.done(Status::error, "SwapTotal missing from /proc/meminfo");
    // Any non-zero SwapTotal fails, even a single kB.
    if (*s != 0) return ev.done(Status::failed, "swap enabled: SwapTotal " + std::to_string(*s) + " kB", {{"swap_kb", *s}});
    return ev.done(Status::passed, "no swap", {{"swap_kb", 0}});
}

// Checks space, read-only mounts and the /dev/shm size on a fixed set of paths, collecting every
// fault before deciding the result.
CheckResult disk(const CheckContext &ctx) {
    Evidence ev{ctx};
    auto mounts = ev.file("/proc/mounts");
    if (!mounts) return ev.done(Status::error, "/proc/mounts unreadable");
    struct Mount { std::string point, options; };
    std::vector<Mount> ms;
    for (const auto &l : lines(*mounts)) {
        std::istringstream ls(l);
        std::string dev, point, type, opts;
        // Takes the first four whitespace-separated fields of each mount line and keeps the mount
        // point and options. Lines with fewer fields are dropped.
        if (ls >> dev >> point >> type >> opts) ms.push_back({point, opts});
    }
    std::vector<std::string> paths = {"/", "/tmp", "/dev/shm"};
    // The Docker data directory is checked only when it exists.
    if (ctx.host.exists("/var/lib/docker")) paths.push_back("/var/lib/docker");
    std::vector<std::string> faults;
    Json m = Json::object();
    for (const auto &p : paths) {
        auto u = ctx.host.diskUsage(p);
        // A path that statvfs cannot read, or one reporting zero size, counts as absent and skips
        // the remaining tests for that path.
        if (!u || u->totalBytes == 0) {
            faults.push_back(p + " absent");
            continue;
        }
        // Uses the space available to unprivileged users, so root-reserved blocks count as used.
        // With a total of 100 GiB and 4 GiB available, usage is 96 % and fails.
        double used = 100.0 * double(u->totalBytes - u->availBytes) / double(u->totalBytes);
        ev.raw += "# statvfs " + p + ": total " + std::to_string(u->totalBytes) + " avail " + std::to_string(u->availBytes) + "\n";
        m[p + " used_pct"] = used;
        if (used >= 95.0) faults.push_back(p + " " + fmt(used) + " % used");
        const Mount *best = nullptr;
        // Finds the longest mount point that is a prefix of the path on a path boundary; "/"
        // matches every path. The >= means a later line for the same mount point replaces an
        // earlier one, so the last-listed mount of a point decides.
        for (const auto &mt : ms)
            if (p.rfind(mt.point, 0) == 0 && (mt.point == "/" || p.size() == mt.point.size() || p[mt.point.size()] == '/') &&
                (!best || mt.point.size() >= best->point.size()))
                best = &mt;
        // Wrapping the options in commas matches "ro" only as a whole option, so
        // "rw,errors=remount-ro" is not flagged.
        if (best && ("," + best->options + ",").find(",ro,") != std::string::npos)
            faults.push_back(p + " mounted read-only");
        // 8ull << 30 is 8 GiB; a 4 GiB /dev/shm fails.
        if (p == "/dev/shm" && u->totalBytes < (8ull << 30))
            faults.push_back("/dev/shm " + fmt(double(u->totalBytes) / double(1ull << 30)) + " GiB < 8 GiB");
    }
    if (!faults.empty()) {
        std::string d;
        for (const auto &f : faults) d += (d.empty() ? "" : "; ") + f;
        return ev.done(Status::failed, d, m);
    }
    return ev.done(Status::passed, "space and mounts ok on " + std::to_string(paths.size()) + " paths", m);
}

// Takes the sync state from timedatectl first and from chrony's stratum only when timedatectl gave
// no answer. chronyc supplies the offset. It fails only when neither tool exists and errors when
// neither could be read.
CheckResult timeSync(const CheckContext &ctx) {
    Evidence ev{ctx};
    ToolResult td = ev.tool(cmd::timedatectl);
    ToolResult ch = ev.tool(cmd::chronyTracking);
    auto cs = ev.file("/sys/devices/system/clocksource/clocksource0/current_clocksource");
    if (!td.found && !ch.found) return ev.done(Status::failed, "no time sync daemon: neither timedatectl nor chronyc present");
    std::optional<bool> synced;
    // Only exact output "yes" after trimming counts as synchronised, and only from a clean, timely
    // run.
    if (td.found && td.exitCode == 0 && !td.timedOut) synced = trim(td.out) == "yes";
    std::optional<double> offsetMs;
    if (ch.found && ch.exitCode == 0 && !ch.timedOut) {
        auto rows = parseCsv(ch.out);
        // Treats the output as CSV: column 2 is the stratum and column 4 the offset in seconds.
        // For example, -0.000250 becomes 0.25 ms.
        if (rows.empty() || rows[0].size() < 5) return ev.done(Status::error, "unparsable chronyc tracking output");
        auto off = num(rows[0][4]);
        if (!off) return ev.done(Status::error, "unparsable chronyc offset");
        offsetMs = std::fabs(*off) * 1000.0;
        if (!synced) synced = rows[0][2] != "0" && rows[0][2] != "16";  // stratum 0/16: unsynchronised
    }
    if (!synced) return ev.done(Status::error, "time sync state could not be read");
    Json m = Json::object();
    if (offsetMs) m["offset_ms"] = *offsetMs;
    // Order matters: sync and offset faults are reported before the clocksource and profile are
    // needed. A desynchronised clock therefore fails even on a node without a profile.
    if (!*synced) return ev.done(Status::failed, "clock not synchronised", m);
    if (offsetMs && *offsetMs > 100.0) return ev.done(Status::failed, "clock offset " + fmt(*offsetMs) + " ms > 100 ms", m);
    if (!cs) return ev.done(Status::error, "current clocksource unreadable", m);
    std::string want = ctx.profile ? ctx.profile->clocksource : "";
    if (want.empty()) return ev.done(Status::error, "no clocksource in the node profile", m);
    if (trim(*cs) != want) return ev.done(Status::failed, "clocksource " + trim(*cs) + " (profile wants " + want + ")", m);
    // The pass detail shows the offset to three decimals only when chrony supplied one.
    return ev.done(Status::passed, "synchronised" + (offsetMs ? ", offset " + fmt(*offsetMs, 3) + " ms" : std::string()) +
                                       ", clocksource " + want, m);
}


// RDMA registers (pins) GPU and host buffers: the agent's own memlock limit and the one a
// workload container gets must each be unlimited or at least 32 GiB. The container is started
// from the workload image with the memlock setting the workload run passes, so a runtime that
// cannot grant it shows here before a workload fails on it.
CheckResult memlock(const CheckContext &ctx) {
    Evidence ev{ctx};
    // 32 << 30 bytes is 32 GiB, the floor for both the agent's limit and the container's limit.
    constexpr std::uint64_t kMin = 32ull << 30;
    // An absent value means no limit, so it prints as "unlimited".
    auto gibText = [](std::optional<std::uint64_t> v) { return v ? fmt(double(*v) / double(1ull << 30), 2) + " GiB" : std::string("unlimited"); };
    auto lim = ctx.host.memlockLimit();
    ev.raw += "# RLIMIT_MEMLOCK: " + (lim ? std::to_string(*lim) : std::string("unlimited")) + "\n";
    // In the metrics, -1 stands for an unlimited agent limit.
    Json m = {{"memlock_gib", lim ? double(*lim) / double(1ull << 30) : -1.0}};
    // The agent's own limit is checked first, and a low value ends the check before any container
    // is started.
    if (lim && *lim < kMin) return ev.done(Status::failed, "memlock " + gibText(lim) + " < 32 GiB", m);
    const std::string agentPart = "memlock " + gibText(lim);
    // Nodes not expecting GPUs pass on the agent limit alone, without touching Docker.
    if (!gpusExpected(ctx)) return ev.done(Status::passed, agentPart + " (no GPU workloads on this node)", m);
    const std::string image = imageFor("stress.gemm", ctx.profile->vendor);
    // Inspecting the image shows both whether docker exists and whether the workload image is
    // present locally.
    ToolResult in = ev.tool(cmd::dockerImageInspect(image));
    if (!in.found) {
        if (ctx.strict) return ev.done(Status::failed, agentPart + "; docker not installed (strict mode): container limit not checked", m);
        return ev.done(Status::skipped, agentPart + "; docker not installed: container limit not checked", m);
    }
    if (in.timedOut) return ev.done(Status::error, "docker image inspect timed out", m);
    if (in.exitCode != 0) return ev.done(Status::error, "image " + image + " not loaded on this node: container limit not read", m);
    // Starting the workload container gets a 60-second limit.
    ToolResult c = ev.tool(cmd::containerLimits(image), std::chrono::seconds(60));
    if (c.timedOut) return ev.done(Status::error, "workload container timed out reading its limits", m);
    if (c.exitCode != 0) {
        // Only the first line of the container's stderr is kept as the reason.
        std::string why = trim(c.err.substr(0, c.err.find('\n')));
        return ev.done(Status::failed, "workload container does not start with memlock=-1" + (why.empty() ? std::string() : ": " + why), m);
    }
    std::optional<std::uint64_t> inside;
    try {
        // Output that lockedMemoryLimit cannot parse throws, and this is reported as an error, not
        // a failure.
        inside = lockedMemoryLimit(c.out);
    } catch (const std::exception &) {
        return ev.done(Status::error, "unparsable limits inside the workload container", m);
    }
    // In the metrics, -1 again stands for unlimited, here inside the container.
    m["container_memlock_gib"] = inside ? double(*inside) / double(1ull << 30) : -1.0;
    if (inside && *inside < kMin) return ev.done(Status::failed, "memlock inside the workload container " + gibText(inside) + " < 32 GiB", m);
    return ev.done(Status::passed, agentPart + ", " + gibText(inside) + " inside the workload container", m);
}

// Reads /proc/cpuinfo and /proc/meminfo through ctx.host directly rather than through ev. Only the
// cmdline and meminfo are mandatory.
CheckResult p2pKernelCfg(const CheckContext &ctx) {
    Evidence ev{ctx};
    auto cmdline = ev.file("/proc/cmdline");
    auto cpuinfo = ctx.host.readFile("/proc/cpuinfo");
    auto numa = ev.file("/proc/sys/kernel/numa_balancing");
    auto mi = ctx.host.readFile("/proc/meminfo");
    if (!cmdline || !mi) return ev.done(Status::error, "/proc/cmdline or /proc/meminfo unreadable");
    // The " hypervisor" cpuinfo flag marks a VM, which skips both the IOMMU test and the lspci ACS
    // scan.
    bool vm = cpuinfo && cpuinfo->find(" hypervisor") != std::string::npos;
    // Padding the command line with spaces lets " iommu=pt " match a whole parameter even at
    // either end, and keeps "intel_iommu=pt" from matching.
    std::string cl = " " + trim(*cmdline) + " ";
    std::vector<std::string> faults, notes;
    auto iommus = ctx.host.listDir("/sys/class/iommu");
    if (vm) notes.push_back("VM: IOMMU/ACS not checked");
    else if (!iommus.empty() && cl.find(" iommu=pt ") == std::string::npos)
        faults.push_back("IOMMU active without iommu=pt");
    // The profile-driven parameter and numa_balancing tests run only when the profile asks for
    // them.
    if (ctx.profile && ctx.profile->needsPciReallocOff && cl.find(" pci=realloc=off ") == std::string::npos)
        faults.push_back("pci=realloc=off missing");
    if (ctx.profile && ctx.profile->needsNumaBalancingOff) {
        // An unreadable numa_balancing is an error only when the profile requires it to be 0.
        if (!numa) return ev.done(Status::error, "numa_balancing unreadable");
        if (trim(*numa) != "0") faults.push_back("numa_balancing " + trim(*numa) + " (want 0)");
    }
    auto hp = meminfoKb(*mi, "HugePages_Total");
    // Without a profile the ceiling is 0, so any huge pages fail; for example, 1024 gives
    // "HugePages_Total 1024 > 0". If HugePages_Total is absent, this test is skipped.
    long hpMax = ctx.profile ? ctx.profile->hugepagesMax : 0;
    if (hp && *hp > hpMax) faults.push_back("HugePages_Total " + std::to_string(*hp) + " > " + std::to_string(hpMax));
    int redirect = 0;
    if (!vm) {
        ToolResult r = ev.tool(cmd::lspciVerbose);
        if (!r.found) return ev.done(Status::error, "lspci not installed: ACS state unknown");
        if (r.timedOut || r.exitCode != 0) return ev.done(Status::error, "lspci -vvv failed");
        // Counts ACSCtl lines with request or completion redirect enabled. A line with both still
        // counts once.
        for (const auto &l : lines(r.out))
            if (l.find("ACSCtl:") != std::string::npos &&
                (l.find("ReqRedir+") != std::string::npos || l.find("CmpltRedir+") != std::string::npos))
                ++redirect;
        if (redirect > 0) faults.push_back(std::to_string(redirect) + " PCI bridges with ACS redirect on");
    }
    std::string note;
    for (const auto &n : notes) note += "; " + n;
    // On a VM the redirect count stays 0 because lspci is never run.
    Json m = {{"acs_redirect_bridges", redirect}};
    if (!faults.empty()) {
        std::string d;
        for (const auto &f : faults) d += (d.empty() ? "" : "; ") + f;
        return ev.done(Status::failed, d + note, m);
    }
    return ev.done(Status::passed, "IOMMU, ACS and kernel parameters fit peer-to-peer" + note, m);
}
}  // namespace velto::agent::checks
