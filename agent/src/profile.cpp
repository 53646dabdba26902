#include "profile.h"

#include <algorithm>
#include <stdexcept>

namespace velto::agent {

#define VELTO_PROFILE_FIELDS(X)                                                                  \
    X(name) X(vendor) X(gpuModel) X(pciDevice) X(gpuCount) X(osAllow) X(cpuSockets)              \
    X(cpuCoresPerSocket) X(cpuThreadsPerCore) X(memTotalGiB) X(clocksource) X(hugepagesMax)       \
    X(needsNumaBalancingOff) X(needsPciReallocOff) X(driverMin) X(vbiosVersion) X(inforomImage)  \
    X(gpuMemGiB) X(ecc)                                                                          \
    X(powerLimitW) X(pcieWidth) X(pcieMaxSpeedGTs) X(scaleup) X(linksPerGpu) X(fabricManager)    \
    X(rdmaPorts) X(rdmaRateGbps) X(rdmaLinkLayer) X(rdmaDevices) X(memoryTestMbMin) X(gemmTflopsMin) X(powerDrawMinW) X(hbmGBsMin) \
    X(p2pGBsMin) X(h2dGBsMin) X(ncclIntraBusbwGBsMin) X(allreduceBusbwGBsMin)                    \
    X(alltoallBusbwGBsMin) X(gdrGbitsMin) X(inferenceTokensPerSecMin) X(trainingTokensPerSecMin) \
    X(workloadSize)

Json Profile::toJson() const {
    Json j;
#define X(f) j[#f] = f;
    VELTO_PROFILE_FIELDS(X)
#undef X
    Json numa = Json::object();
    for (auto [g, n] : gpuNuma) numa[std::to_string(g)] = n;
    j["gpuNuma"] = numa;
    Json nic = Json::object();
    for (const auto &[g, d] : gpuNic) nic[std::to_string(g)] = d;
    j["gpuNic"] = nic;
    return j;
}

void Profile::apply(const Json &j) {
    if (!j.is_object()) throw std::runtime_error("profile file is not a JSON object");
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string &key = it.key();
        bool known = false;
#define X(f)                                                \
    if (key == #f) {                                        \
        f = it.value().get<decltype(f)>();                  \
        known = true;                                       \
    }
        VELTO_PROFILE_FIELDS(X)
#undef X
        if (key == "gpuNuma") {
            gpuNuma.clear();
            for (auto n = it.value().begin(); n != it.value().end(); ++n)
                gpuNuma[std::stoi(n.key())] = n.value().get<int>();
            known = true;
        }
        if (key == "gpuNic") {
            gpuNic.clear();
            for (auto n = it.value().begin(); n != it.value().end(); ++n)
                gpuNic[std::stoi(n.key())] = n.value().get<std::string>();
            known = true;
        }
        if (!known) throw std::runtime_error("unknown profile key \"" + key + "\"");
    }
}

