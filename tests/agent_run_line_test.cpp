// The agent's run line for a workload image, and how the image's own verdict reaches the result.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "agent.h"
#include "profile.h"
#include "run_line.h"

using namespace velto::agent;
namespace fs = std::filesystem;

namespace {

std::string joined(const std::vector<std::string> &argv) {
    std::string s;
    for (const auto &a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

}  // namespace

TEST(AgentRunLine, VendorDevicesRdmaAndRendezvous) {
    struct Case {
        std::string name, vendor;
        bool rdma;
        std::string master;
        std::string expected;
    };
    const std::string base = "docker run --rm --network host --ipc host --ulimit memlock=-1 --shm-size 16g ";
    WorkloadRun training;
    training.testId = "training.llama31_8b.single_node";
    training.vendor = "amd";
    training.image = "velto/fennor-training:amd";
    training.peakBf16Tflops = peakBf16Tflops("mi300x");
    EXPECT_NE(joined(workloadRunArgv(training)).find("-e VELTO_GPU_PEAK_TFLOPS=1307 "), std::string::npos);
    // A profile's workload size reaches the image only where it is set.
    EXPECT_EQ(joined(workloadRunArgv(training)).find("VELTO_WORKLOAD_SIZE"), std::string::npos);
    training.workloadSize = "small";
    EXPECT_NE(joined(workloadRunArgv(training)).find("-e VELTO_WORKLOAD_SIZE=small "), std::string::npos);
    const std::vector<Case> cases = {
        {"NVIDIA, no RDMA", "nvidia", false, "",
         base + "--gpus all -e VELTO_TEST_ID=burn_in.allreduce -e NODE_ID=gpu-node-02 -e VELTO_GPU_COUNT=8 -e VELTO_VENDOR=nvidia "
                "-e VELTO_TIME_LIMIT_S=3480 velto/fennor-collectives:nvidia"},
        {"NVIDIA with RDMA, across nodes", "nvidia", true, "10.0.0.1",
         base + "--gpus all --device /dev/infiniband --cap-add IPC_LOCK -e VELTO_TEST_ID=burn_in.allreduce -e NODE_ID=gpu-node-02 "
                "-e VELTO_GPU_COUNT=8 -e VELTO_VENDOR=nvidia -e VELTO_RDMA_DEVICES=mlx5_0,mlx5_1,mlx5_10 -e VELTO_TIME_LIMIT_S=3480 "
                "-e MASTER_ADDR=10.0.0.1 -e WORLD_SIZE=4 -e RANK=1 velto/fennor-collectives:nvidia"},
        {"AMD, no RDMA", "amd", false, "",
         base + "--device /dev/kfd --device /dev/dri --group-add video -e VELTO_TEST_ID=burn_in.allreduce -e NODE_ID=gpu-node-02 "
                "-e VELTO_GPU_COUNT=8 -e VELTO_VENDOR=amd -e VELTO_TIME_LIMIT_S=3480 velto/fennor-collectives:amd"},
        {"AMD with RDMA, across nodes", "amd", true, "10.0.0.1",
         base + "--device /dev/kfd --device /dev/dri --group-add video --device /dev/infiniband --cap-add IPC_LOCK "
                "-v /etc/velto-agent/ssh:/run/fennor/ssh:ro -e VELTO_TEST_ID=burn_in.allreduce -e NODE_ID=gpu-node-02 -e VELTO_GPU_COUNT=8 -e VELTO_VENDOR=amd "
                "-e VELTO_RDMA_DEVICES=mlx5_0,mlx5_1,mlx5_10 -e VELTO_TIME_LIMIT_S=3480 -e MASTER_ADDR=10.0.0.1 -e WORLD_SIZE=4 -e RANK=1 "
                "velto/fennor-collectives:amd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WorkloadRun run;
        run.testId = "burn_in.allreduce";
        run.nodeId = "gpu-node-02";
        run.vendor = c.vendor;
        run.gpuCount = 8;
        run.image = "velto/fennor-collectives:" + c.vendor;
        run.timeLimitSeconds = 3600;
        if (c.rdma) {
            run.infinibandDevices = true;
            run.rdmaDevices = {"mlx5_10", "mlx5_1", "mlx5_0"};
        }
        if (!c.master.empty()) {
            run.launcherKeys = c.vendor == "amd";  // a node with the launcher's key directory
            run.masterAddr = c.master;
            run.worldSize = 4;
            run.rank = 1;
        }
        EXPECT_EQ(joined(workloadRunArgv(run)), c.expected);
    }
}

TEST(AgentRunLine, AgentPassesTheNodesRdmaDevices) {
    // A node (below a host root) with two verbs devices, and a docker that records its arguments.
    fs::path dir = fs::temp_directory_path() / ("velto-agent-runline-" + std::to_string(::getpid()));
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "root/dev/infiniband");
    std::ofstream(dir / "root/dev/infiniband/uverbs0") << "";
    std::ofstream(dir / "root/dev/infiniband/rdma_cm") << "";
    for (const char *nic : {"mlx5_1", "mlx5_0"}) fs::create_directories(dir / "root/sys/class/infiniband" / nic);
    const fs::path log = dir / "args.log";
    {
        std::ofstream s(dir / "bin/docker");
        s << "#!/bin/sh\ncase \"$1 $2\" in 'image inspect') echo sha256:abc; exit 0;; esac\n"
          << "printf '%s\\n' \"$@\" > '" << log.string() << "'\n"
          << "echo 'VELTO_NO_RESULT {\"status\":\"FAILED\",\"reason\":\"GPU 3: FAULTY (gpu-burn found wrong results)\"}'\nexit 1\n";
    }
    fs::permissions(dir / "bin/docker", fs::perms::owner_all);
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir / "bin").string() + ":" + oldPath).c_str(), 1);
    AgentConfig cfg;
    cfg.nodeId = "gpu-node-02";
    cfg.profileFile = R"({"base":"h100"})";
    Agent agent(cfg, std::make_unique<RealHost>((dir / "root").string()));
    CheckResult r = agent.workload("burn_in.allreduce", Json{{"MASTER_ADDR", "10.0.0.1"}, {"WORLD_SIZE", 2}, {"RANK", 1}});
    ::setenv("PATH", oldPath.c_str(), 1);
    std::ifstream in(log);
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(dir);
    for (const char *expected : {"--device\n/dev/infiniband\n--cap-add\nIPC_LOCK\n", "VELTO_RDMA_DEVICES=mlx5_0,mlx5_1\n",
                                 "MASTER_ADDR=10.0.0.1\n-e\nWORLD_SIZE=2\n-e\nRANK=1\n"})
        EXPECT_NE(args.find(expected), std::string::npos) << expected << "\n" << args;
    // The image's reason is the result's: a faulty GPU fails the test.
    EXPECT_EQ(r.status, Status::failed) << r.detail;
    EXPECT_NE(r.detail.find("GPU 3: FAULTY"), std::string::npos) << r.detail;
}

