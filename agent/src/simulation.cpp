#include "simulation.h"

#include <ctime>
#include <sstream>
#include <stdexcept>

#include "checks.h"

namespace velto::agent {

bool SimulationConfig::hasFault(const std::string &kind) const {
    for (const auto &f : faults)
        if (f.kind == kind) return true;
    return false;
}
bool SimulationConfig::hasFault(const std::string &kind, int gpu) const {
    for (const auto &f : faults)
        if (f.kind == kind && f.gpu == gpu) return true;
    return false;
}

SimulationConfig parseSimulation(const std::string &text) {
    Json j = Json::parse(text);  // throws on malformed JSON
    if (!j.is_object()) throw std::runtime_error("simulation file is not a JSON object");
    SimulationConfig c;
    c.profile = j.value("profile", std::string("h100"));
    if (!builtinProfile(c.profile)) throw std::runtime_error("unknown simulation profile \"" + c.profile + "\"");
    static const std::set<std::string> perGpu = {"xid79", "ecc-uncorrectable", "gpu-missing", "retired-pending", "thermal", "pcie-degraded", "pcie-replays", "nic-numa", "xgmi-error"};
    static const std::set<std::string> nodeWide = {"low-allreduce", "low-gemm", "swap", "ib-down", "no-docker", "no-image", "nvlink-inactive", "container-memlock"};
    if (j.contains("faults")) {
        for (const auto &f : j.at("faults")) {
            std::string s = f.get<std::string>();
            Fault fault;
            auto colon = s.find(':');
            fault.kind = s.substr(0, colon);
            if (colon != std::string::npos) {
                std::string target = s.substr(colon + 1);
                if (target.rfind("gpu", 0) != 0 || target.size() < 4) throw std::runtime_error("bad fault target in \"" + s + "\"");
                fault.gpu = std::stoi(target.substr(3));
            }
            if (perGpu.count(fault.kind) ? fault.gpu < 0 : !nodeWide.count(fault.kind))
                throw std::runtime_error("unknown fault \"" + s + "\"");
            c.faults.push_back(fault);
        }
    }
    return c;
}

namespace {

std::string bdf(const Profile &p, int i) {
    static const char *buses[] = {"18", "2a", "3a", "5d", "9a", "ab", "ba", "db"};
    (void)p;
    std::string b = i < 8 ? buses[i] : std::to_string(10 + i);
    return "0000:" + b + ":00.0";
}

std::string uuid(int node, int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "GPU-5f3c%04x-1d2e-4b7a-9c11-%012d", node, i);
    return buf;
}

}  // namespace

std::map<int, std::string> simulatedNicPairing(const Profile &p) {
    std::map<int, std::string> m;
    if (p.rdmaPorts > 0 && p.rdmaPorts == p.gpuCount)
        for (int i = 0; i < p.gpuCount; ++i) m[i] = "mlx5_" + std::to_string(i);
    return m;
}

