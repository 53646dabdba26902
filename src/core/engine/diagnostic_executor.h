#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <QCoroTask>

#include "model/json.h"

class QTimer;

namespace velto {

class A2aClient;
class CloudClient;

// While a validation session is active, polls the cloud service every two seconds for pending
// diagnostic requests, runs each on the worker agent of the named node and submits the outcome.
// One request id runs at most once at a time. Executions that are still running when the
// executor is stopped or destroyed finish on their own; the two clients must outlive them.
class DiagnosticExecutor {
public:
    static constexpr std::chrono::milliseconds pollInterval{2000};

    DiagnosticExecutor(A2aClient &a2aClient, CloudClient &cloudClient,
                       std::map<std::string, std::string> nodeWorkerUrls);
    ~DiagnosticExecutor();
    DiagnosticExecutor(const DiagnosticExecutor &) = delete;
    DiagnosticExecutor &operator=(const DiagnosticExecutor &) = delete;

    // Which address each node id stands for in this run. A request that names the host it
    // was made for runs on that host's current worker, or is answered as an error when the
    // host has left the list.
    void setNodeAddresses(std::map<std::string, std::string> byNodeId);

    // Starts the poll for the session; does nothing while already polling.
    void startPolling(std::string sessionId);
    // Stops the poll; no further fetch is made.
    void stopPolling();
    bool isPolling() const;

    // Runs one request and submits its result; completes when the result has been submitted.
    QCoro::Task<void> execute(std::string sessionId, Json request);

    const std::map<std::string, std::string> &nodeWorkerUrls() const;
    // Request ids being executed right now.
    std::set<std::string> inFlight() const;

    // Shared with running polls and executions, which may outlive the executor.
    struct State;

private:
    std::shared_ptr<State> m_state;
    std::unique_ptr<QTimer> m_pollTimer;
};

}  // namespace velto
