/*
 * Builds a made-up validation run as a stream of events: a generator yields an inventory step,
 * then for each step of reverseSteps every test on every node in turn, then that step's result,
 * and at last a completion event with the check counts, the inventory and any issues. Planted
 * faults are looked up by (node, test id). Each match turns that one test result into a failure,
 * fails its step and adds an issue. demoRunEvents drains the generator into a vector, demoFaults
 * picks the failing tests from the node count, and demoSuggestions answers a fixed text for each
 * fault.
 */
#include "demo_run.h"

#include <map>

#include "model/step_config.h"

namespace velto::ui {

namespace {

// Named as the coordinator names its workers (two digits at least).
std::string nodeId(int n) { return (n < 10 ? "gpu-node-0" : "gpu-node-") + std::to_string(n); }

// Sets type, step, status, message and data; test results set testId on the returned event
// afterwards.
ValidationEvent makeEvent(EventType type, std::optional<std::string> step, std::optional<std::string> status,
                          std::string message, Json data) {
    ValidationEvent e;
    e.type = type;
    e.step = std::move(step);
    e.status = std::move(status);
    e.message = std::move(message);
    e.data = std::move(data);
    return e;
}

// Every node gets the same hardware; only node_id and hostname follow n, e.g. n = 3 gives
// "gpu-node-03" and "gpu3".
Json inventoryOf(int n) {
    Json gpus = Json::array();
    for (int i = 0; i < 8; ++i)
        gpus.push_back({{"index", i}, {"model", "H100 80GB HBM3"}, {"driver", "550.90.07"}, {"memory_mib", 81559}});
    Json ports = Json::array();
    for (int i = 0; i < 8; ++i)
        ports.push_back({{"device", "mlx5_" + std::to_string(i)}, {"port", "1"}, {"state", "4: ACTIVE"}, {"rate", "400 Gb/sec (4X NDR)"}});
    return {{"node_id", nodeId(n)},
            {"hostname", "gpu" + std::to_string(n)},
            {"os", "Ubuntu 22.04.4 LTS"},
            {"kernel", "5.15.0-105-generic"},
            {"cpu", {{"model", "Intel(R) Xeon(R) Platinum 8480+"}, {"threads", 224}}},
            {"memory_gib", 2015.6},
            {"gpu_vendor", "nvidia"},
            {"gpu_count", 8},
            {"gpus", gpus},
            {"rdma_ports", ports}};
}

}  // namespace

QCoro::Generator<ValidationEvent> demoRunEventStream(int nodes, std::vector<PlantedFault> faults) {
    // Keyed by (node, test id). A second fault on the same pair replaces the first reason, so each
    // pair fails at most once.
    std::map<std::pair<int, std::string>, std::string> planted;
    for (const PlantedFault &f : faults) planted[{f.node, f.testId}] = f.reason;

    // Denominator of every progress value. For example, 40 catalogue tests on 4 nodes give 160, so
    // after 16 results progress is 0.1.
    const std::int64_t total = catalogueTestCount() * nodes;
    {
        ValidationEvent made = makeEvent(event_type::stepStart, "inventory", std::nullopt,
                                         "Collecting Hardware Inventory", Json{{"progress", 0.0}});
        // Each yielded event is a named local in its own block, so it is destroyed once the
        // generator resumes.
        co_yield made;
    }
    Json inventory = Json::object();
    // Built once and sent twice: in the inventory step's result and again in the completion event.
    for (int n = 1; n <= nodes; ++n) inventory[nodeId(n)] = inventoryOf(n);
    {
        ValidationEvent made = makeEvent(event_type::stepResult, "inventory", "pass", "Hardware Inventory Collected",
                                         Json{{"progress", 0.0}, {"inventory", inventory}});
        co_yield made;
    }

    std::int64_t completed = 0;
    Json issues = Json::array();
    for (const ReverseStep &step : reverseSteps()) {
        // This step's checks over all nodes, shown in the step start message, e.g. 5 tests on 4
        // nodes gives "(20 checks)".
        const std::int64_t planned = static_cast<std::int64_t>(step.tests.size()) * nodes;
        {
            ValidationEvent made = makeEvent(event_type::stepStart, step.step, std::nullopt,
                                             step.name + " (" + std::to_string(planned) + " checks)",
                                             Json{{"progress", double(completed) / double(total)}});
            co_yield made;
        }
        bool stepPassed = true;
        for (const std::string &test : step.tests)
            for (int n = 1; n <= nodes; ++n) {
                // Counted before the event, so the first result already reports progress above
                // zero.
                ++completed;
                auto fault = planted.find({n, test});
                const bool ok = fault == planted.end();
                // The figures move with the running count so the charts change, e.g. completed =
                // 100 gives throughput 1853, tflops 621 and bandwidth 370.
                Json data = {{"progress", double(completed) / double(total)},
                             {"throughput", 1850.0 + (completed % 97)},
                             {"tflops", 612.0 + (completed % 13)},
                             {"networkBandwidth", 372.0 - (completed % 7)},
                             {"node", nodeId(n)},
                             {"test_id", test},
                             {"status", ok ? "PASSED" : "FAILED"},
                             {"metrics", Json::object()},
                             {"raw_output", ""}};
                // A failed check adds its reason to the event, fails the whole step and is kept as
                // an issue for the completion event.
                if (!ok) {
                    data["error"] = fault->second;
                    stepPassed = false;
                    issues.push_back({{"test_id", test}, {"node", nodeId(n)}, {"error", fault->second}});
                }
                ValidationEvent e =
                    makeEvent(event_type::testResult, step.step, ok ? "pass" : "fail",
                              test + " on " + nodeId(n) + (ok ? " PASSED" : " FAILED"), std::move(data));
                e.testId = test;
                co_yield std::move(e);
            }
        {
            // The step fails if any node failed any of its tests.
            ValidationEvent made = makeEvent(event_type::stepResult, step.step, stepPassed ? "pass" : "fail",
                                             step.name + (stepPassed ? " PASSED" : " FAILED"),
                                             Json{{"progress", double(completed) / double(total)}});
            co_yield made;
        }
    }
    // Passing means no planted fault matched a check that ran. A fault naming a node above
    // `nodes`, or a test outside the steps, is never matched.
    const bool passed = issues.empty();
    Json data = {{"progress", 1.0}, {"completed_checks", completed}, {"total_checks", total}, {"inventory", inventory}};
    // issues is present only on a failed run.
    if (!passed) data["issues"] = issues;
    // e.g. "160/160 checks)." closes "All validation steps passed (".
    const std::string counts = std::to_string(completed) + "/" + std::to_string(total) + " checks).";
    {
        ValidationEvent made =
            makeEvent(event_type::validationComplete, std::nullopt, passed ? "pass" : "fail",
                      (passed ? "All validation steps passed (" : "Validation completed with failures (") + counts,
                      std::move(data));
        co_yield made;
    }
}

std::vector<ValidationEvent> demoRunEvents(int nodes, const std::vector<PlantedFault> &faults) {
    std::vector<ValidationEvent> events;
    // One result per test and node, plus room for the inventory, step start and end, and
    // completion events.
    events.reserve(static_cast<std::size_t>(catalogueTestCount() * nodes) + 16);
    for (ValidationEvent &event : demoRunEventStream(nodes, faults)) events.push_back(std::move(event));
    return events;
}

std::vector<PlantedFault> demoFaults(int nodes) {
    std::vector<PlantedFault> faults;
    // The two GPU memory faults go to node 2 when there are at least two nodes, else to node 1.
    // Only three or more nodes add the all-reduce fault on node 3, so one node gets 2 faults and
    // four nodes get 3.
    const int bad = nodes >= 2 ? 2 : 1;
    faults.push_back(
        {bad, "stress.ecc_delta", "GPU 3: uncorrectable ECC errors rose from 0 to 2 during the stress run (Xid 48)"});
    faults.push_back(
        {bad, "stress.hbm_bandwidth", "GPU 3: HBM bandwidth 2.1 TB/s, below 80 % of the expected 3.35 TB/s"});
    if (nodes >= 3)
        faults.push_back({3, "burn_in.allreduce", "all-reduce bus bandwidth 141 GB/s, below 80 % of the expected 370 GB/s"});
    return faults;
}

std::vector<Json> demoSuggestions(const std::vector<PlantedFault> &faults) {
    std::vector<Json> list;
    for (const PlantedFault &f : faults) {
        std::string text;
        // Chosen by test id; any fault that is not one of the two stress tests gets the network
        // text.
        if (f.testId == "stress.ecc_delta")
            text = "Uncorrectable ECC errors under load point to failing HBM on GPU 3. Drain the node, run the "
                   "vendor's field diagnostic at level 3 and request an RMA if the row-remap count keeps rising.";
        else if (f.testId == "stress.hbm_bandwidth")
            text = "Low HBM bandwidth on the same GPU as the ECC errors: treat both as one memory fault of GPU 3.";
        else
            text = "Check the InfiniBand links of this node: a port running at a lower rate or with symbol errors "
                   "slows every all-reduce it takes part in. Compare ibstat rates and reseat or replace the cable.";
        // node_id is spelled as the run names nodes, so a suggestion matches its failed test
        // result.
        list.push_back({{"test_id", f.testId}, {"node_id", nodeId(f.node)}, {"suggestion", text}});
    }
    return list;
}

}  // namespace velto::ui
