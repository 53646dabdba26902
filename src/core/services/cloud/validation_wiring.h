#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QCoroAsyncGenerator>

#include "clients/a2a/a2a_client.h"
#include "clients/cloud/cloud_client.h"
#include "engine/diagnostic_executor.h"
#include "model/validation_event.h"

namespace velto {

class ClusterSession;
class WorkerPool;

// Wires a validation run: refreshes the workers, hands them with their own nodes to a new
// coordinator, replaces the diagnostic executor (so that at most one polls) and forwards the
// coordinator's events. The executor of the latest run keeps polling until the next run or
// stop().
class ValidationWiring {
public:
    ValidationWiring(ClusterSession &session, WorkerPool &workers, A2aClient &a2a, CloudClient &cloud)
        : m_session(session), m_workers(workers), m_a2a(a2a), m_cloud(cloud) {}

    // A single-subscription stream; its work starts when it is iterated.
    QCoro::AsyncGenerator<ValidationEvent> run(std::int64_t round, std::string sessionId);

    DiagnosticExecutor *diagnosticExecutor() { return m_diagnosticExecutor.get(); }
    // Stops the diagnostic poll of the latest run, if there was one.
    void stop();

private:
    ClusterSession &m_session;
    WorkerPool &m_workers;
    A2aClient &m_a2a;
    CloudClient &m_cloud;
    std::unique_ptr<DiagnosticExecutor> m_diagnosticExecutor;
};

}  // namespace velto
