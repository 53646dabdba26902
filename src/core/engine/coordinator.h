#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QCoroAsyncGenerator>
#include <QCoroTask>

#include "engine/isolation.h"
#include "model/json.h"
#include "model/step_config.h"
#include "model/validation_event.h"

namespace velto {

class A2aClient;
class CloudClient;

// Runs one validation round against the worker agents: collects their hardware inventory,
// runs the catalogue's steps in order (each test on all workers at once), reports every
// result the moment it arrives, stores results and logs in the cloud service and ends with one
// completion event. Created for a single run; shares the two network clients, which must
// outlive the run.
class ValidationCoordinator {
public:
    ValidationCoordinator(A2aClient &a2aClient, CloudClient &cloudClient, std::int64_t round,
                          std::string sessionId, std::vector<std::string> clusterIps,
                          std::vector<std::string> workerUrls);

    // The run as a single-subscription stream; nothing happens until it is iterated. Leaving
    // the loop stops the run at its next event. An error of the run's own processing (for
    // instance a metric that is not a number) ends the stream with that error.
    QCoro::AsyncGenerator<ValidationEvent> execute();

    const std::vector<std::string> &workerUrls() const { return m_workerUrls; }
    const std::vector<std::string> &clusterIps() const { return m_clusterIps; }
    std::int64_t round() const { return m_round; }
    const std::string &sessionId() const { return m_sessionId; }

    // 45 × workers.
    static std::int64_t totalChecksPlanned(std::int64_t workerCount);
    // completed / total clamped to 0..1; 0.0 when total < 1.
    static double progressForChecks(std::int64_t completed, std::int64_t total);

    // Rendezvous address for multi-node tests: the first cluster address that is not loopback,
    // else the first non-loopback host of the URLs, else a fallback. For a part of the workers
    // (a bisection half) the same over the group's own nodes only: their cluster addresses
    // (paired with the worker URLs by position) or, without them, the URLs' hosts.
    std::string resolveMasterAddr(const std::vector<std::string> &urls) const;
    static std::string extractHost(const std::string &url);
    static bool isLoopbackHost(const std::string &host);

    // Runs the step's tests one after another, each on all `urls` at once, and yields one
    // normalised result per worker in the order the workers answer.
    QCoro::AsyncGenerator<Json> executeStep(ReverseStep step, std::vector<std::string> urls);
    // Re-runs the step on halves of `group` until failing workers are isolated.
    QCoro::AsyncGenerator<ValidationEvent> bisect(ReverseStep step, std::vector<std::string> group);

    // How a failed bisect step is narrowed down; by default as the settings say
    // (settings::isolationMode, settings::isolationGroups).
    void setIsolation(isolation::Mode mode, isolation::Options options) {
        m_isolation = mode;
        m_isolationOptions = options;
    }
    void setIsolation(isolation::Mode mode) { m_isolation = mode; }
    isolation::Mode isolationMode() const { return m_isolation; }
    const isolation::Options &isolationOptions() const { return m_isolationOptions; }

    // The adaptive isolation (isolation::AdaptiveIsolation) over all workers: "bisection" events
    // with the forecast first (for `stepSeconds` per step run and `failing` nodes expected),
    // one per round, one per finding and the actual figures last. `failedAlone`: the workers
    // (indices) whose single-node tests of the step failed, confirmed first.
    QCoro::AsyncGenerator<ValidationEvent> isolate(ReverseStep step, double stepSeconds, std::size_t failing,
                                                    std::vector<std::size_t> failedAlone = {});
    struct GroupRun {
        isolation::Verdict verdict = isolation::Verdict::pass;
        double seconds = 0;
    };
    // The step on one group of workers: FAILED somewhere fails it, "ERROR" somewhere errs it.
    QCoro::Task<GroupRun> runGroup(ReverseStep step, std::vector<std::string> urls);

    // Run-wide averages of the results' metrics.
    static Json aggregateMetrics(const std::vector<Json> &results);
    // One entry per FAILED / ERROR result: "node", "test_id", "error".
    static Json extractIssues(const std::vector<Json> &results);
    // One log record per result.
    static Json toLogs(const std::string &step, const std::vector<Json> &results);

    // "gpu-node-" + position (1-based), padded to two digits.
    static std::string nodeId(std::size_t position);
    // Node id to the address it stands for in this run (empty without cluster addresses).
    Json nodeAddresses() const;

    // The node id of each worker, in the order of the worker URLs. Without it the worker at
    // index i is node i + 1; with it a worker keeps its own node's id also when the workers
    // are only some of the cluster's nodes (a partial start).
    void setWorkerNodeIds(std::vector<std::string> ids) { m_workerNodeIds = std::move(ids); }
    // The node id for a worker URL used at `index` of the URLs being run.
    std::string workerNodeId(const std::string &url, std::size_t index) const;

private:
    A2aClient *a2aClient;
    CloudClient *cloudClient;
    std::int64_t m_round;
    std::string m_sessionId;
    const std::vector<std::string> m_clusterIps;
    const std::vector<std::string> m_workerUrls;
    std::vector<std::string> m_workerNodeIds;
    isolation::Mode m_isolation = isolation::Mode::bisection;
    isolation::Options m_isolationOptions;
};

}  // namespace velto
