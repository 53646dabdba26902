#include "run_line.h"

#include <algorithm>
#include <cstdio>

namespace velto::agent {

double peakBf16Tflops(const std::string &profile) {
    if (profile == "a100") return 312;
    if (profile == "h100" || profile == "h200") return 989;
    if (profile == "b200") return 2250;
    if (profile == "mi300x" || profile == "mi325x") return 1307;
    return 0;
}

std::vector<std::string> workloadRunArgv(const WorkloadRun &r) {
    std::vector<std::string> argv = {"docker", "run", "--rm", "--network", "host", "--ipc", "host", "--ulimit", "memlock=-1",
                                     "--shm-size", "16g"};
    if (r.vendor == "amd") argv.insert(argv.end(), {"--device", "/dev/kfd", "--device", "/dev/dri", "--group-add", "video"});
    else argv.insert(argv.end(), {"--gpus", "all"});
    if (r.infinibandDevices) {
        // The verbs and RDMA-CM devices; registering GPU memory with the NIC needs IPC_LOCK
        // besides the memlock limit. No privileged mode.
        argv.insert(argv.end(), {"--device", "/dev/infiniband", "--cap-add", "IPC_LOCK"});
    }
    // The launcher's login keys for a test across nodes, read-only.
    if (r.launcherKeys && !r.masterAddr.empty()) argv.insert(argv.end(), {"-v", "/etc/velto-agent/ssh:/run/fennor/ssh:ro"});
    argv.insert(argv.end(), {"-e", "VELTO_TEST_ID=" + r.testId, "-e", "NODE_ID=" + r.nodeId, "-e",
                             "VELTO_GPU_COUNT=" + std::to_string(r.gpuCount), "-e", "VELTO_VENDOR=" + r.vendor});
    if (r.infinibandDevices && !r.rdmaDevices.empty()) {
        std::vector<std::string> names = r.rdmaDevices;
        std::sort(names.begin(), names.end());
        std::string list;
        for (const auto &n : names) list += (list.empty() ? "" : ",") + n;
        argv.insert(argv.end(), {"-e", "VELTO_RDMA_DEVICES=" + list});
    }
    // The image ends its tools a little before the agent gives up on it, so that it can still
    // say why it has no result.
    if (r.timeLimitSeconds > 0)
        argv.insert(argv.end(), {"-e", "VELTO_TIME_LIMIT_S=" + std::to_string(std::max(60, r.timeLimitSeconds - 120))});
    if (r.peakBf16Tflops > 0 && r.testId.rfind("training.", 0) == 0) {
        char peak[32];
        std::snprintf(peak, sizeof peak, "%g", r.peakBf16Tflops);
        argv.insert(argv.end(), {"-e", std::string("VELTO_GPU_PEAK_TFLOPS=") + peak});
    }
    if (!r.workloadSize.empty()) argv.insert(argv.end(), {"-e", "VELTO_WORKLOAD_SIZE=" + r.workloadSize});
    if (!r.masterAddr.empty())
        argv.insert(argv.end(), {"-e", "MASTER_ADDR=" + r.masterAddr, "-e", "WORLD_SIZE=" + std::to_string(r.worldSize), "-e",
                                 "RANK=" + std::to_string(r.rank)});
    argv.push_back(r.image);
    return argv;
}

}  // namespace velto::agent
