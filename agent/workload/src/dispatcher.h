#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "adapter.h"

namespace velto::workload {

// What the image was started with (the agent's run line) and where its tools are.
struct RunSettings {
    std::string testId;
    std::string nodeId;
    std::string vendor;   // "nvidia" or "amd" (VELTO_VENDOR, set by the image)
    int gpuCount = 0;     // VELTO_GPU_COUNT
    std::string masterAddr;
    int worldSize = 1;
    int rank = 0;
    std::string toolDir = "/opt/fennor/bin";  // VELTO_TOOL_DIR
    std::string modelDir = "/opt/fennor/models";
    std::vector<std::string> rdmaDevices;     // VELTO_RDMA_DEVICES, else /sys/class/infiniband
    std::chrono::seconds timeLimit{1800};     // VELTO_TIME_LIMIT_S: per tool run
    std::chrono::seconds rendezvousLimit{300};  // VELTO_RENDEZVOUS_LIMIT_S
    int rendezvousPort = 29401;               // VELTO_RENDEZVOUS_PORT
    int rayPort = 6379;                       // VELTO_RAY_PORT: multi-node inference's Ray head
    int stressSeconds = 300;                  // VELTO_STRESS_SECONDS: burn and soak length
    bool cpuForm = false;                     // VELTO_IMAGE_FORM=cpu: the CPU images (cpu_workloads.h)
    bool smallWorkloads = false;              // VELTO_WORKLOAD_SIZE=small: the CPU forms' small sizes
};

// Reads the settings from the environment; an empty string when they are complete, else why not.
std::string settingsFromEnvironment(RunSettings &s);

// The metrics a test must report (the image contract) and whether they hold one value per GPU.
std::vector<std::string> requiredMetrics(const std::string &testId);

// The verdict over the readings of one node: the result line when every required metric was
// read and no problem was seen, else the status (FAILED for a fault the tool found, ERROR for
// a missing reading, SKIPPED for a test this node cannot take) and the reasons.
struct Verdict {
    bool ok = false;
    bool fault = false;
    bool notMeasurable = false;  // the test cannot be taken on this node: SKIPPED with the reason
    Json metrics = Json::object();
    std::vector<std::string> reasons;
    std::string line() const;  // "VELTO_RESULT {...}" or "VELTO_NO_RESULT {...}"
};
Verdict decide(const std::string &testId, int gpuCount, const Reading &merged);

// Whether a problem is a fault the tool found (a faulty GPU, wrong results, failed requests
// or transfers), which fails the test, rather than a reading that could not be taken.
bool isFault(const std::string &problem);

// Runs the test named by the settings; prints the tools' output and ends with the verdict's
// line. Returns the process exit status (0 with a result, 1 without).
int dispatch(const RunSettings &s);

}  // namespace velto::workload
