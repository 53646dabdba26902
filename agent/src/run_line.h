#pragma once

#include <string>
#include <vector>

namespace velto::agent {

// What the agent knows when it starts a workload image on this node.
struct WorkloadRun {
    std::string testId;
    std::string nodeId;
    std::string vendor;  // "nvidia" or "amd"
    int gpuCount = 0;
    std::string image;
    std::string masterAddr;  // empty: a test on this node alone
    int worldSize = 1;
    int rank = 0;
    std::vector<std::string> rdmaDevices;  // /sys/class/infiniband entries (mlx5_0, ...)
    bool infinibandDevices = false;        // /dev/infiniband holds the verbs devices
    int timeLimitSeconds = 0;              // the agent's limit for the whole run
    bool launcherKeys = false;             // /etc/velto-agent/ssh: the multi-node launcher's keys
    double peakBf16Tflops = 0;             // dense BF16 peak of one GPU, 0 = unknown (no MFU)
    std::string workloadSize;              // the profile's workloadSize ("small"), "" = none
};

// The dense BF16 peak of a GPU SKU of the built-in profiles (vendor data sheets), 0 unknown.
double peakBf16Tflops(const std::string &profileName);

// The `docker run` argument list of a workload (no shell): host network and IPC, unlimited
// memlock, the vendor's GPU devices, the RDMA devices when the node has them (so that NCCL
// and RCCL use the fabric), the test's settings and, for a test across nodes, the rendezvous
// (MASTER_ADDR, WORLD_SIZE = number of nodes, RANK = this node's rank).
std::vector<std::string> workloadRunArgv(const WorkloadRun &run);

}  // namespace velto::agent