namespace {

std::map<int, int> splitNuma(int gpus) {
    std::map<int, int> m;
    for (int i = 0; i < gpus; ++i) m[i] = i < gpus / 2 ? 0 : 1;
    return m;
}

Profile nvidiaBase() {
    Profile p;
    p.vendor = "nvidia";
    p.gpuCount = 8;
    p.osAllow = {"ubuntu 22.04", "ubuntu 24.04", "rhel 9", "rocky 9", "debian 12"};
    p.scaleup = "nvlink";
    p.fabricManager = true;
    p.rdmaPorts = 8;
    p.rdmaRateGbps = 400;
    p.gpuNuma = splitNuma(8);
    p.driverMin = "535.104.05";
    return p;
}

Profile amdBase() {
    Profile p;
    p.vendor = "amd";
    p.gpuCount = 8;
    p.osAllow = {"ubuntu 22.04", "ubuntu 24.04", "rhel 9", "rocky 9"};
    p.scaleup = "xgmi";
    p.linksPerGpu = 7;
    p.rdmaPorts = 8;
    p.rdmaRateGbps = 400;
    p.rdmaLinkLayer = "Ethernet";
    p.gpuNuma = splitNuma(8);
    p.needsNumaBalancingOff = true;
    p.driverMin = "6.7.0";
    p.pcieMaxSpeedGTs = 32;
    return p;
}

std::vector<Profile> buildProfiles() {
    std::vector<Profile> out;
    {
        Profile p = nvidiaBase();
        p.name = "a100"; p.gpuModel = "A100"; p.pciDevice = "10de:20b2";
        p.cpuCoresPerSocket = 64; p.memTotalGiB = 2048; p.gpuMemGiB = 80; p.powerLimitW = 400;
        p.pcieMaxSpeedGTs = 16; p.linksPerGpu = 12; p.rdmaRateGbps = 200; p.driverMin = "470.57.02";
        p.gemmTflopsMin = 244; p.powerDrawMinW = 300; p.hbmGBsMin = 1500; p.p2pGBsMin = 230;
        p.h2dGBsMin = 24; p.ncclIntraBusbwGBsMin = 228; p.allreduceBusbwGBsMin = 18 * 8;
        p.alltoallBusbwGBsMin = 20; p.gdrGbitsMin = 185;
        p.inferenceTokensPerSecMin = 1200; p.trainingTokensPerSecMin = 2500;
        out.push_back(p);
    }
    {
        Profile p = nvidiaBase();
        p.name = "h100"; p.gpuModel = "H100"; p.pciDevice = "10de:2330";
        p.cpuCoresPerSocket = 56; p.memTotalGiB = 2048; p.gpuMemGiB = 80; p.powerLimitW = 700;
        p.linksPerGpu = 18;
        p.gemmTflopsMin = 715; p.powerDrawMinW = 524; p.hbmGBsMin = 2800; p.p2pGBsMin = 335;
        p.h2dGBsMin = 48; p.ncclIntraBusbwGBsMin = 460; p.allreduceBusbwGBsMin = 167;
        p.alltoallBusbwGBsMin = 40; p.gdrGbitsMin = 380;
        p.inferenceTokensPerSecMin = 2600; p.trainingTokensPerSecMin = 6000;
        out.push_back(p);
    }
    {
        Profile p = nvidiaBase();
        p.name = "h200"; p.gpuModel = "H200"; p.pciDevice = "10de:2335";
        p.cpuCoresPerSocket = 56; p.memTotalGiB = 2048; p.gpuMemGiB = 141; p.powerLimitW = 700;
        p.linksPerGpu = 18;
        p.gemmTflopsMin = 715; p.powerDrawMinW = 524; p.hbmGBsMin = 4000; p.p2pGBsMin = 335;
        p.h2dGBsMin = 48; p.ncclIntraBusbwGBsMin = 431; p.allreduceBusbwGBsMin = 332;
        p.alltoallBusbwGBsMin = 40; p.gdrGbitsMin = 360;
        p.inferenceTokensPerSecMin = 3000; p.trainingTokensPerSecMin = 6500;
        out.push_back(p);
    }
    {
        Profile p = nvidiaBase();
        p.name = "b200"; p.gpuModel = "B200"; p.pciDevice = "10de:2901";
        p.cpuCoresPerSocket = 56; p.memTotalGiB = 4096; p.gpuMemGiB = 180; p.powerLimitW = 1000;
        p.linksPerGpu = 18; p.driverMin = "570.86.15";
        p.gemmTflopsMin = 1570; p.powerDrawMinW = 749; p.hbmGBsMin = 6000; p.p2pGBsMin = 600;
        p.h2dGBsMin = 48; p.ncclIntraBusbwGBsMin = 768; p.allreduceBusbwGBsMin = 357;
        p.alltoallBusbwGBsMin = 40; p.gdrGbitsMin = 380;
        p.inferenceTokensPerSecMin = 5500; p.trainingTokensPerSecMin = 12000;
        out.push_back(p);
    }
    {
        Profile p = amdBase();
        p.name = "mi300x"; p.gpuModel = "MI300X"; p.pciDevice = "1002:74a1";
        p.cpuCoresPerSocket = 48; p.memTotalGiB = 2048; p.gpuMemGiB = 192; p.powerLimitW = 750;
        p.needsPciReallocOff = true;
        p.gemmTflopsMin = 581; p.powerDrawMinW = 750 * 0.75; p.hbmGBsMin = 2000; p.p2pGBsMin = 44;
        p.h2dGBsMin = 48; p.ncclIntraBusbwGBsMin = 304; p.allreduceBusbwGBsMin = 330;
        p.alltoallBusbwGBsMin = 45; p.gdrGbitsMin = 390;
        p.inferenceTokensPerSecMin = 2400; p.trainingTokensPerSecMin = 5000;
        out.push_back(p);
    }
    {
        Profile p = amdBase();
        p.name = "mi325x"; p.gpuModel = "MI325X"; p.pciDevice = "1002:74a5";
        p.cpuCoresPerSocket = 48; p.memTotalGiB = 2048; p.gpuMemGiB = 256; p.powerLimitW = 1000;
        p.gemmTflopsMin = 706; p.powerDrawMinW = 750; p.hbmGBsMin = 2400; p.p2pGBsMin = 44;
        p.h2dGBsMin = 48; p.ncclIntraBusbwGBsMin = 330; p.allreduceBusbwGBsMin = 330;
        p.alltoallBusbwGBsMin = 45; p.gdrGbitsMin = 390;
        p.inferenceTokensPerSecMin = 2800; p.trainingTokensPerSecMin = 5600;
        out.push_back(p);
    }
    {
        Profile p;
        p.name = "none"; p.gpuCount = 0; p.scaleup = ""; p.ecc = false;
        p.osAllow = {"ubuntu 22.04", "ubuntu 24.04", "rhel 9", "rocky 9", "debian 12"};
        p.cpuCoresPerSocket = 32; p.memTotalGiB = 512;
        out.push_back(p);
    }
    return out;
}

const std::vector<Profile> &profiles() {
    static const std::vector<Profile> all = buildProfiles();
    return all;
}

}  // namespace

std::optional<Profile> builtinProfile(const std::string &name) {
    for (const auto &p : profiles())
        if (p.name == name) return p;
    return std::nullopt;
}

std::vector<std::string> builtinProfileNames() {
    std::vector<std::string> names;
    for (const auto &p : profiles()) names.push_back(p.name);
    return names;
}

std::optional<Profile> profileForModel(const std::string &modelName) {
    std::string upper = modelName;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Longest model name first so "MI325X" is not taken for a shorter match.
    const Profile *best = nullptr;
    for (const auto &p : profiles())
        if (!p.gpuModel.empty() && upper.find(p.gpuModel) != std::string::npos &&
            (!best || p.gpuModel.size() > best->gpuModel.size()))
            best = &p;
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace velto::agent
