#include "simulation.h"
#include "simulation_parts.h"

#include <ctime>
#include <sstream>
#include <stdexcept>

#include "checks.h"
#include "json_text.h"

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
    Json j = json_text::parseOrThrow(text);  // throws ParseError on malformed JSON
    if (!j.is_object()) throw std::runtime_error("simulation file is not a JSON object");
    SimulationConfig c;
    c.profile = j.value("profile", std::string("h100"));
    if (!builtinProfile(c.profile)) throw std::runtime_error("unknown simulation profile \"" + c.profile + "\"");
    static const std::set<std::string> perGpu = {"xid79", "ecc-uncorrectable", "gpu-missing", "retired-pending", "thermal", "pcie-degraded", "pcie-replays", "nic-numa", "xgmi-error"};
    static const std::set<std::string> nodeWide = {"low-allreduce", "low-gemm", "swap", "ib-down", "no-docker", "no-image", "nvlink-inactive", "container-memlock"};
    if (j.contains("workloads")) {
        const std::string w = j.at("workloads").get<std::string>();
        if (w != "simulated" && w != "containers") throw std::runtime_error("\"workloads\" is \"simulated\" or \"containers\"");
        c.realWorkloads = w == "containers";
    }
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

namespace sim {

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

bool simulatedGpuMissing(const SimulationConfig &sim, int i) { return sim.hasFault("gpu-missing", i) || sim.hasFault("xid79", i); }

}  // namespace sim

std::map<int, std::string> simulatedNicPairing(const Profile &p) {
    std::map<int, std::string> m;
    if (p.rdmaPorts > 0 && p.rdmaPorts == p.gpuCount)
        for (int i = 0; i < p.gpuCount; ++i) m[i] = "mlx5_" + std::to_string(i);
    return m;
}

std::unique_ptr<MemoryHost> buildSimulatedHost(const Profile &p, const SimulationConfig &simc) {
    auto h = std::make_unique<MemoryHost>();
    sim::addHost(*h, p, simc);
    sim::addPcie(*h, p, simc);
    sim::addNvidiaGpus(*h, p, simc);
    sim::addAmdGpus(*h, p, simc);
    sim::addContainer(*h, p, simc);
    sim::addFabric(*h, p, simc);
    return h;
}

}  // namespace velto::agent
