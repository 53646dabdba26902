#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::agent {

using Json = nlohmann::ordered_json;

// What a healthy node of one GPU SKU looks like: the expected values the host checks compare
// against and the floors the workloads are gated on. Built-in profiles describe 8-GPU nodes; an
// operator's profile file on the node overrides any field (same keys as toJson()).
struct Profile {
    std::string name;            // "h100", "mi300x", "none"
    std::string vendor;          // "nvidia", "amd", "" (no GPUs)
    std::string gpuModel;        // substring of the model name the driver reports
    std::string pciDevice;       // PCI vendor:device of the GPU ("10de:2330")
    int gpuCount = 0;
    // Host
    std::vector<std::string> osAllow;  // "ubuntu 22.04", matched as prefix of "ID VERSION_ID"
    int cpuSockets = 2, cpuCoresPerSocket = 0, cpuThreadsPerCore = 2;
    double memTotalGiB = 0;
    std::string clocksource = "tsc";
    long hugepagesMax = 0;
    bool needsNumaBalancingOff = false, needsPciReallocOff = false;
    // GPU
    std::string driverMin;       // lowest acceptable driver version ("535.104.05")
    std::string vbiosVersion;    // the VBIOS every GPU must carry; empty = any, as long as one
    std::string inforomImage;    // the InfoROM image every GPU must carry (NVIDIA); empty = any
    double gpuMemGiB = 0;
    bool ecc = true;
    double powerLimitW = 0;      // TDP the enforced limit must equal
    int pcieWidth = 16;
    double pcieMaxSpeedGTs = 32;  // 32 = Gen5, 16 = Gen4
    std::string scaleup;         // "nvlink", "xgmi", "" (PCIe only)
    int linksPerGpu = 0;
    bool fabricManager = false;  // NVSwitch systems
    std::map<int, int> gpuNuma;  // GPU index -> NUMA node; empty = no map
    std::map<int, std::string> gpuNic;  // GPU index -> its RDMA device ("mlx5_0"); empty = no pairing map
    // RDMA
    int rdmaPorts = 0;           // 0 = no RDMA in this profile
    int rdmaRateGbps = 0;
    std::string rdmaLinkLayer = "InfiniBand";
    // The RDMA devices of the GPU fabric ("mlx5_0", ...). Empty: the devices of the GPU-NIC
    // pairing map when there is one, else every port of rdmaLinkLayer, except, on Ethernet
    // (RoCE) nodes, ports that are up at a lower rate than rdmaRateGbps: those are taken for
    // front-end NICs. Devices outside the fabric are front-end and not judged.
    std::vector<std::string> rdmaDevices;
    // Workload floors (units in the key names)
    double gemmTflopsMin = 0, powerDrawMinW = 0, hbmGBsMin = 0, p2pGBsMin = 0, h2dGBsMin = 0;
    double ncclIntraBusbwGBsMin = 0, allreduceBusbwGBsMin = 0, alltoallBusbwGBsMin = 0, gdrGbitsMin = 0;
    double inferenceTokensPerSecMin = 0, trainingTokensPerSecMin = 0;
    double memoryTestMbMin = 0;  // memory exercised per GPU by stress.memory; 0 = 90 % of gpuMemGiB
    // "small": the workload images run their CPU forms at small sizes (test machines, whose
    // floors are set for them); "" = the images' own sizes.
    std::string workloadSize;

    Json toJson() const;
    // Fields present in `j` replace this profile's; unknown keys are an error.
    void apply(const Json &j);
};

// The built-in profile of that name, or nullopt.
std::optional<Profile> builtinProfile(const std::string &name);
std::vector<std::string> builtinProfileNames();
// The built-in profile whose GPU model appears in `modelName` ("NVIDIA H100 80GB HBM3").
std::optional<Profile> profileForModel(const std::string &modelName);

}  // namespace velto::agent
