#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host.h"
#include "profile.h"

namespace velto::agent {

// A planted fault: "xid79:gpu3", "ecc-uncorrectable:gpu1", "gpu-missing:gpu0", "low-allreduce".
struct Fault {
    std::string kind;
    int gpu = -1;
};

struct SimulationConfig {
    std::string profile;  // built-in profile name
    std::vector<Fault> faults;
    // "workloads": "containers": the node is simulated but its workload tests run for real
    // through `docker` (test hosts with a real container runtime and the CPU images).
    bool realWorkloads = false;
    bool hasFault(const std::string &kind) const;
    bool hasFault(const std::string &kind, int gpu) const;
};

// Parses {"profile": "...", "faults": [...]}; throws std::runtime_error on an unknown profile
// or fault.
SimulationConfig parseSimulation(const std::string &text);

// How the simulated node wires its RDMA NICs to GPUs (GPU i -> mlx5_i when there is one NIC per
// GPU; empty otherwise), so that the pairing rule judges the simulated node too.
std::map<int, std::string> simulatedNicPairing(const Profile &profile);

// The node a simulation stands for, as files and tool answers: the same readings a real node
// of that profile gives, with the planted faults showing in them.
std::unique_ptr<MemoryHost> buildSimulatedHost(const Profile &profile, const SimulationConfig &sim);

}  // namespace velto::agent