std::unique_ptr<MemoryHost> buildSimulatedHost(const Profile &p, const SimulationConfig &sim) {
    auto h = std::make_unique<MemoryHost>();
    const bool nv = p.vendor == "nvidia", amd = p.vendor == "amd";
    const int n = p.gpuCount;
    auto missing = [&](int i) { return sim.hasFault("gpu-missing", i) || sim.hasFault("xid79", i); };

    h->setFile("/etc/os-release", "PRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\n");
    h->setFile("/proc/sys/kernel/osrelease", "5.15.0-105-generic\n");
    h->setFile("/proc/sys/kernel/tainted", nv ? "4097\n" : "0\n");
    h->setFile("/proc/cmdline", std::string("BOOT_IMAGE=/vmlinuz-5.15.0-105-generic root=/dev/nvme0n1p2 ro iommu=pt") +
                                    (p.needsPciReallocOff ? " pci=realloc=off" : "") + "\n");
    h->setFile("/proc/uptime", "86400.12 1382000.55\n");
    h->setFile("/proc/cpuinfo", "processor\t: 0\nflags\t\t: fpu vme de pse tsc msr pae\n");
    h->setFile("/proc/sys/kernel/numa_balancing", p.needsNumaBalancingOff ? "0\n" : "1\n");
    long long memKb = static_cast<long long>(p.memTotalGiB * 1024 * 1024 * 0.985);
    long long swapKb = sim.hasFault("swap") ? 8388604 : 0;
    h->setFile("/proc/meminfo", "MemTotal:       " + std::to_string(memKb) + " kB\nMemFree:        " + std::to_string(memKb / 2) +
                                    " kB\nSwapTotal:      " + std::to_string(swapKb) + " kB\nSwapFree:       " +
                                    std::to_string(swapKb) + " kB\nHugePages_Total:       0\n");
    h->setFile("/proc/mounts", "/dev/nvme0n1p2 / ext4 rw,relatime 0 0\ntmpfs /dev/shm tmpfs rw,nosuid,nodev 0 0\n"
                               "/dev/nvme1n1 /var/lib/docker xfs rw,relatime 0 0\n");
    h->disks["/"] = {1800ull << 30, 1500ull << 30};
    h->disks["/tmp"] = {1800ull << 30, 1500ull << 30};
    h->disks["/dev/shm"] = {static_cast<std::uint64_t>(p.memTotalGiB / 2) << 30, static_cast<std::uint64_t>(p.memTotalGiB / 2) << 30};
    h->disks["/var/lib/docker"] = {7000ull << 30, 6000ull << 30};
    h->setFile("/var/lib/docker/.keep", "");
    h->memlock = std::nullopt;
    for (int c = 0; c < 4; ++c) h->setFile("/sys/devices/system/cpu/cpu" + std::to_string(c) + "/cpufreq/scaling_governor", "performance\n");
    h->setFile("/sys/devices/system/edac/mc/mc0/ue_count", "0\n");
    h->setFile("/sys/devices/system/edac/mc/mc1/ue_count", "0\n");
    h->setFile("/sys/devices/system/clocksource/clocksource0/current_clocksource", p.clocksource + "\n");
    h->setFile("/sys/class/iommu/dmar0/uevent", "");

    Json lscpu = {{"lscpu", Json::array({{{"field", "Architecture:"}, {"data", "x86_64"}},
                                         {{"field", "CPU(s):"}, {"data", std::to_string(p.cpuSockets * p.cpuCoresPerSocket * p.cpuThreadsPerCore)}},
                                         {{"field", "Thread(s) per core:"}, {"data", std::to_string(p.cpuThreadsPerCore)}},
                                         {{"field", "Core(s) per socket:"}, {"data", std::to_string(p.cpuCoresPerSocket)}},
                                         {{"field", "Socket(s):"}, {"data", std::to_string(p.cpuSockets)}},
                                         {{"field", "Model name:"}, {"data", amd ? "AMD EPYC 9654 96-Core Processor" : "Intel(R) Xeon(R) Platinum 8480+"}}})}};
    h->setTool(joinArgs(cmd::lscpu), lscpu.dump(2));
    h->setTool(joinArgs(cmd::rasErrors), "No Memory errors.\n\nNo PCIe AER errors.\n\nNo Extlog errors.\n\nNo MCE errors.\n");
    h->setTool(joinArgs(cmd::timedatectl), "yes\n");
    h->setTool(joinArgs(cmd::chronyTracking),
               "A9FEA9FE,169.254.169.254,3,1718000000.123456,0.000012345,0.000001000,0.000020000,-3.1,0.002,0.03,0.0001,0.001,64.5,Normal\n");

    // PCI bus, driver files and device nodes.
    std::string lspci;
    for (int i = 0; i < n; ++i) {
        std::string b = bdf(p, i);
        if (nv) lspci += b + " 3D controller [0302]: NVIDIA Corporation Device [" + p.pciDevice + "] (rev a1)\n";
        if (amd) lspci += b + " Processing accelerators [1200]: Advanced Micro Devices, Inc. [AMD/ATI] Device [" + p.pciDevice + "]\n";
        std::string base = "/sys/bus/pci/devices/" + b + "/";
        bool degraded = sim.hasFault("pcie-degraded", i);
        h->setFile(base + "current_link_width", degraded ? "8\n" : "16\n");
        h->setFile(base + "max_link_width", "16\n");
        h->setFile(base + "max_link_speed", p.pcieMaxSpeedGTs >= 32 ? "32.0 GT/s PCIe\n" : "16.0 GT/s PCIe\n");
        h->setFile(base + "numa_node", std::to_string(p.gpuNuma.count(i) ? p.gpuNuma.at(i) : 0) + "\n");
    }
    h->setTool(joinArgs(cmd::lspciNvidia), nv ? lspci : "");
    h->setTool(joinArgs(cmd::lspciAmd), amd ? lspci : "");
    h->setTool(joinArgs(cmd::lspciVerbose),
               "0000:15:01.0 PCI bridge: PLX Technology, Inc. PEX 89144 (rev b0)\n\tCapabilities: [148 v1] Access Control Services\n"
               "\t\tACSCap:\tSrcValid+ TransBlk+ ReqRedir+ CmpltRedir+ UpstreamFwd+ EgressCtrl+ DirectTrans+\n"
               "\t\tACSCtl:\tSrcValid- TransBlk- ReqRedir- CmpltRedir- UpstreamFwd- EgressCtrl- DirectTrans-\n");

    // Kernel log of this boot.
    // Kernel log of this boot, times relative to now so that windowed rules see them as recent.
    auto stamp = [](long agoSeconds) {
        std::time_t t = std::time(nullptr) - agoSeconds;
        char buf[40];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+0000", std::gmtime(&t));
        return std::string(buf);
    };
    std::string klog = stamp(86400) + " node kernel: Linux version 5.15.0-105-generic\n";
    if (nv) klog += stamp(86390) + " node kernel: nvidia-nvlink: Nvlink Core is being initialized\n";
    for (int i = 0; i < n; ++i)
        if (sim.hasFault("xid79", i))
            klog += stamp(7200) + " node kernel: NVRM: Xid (PCI:" + bdf(p, i).substr(5) + "): 79, pid=2231, GPU has fallen off the bus.\n";
    if (sim.hasFault("ib-down")) klog += stamp(1800) + " node kernel: mlx5_core 0000:1a:00.0 ibp26s0: lost carrier\n";
    h->setTool(joinArgs(cmd::journalKernel), klog);

    if (nv) {
        h->setFile("/proc/driver/nvidia/version",
                   "NVRM version: NVIDIA UNIX Open Kernel Module for x86_64  570.124.06  Release Build  (dvs-builder@U16-I3-B03-4-3)\n");
        h->setFile("/dev/nvidiactl", "");
        h->setFile("/proc/modules", "nvidia_peermem 16384 0 - Live 0x0000000000000000\nnvidia 56123392 200 - Live 0x0000000000000000\n"
                                    "mlx5_ib 466944 0 - Live 0x0000000000000000\n");
        std::string list, versions, persist, mem, ecc, remap, thr, pwr, clk, inv, nvl, nvle, smiL;
        std::string q = "\n==============NVSMI LOG==============\n\nTimestamp                                 : Mon Jun 10 09:30:00 2024\n"
                        "Driver Version                            : 570.124.06\nCUDA Version                              : 12.8\n\n"
                        "Attached GPUs                             : " + std::to_string(n) + "\n";
        std::string name = p.name == "a100" ? "NVIDIA A100-SXM4-80GB" : p.name == "h200" ? "NVIDIA H200" : p.name == "b200" ? "NVIDIA B200" : "NVIDIA H100 80GB HBM3";
        int shown = 0;
        for (int i = 0; i < n; ++i) {
            h->setFile("/dev/nvidia" + std::to_string(i), "");
            if (missing(i)) continue;
            std::string idx = std::to_string(shown++);
            std::string b = "0000" + bdf(p, i);
            bool ue = sim.hasFault("ecc-uncorrectable", i);
            list += idx + ", " + b + ", " + uuid(0, i) + "\n";
            versions += idx + ", 570.124.06, 96.00.89.00.01, G520.0200.00.05\n";
            persist += idx + ", Enabled\n";
            mem += idx + ", 1, " + std::to_string(int(p.gpuMemGiB * 1024)) + "\n";
            ecc += idx + ", Enabled, Enabled, " + (ue ? "2" : "0") + ", 0, " + (ue ? "1" : "0") + ", 3\n";
            remap += b + ", 0, " + (ue ? "1" : "0") + ", " + (ue || sim.hasFault("retired-pending", i) ? "1" : "0") + ", 0\n";
            thr += idx + ", " + (sim.hasFault("thermal", i) ? "0x0000000000000040, 91" : "0x0000000000000001, 34") + "\n";
            pwr += idx + ", " + std::to_string(int(p.powerLimitW)) + ".00, " + std::to_string(int(p.powerLimitW)) + ".00, " +
                   std::to_string(int(p.powerLimitW)) + ".00\n";
            clk += idx + ", 1980, 1980, 2619, 2619\n";
            inv += idx + ", " + name + ", " + uuid(0, i) + ", " + b + ", 570.124.06, 96.00.89.00.01, " + std::to_string(int(p.gpuMemGiB * 1024)) + "\n";
            smiL += "GPU " + idx + ": " + name + " (UUID: " + uuid(0, i) + ")\n";
            // 40000 replays in the simulated day since boot: about 28 a minute.
            q += "GPU " + b + "\n    Product Name                          : " + name + "\n    PCI\n        Bus Id                            : " + b +
                 "\n        GPU Link Info\n            PCIe Generation\n                Max                       : 5\n"
                 "                Current                   : 5\n            Link Width\n                Max                       : 16x\n"
                 "                Current                   : 16x\n        Replays Since Reset               : " +
                 (sim.hasFault("pcie-replays", i) ? "40000" : "0") + "\n        Replay Number Rollovers           : 0\n"
                 "        Tx Throughput                     : 0 KB/s\n        Rx Throughput                     : 0 KB/s\n";
            nvl += "GPU " + idx + ": " + name + " (UUID: " + uuid(0, i) + ")\n";
            nvle += "GPU " + idx + ": " + name + " (UUID: " + uuid(0, i) + ")\n";
            for (int l = 0; l < p.linksPerGpu; ++l) {
                bool dead = sim.hasFault("nvlink-inactive") && i == 0 && l == 0;
                nvl += "\t Link " + std::to_string(l) + ": " + (dead ? "<inactive>" : "26.562 GB/s") + "\n";
                nvle += "\t Link " + std::to_string(l) + ": Replay Errors: 0\n\t Link " + std::to_string(l) + ": Recovery Errors: 0\n\t Link " +
                        std::to_string(l) + ": CRC Errors: 0\n";
            }
        }
        h->setTool(joinArgs(cmd::nvList), list);
        h->setTool(joinArgs(cmd::nvVersions), versions);
        h->setTool(joinArgs(cmd::nvPersistence), persist);
        h->setTool(joinArgs(cmd::nvApps), "");
        h->setTool(joinArgs(cmd::nvMemory), mem);
        h->setTool(joinArgs(cmd::nvEcc), ecc);
        h->setTool(joinArgs(cmd::nvRemap), remap);
        h->setTool(joinArgs(cmd::nvThrottle), thr);
        h->setTool(joinArgs(cmd::nvPower), pwr);
        h->setTool(joinArgs(cmd::nvClocks), clk);
        h->setTool(joinArgs(cmd::nvInventory), inv);
        h->setTool(joinArgs(cmd::nvLinkStatus), nvl);
        h->setTool(joinArgs(cmd::nvLinkErrors), nvle);
        h->setTool(joinArgs(cmd::nvSmiL), smiL);
        h->setTool(joinArgs(cmd::nvQueryAll), q);
        h->setTool(joinArgs(cmd::fabricManager), "active\n");
        h->setTool(joinArgs(cmd::fabricManagerVersion), "Fabric Manager version is : 570.124.06\n");
        h->setTool(joinArgs(cmd::dockerRuntimes), sim.hasFault("no-docker") ? "" : R"({"io.containerd.runc.v2":{"path":"runc"},"nvidia":{"path":"nvidia-container-runtime"},"runc":{"path":"runc"}})");
    }
    if (amd) {
        h->setFile("/sys/module/amdgpu/initstate", "live\n");
        h->setFile("/dev/kfd", "");
        h->setFile("/proc/modules", "amdgpu 17539072 0 - Live 0x0000000000000000\nmlx5_ib 466944 0 - Live 0x0000000000000000\n");
        Json list = Json::array(), stat = Json::array(), metric = Json::array(), proc = Json::array(), bad = Json::array();
        std::string xgmi = "\n============================ ROCm System Management Interface ============================\n"
                           "=================================== XGMI Error status ====================================\n";
        int shown = 0;
        for (int i = 0; i < n; ++i) {
            h->setFile("/dev/dri/renderD" + std::to_string(128 + i), "");
            if (missing(i)) continue;
            int idx = shown++;
            bool ue = sim.hasFault("ecc-uncorrectable", i);
            list.push_back({{"gpu", idx}, {"bdf", bdf(p, i)}, {"uuid", uuid(1, i)}});
            stat.push_back({{"gpu", idx},
                            {"asic", {{"market_name", "AMD Instinct " + p.gpuModel}}},
                            {"vbios", {{"version", "113-M3000100-102"}}},
                            {"driver", {{"name", "amdgpu"}, {"version", "6.8.5"}}},
                            {"vram", {{"size", {{"value", int(p.gpuMemGiB * 1024)}, {"unit", "MB"}}}}},
                            {"limit", {{"power_cap", {{"value", p.powerLimitW}, {"unit", "W"}}},
                                       {"default_power_cap", {{"value", p.powerLimitW}, {"unit", "W"}}}}}});
            metric.push_back({{"gpu", idx},
                              {"ecc", {{"total_correctable_count", 0}, {"total_uncorrectable_count", ue ? 2 : 0}}},
                              {"temperature", {{"hotspot", {{"value", sim.hasFault("thermal", i) ? 92 : 41}, {"unit", "C"}}}}},
                              {"mem_usage", {{"used_vram", {{"value", 283}, {"unit", "MB"}}}, {"total_vram", {{"value", int(p.gpuMemGiB * 1024)}, {"unit", "MB"}}}}},
                              {"perf_level", "AUTO"},
                              {"throttle_status", "UNTHROTTLED"},
                              {"pcie", {{"width", 16}, {"speed", {{"value", 32}, {"unit", "GT/s"}}},
                                        {"replay_count", sim.hasFault("pcie-replays", i) ? 40000 : 0}, {"l0_to_recovery_count", 0},
                                        {"replay_roll_over_count", 0}, {"nak_sent_count", 0}, {"nak_received_count", 0}}},
                              {"xgmi_err", "NONE"}});
            proc.push_back({{"gpu", idx}, {"process_list", Json::array()}});
            xgmi += "GPU[" + std::to_string(idx) + "]\t\t: XGMI Error count: " +
                    (sim.hasFault("xgmi-error", i) ? "2 (Multiple errors detected since last read)" : "0 (No errors detected since last read)") + "\n";
            bad.push_back({{"gpu", idx}, {"retired", Json::array()},
                           {"pending", sim.hasFault("retired-pending", i) || ue ? Json::array({{{"page_address", "0x1f2000"}}}) : Json::array()},
                           {"un_res", Json::array()}});
        }
        h->setTool(joinArgs(cmd::amdList), list.dump(2));
        h->setTool(joinArgs(cmd::amdStatic), stat.dump(2));
        h->setTool(joinArgs(cmd::amdMetric), metric.dump(2));
        h->setTool(joinArgs(cmd::amdProcess), proc.dump(2));
        h->setTool(joinArgs(cmd::amdBadPages), bad.dump(2));
        h->setTool(joinArgs(cmd::rocmXgmiErr), xgmi + "==========================================================================================\n"
                                                      "================================== End of ROCm SMI Log ===================================\n");
        h->setTool(joinArgs(cmd::amdVersion), "AMDSMI Tool: 24.6.2+2b02a07 | AMDSMI Library version: 24.6.2.0 | ROCm version: 6.2.0\n");
        h->setTool(joinArgs(cmd::dockerRuntimes), sim.hasFault("no-docker") ? "" : R"({"io.containerd.runc.v2":{"path":"runc"},"runc":{"path":"runc"}})");
    }
    if (!nv && !amd) {
        h->setFile("/proc/modules", "");
        h->setTool(joinArgs(cmd::dockerRuntimes), R"({"runc":{"path":"runc"}})");
    }
    if (sim.hasFault("no-docker")) h->removeTool(joinArgs(cmd::dockerRuntimes));

    // Container images and the GPU smoke test.
    if (!p.vendor.empty()) {
        std::string image = imageFor("stress.gemm", p.vendor);
        if (!sim.hasFault("no-image")) h->setTool(joinArgs(cmd::dockerImageInspect(image)), "sha256:4f1d0c2a\n");
        else h->tools[joinArgs(cmd::dockerImageInspect(image))] = ToolResult{true, false, 1, "", "Error: No such image: " + image + "\n"};
        std::string out;
        int shown = 0;
        for (int i = 0; i < n; ++i)
            if (!missing(i)) out += amd ? "GPU: " + std::to_string(shown++) + "\n    BDF: " + bdf(p, i) + "\n"
                                        : "GPU " + std::to_string(shown++) + ": NVIDIA (UUID: " + uuid(0, i) + ")\n";
        h->setTool(joinArgs(cmd::dockerSmoke(p.vendor, image)), out);
        // A runtime whose containers keep the 64 KiB default whatever the run asks for.
        std::string locked = sim.hasFault("container-memlock") ? "65536                65536                bytes"
                                                                : "unlimited            unlimited            bytes";
        h->setTool(joinArgs(cmd::containerLimits(image)),
                   "Limit                     Soft Limit           Hard Limit           Units     \n"
                   "Max cpu time              unlimited            unlimited            seconds   \n"
                   "Max file size             unlimited            unlimited            bytes     \n"
                   "Max locked memory         " + locked + "     \n"
                   "Max open files            1048576              1048576              files     \n");
        if (sim.hasFault("no-image")) h->removeTool(joinArgs(cmd::containerLimits(image)));
        if (sim.hasFault("no-docker"))
            for (const auto &argv : {cmd::dockerImageInspect(image), cmd::dockerSmoke(p.vendor, image), cmd::containerLimits(image)})
                h->removeTool(joinArgs(argv));
    }

    // RDMA fabric.
    if (p.rdmaPorts > 0) {
        h->setFile("/sys/class/infiniband_mad/abi_version", "5\n");
        bool roce = p.rdmaLinkLayer == "Ethernet";
        for (int d = 0; d < p.rdmaPorts; ++d) {
            std::string dev = "mlx5_" + std::to_string(d);
            std::string base = "/sys/class/infiniband/" + dev + "/";
            char slot[32];
            std::snprintf(slot, sizeof slot, "0000:%02x:00.0", 0x1a + d * 0x10);
            h->setFile(base + "device/uevent", std::string("DRIVER=mlx5_core\nPCI_SLOT_NAME=") + slot + "\n");
            // Each NIC sits on its GPU's NUMA node; "nic-numa:gpuN" moves GPU N's NIC to the other one.
            int node = p.gpuNuma.count(d) ? p.gpuNuma.at(d) : 0;
            if (sim.hasFault("nic-numa", d)) node = node == 0 ? 1 : 0;
            h->setFile(base + "device/numa_node", std::to_string(node) + "\n");
            std::string pb = "/sys/bus/pci/devices/" + std::string(slot) + "/";
            h->setFile(pb + "current_link_width", "16\n");
            h->setFile(pb + "max_link_width", "16\n");
            h->setFile(pb + "max_link_speed", "32.0 GT/s PCIe\n");
            bool down = sim.hasFault("ib-down") && d == 0;
            std::string port = base + "ports/1/";
            h->setFile(port + "state", down ? "1: DOWN\n" : "4: ACTIVE\n");
            h->setFile(port + "phys_state", down ? "3: Disabled\n" : "5: LinkUp\n");
            h->setFile(port + "rate", std::to_string(p.rdmaRateGbps) + (p.rdmaRateGbps >= 400 ? " Gb/sec (4X NDR)\n" : " Gb/sec (4X HDR)\n"));
            h->setFile(port + "link_layer", p.rdmaLinkLayer + "\n");
            for (const char *c : {"symbol_error", "link_downed", "port_rcv_errors"}) h->setFile(port + "counters/" + c, "0\n");
            h->setTool(joinArgs(cmd::ibvDevinfo(dev)), "hca_id:\t" + dev + "\n\ttransport:\t\t\tInfiniBand (0)\n\t\tport:\t1\n\t\t\tstate:\t\t\tPORT_ACTIVE (4)\n"
                                                       "\t\t\tmax_mtu:\t\t4096 (5)\n\t\t\tactive_mtu:\t\t4096 (5)\n");
            if (roce) {
                std::string ifc = "ens" + std::to_string(d + 1) + "np0";
                h->setFile(base + "device/net/" + ifc + "/ifindex", std::to_string(d + 3) + "\n");
                h->setFile("/sys/class/net/" + ifc + "/mtu", "9000\n");
                h->setFile(port + "gid_attrs/types/0", "IB/RoCE v1\n");
                h->setFile(port + "gid_attrs/types/1", "RoCE v2\n");
            }
        }
    }
    return h;
}

}  // namespace velto::agent