TEST(AgentRunLine, ImagesVerdictWithoutResult) {
    Profile p = *builtinProfile("h100");
    struct Case {
        std::string output;
        Status status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"VELTO_NO_RESULT {\"status\":\"ERROR\",\"reason\":\"rendezvous did not complete within 300 s: 1 of 2 nodes arrived\"}\n",
         Status::error, "workload printed no VELTO_RESULT line: rendezvous did not complete within 300 s: 1 of 2 nodes arrived"},
        {"VELTO_NO_RESULT {\"status\":\"FAILED\",\"reason\":\"run 1: Validation failed on a[]\"}\n", Status::failed,
         "workload printed no VELTO_RESULT line: run 1: Validation failed on a[]"},
        // A test the node cannot take (no energy counter for stress.power on a CPU node) is not
        // run, with the image's reason: neither a fault of the node nor a missing reading.
        {"VELTO_NO_RESULT {\"status\":\"SKIPPED\",\"reason\":\"power cannot be measured on this node: no package energy counter under /sys/class/powercap\"}\n",
         Status::skipped, "power cannot be measured on this node: no package energy counter under /sys/class/powercap"},
        {"VELTO_NO_RESULT not json\n", Status::error, "workload exited with status 1 without a result"},
        {"nothing at all\n", Status::error, "workload exited with status 1 without a result"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        CheckResult r = gateWorkload("burn_in.allreduce", c.output, 1, p);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.detail, c.detail);
    }
}
