/*
 * Polls the cloud service on a timer for pending diagnostic requests, runs each as a host check on
 * the worker agent mapped to its node, and submits one result per request, whether completed or
 * error. The executor itself owns only the timer. The maps and the in-flight set live in a shared
 * State held by the timer's callback and by every running coroutine, so an execution started by a
 * poll keeps them after the executor is gone. pollOnce starts runTracked for each new id, and
 * runTracked removes the id when executeDiagnostic ends, so a request listed again is skipped
 * until its earlier run has finished.
 */
#include "engine/diagnostic_executor.h"

#include <algorithm>

#include <QDebug>
#include <QTimer>

#include "clients/a2a/a2a_client.h"
#include "clients/cloud/cloud_client.h"
#include "model/json_decode.h"
#include "model/log.h"

namespace velto {

struct DiagnosticExecutor::State {
    A2aClient *a2aClient;
    CloudClient *cloudClient;
    // Node id to worker URL. A node missing here gets an error result and no check is sent.
    std::map<std::string, std::string> nodeWorkerUrls;
    std::map<std::string, std::string> nodeAddresses;  // node id -> address in this run
    // Read at the start of each poll, so a tick that was already queued when polling stopped makes
    // no fetch.
    bool m_polling = false;
    std::set<std::string> m_inFlight;
};

namespace {

void console(const std::string &line) { qInfo().noquote() << QString::fromStdString(line); }

std::string stringField(const Json &request, const char *key) {
    return json_decode::textAt(request, key).value_or(std::string());
}

// The shape of every error result: node_id, status "error" and the error text.
Json failureResult(const std::string &node, const std::string &error) {
    Json result = Json::object();
    result["node_id"] = node;
    result["status"] = "error";
    result["error"] = error;
    return result;
}

QCoro::Task<void> executeDiagnostic(std::shared_ptr<DiagnosticExecutor::State> state,
                                    std::string sessionId, Json request) {
    const std::string requestId = stringField(request, "request_id");
    std::string node = stringField(request, "node_id");
    // A request names the node id of its own round, with the host it stood for then. Once the
    // list has changed that id may be another host's: the request goes to its host's current
    // id, and a host no longer in the list is not examined in its stead.
    const std::string address = stringField(request, "address");
    // The node is remapped only when the request carries an address and addresses have been set;
    // otherwise the id is used as given. Example: the request is {node "n2", host A} and the map
    // is {n2→B, n3→A}. n2 does not match host A, the search finds n3, and the request runs as n3.
    if (!address.empty() && !state->nodeAddresses.empty()) {
        auto now = state->nodeAddresses.find(node);
        if (now == state->nodeAddresses.end() || now->second != address) {
            auto moved = std::find_if(state->nodeAddresses.begin(), state->nodeAddresses.end(),
                                      [&](const auto &entry) { return entry.second == address; });
            if (moved == state->nodeAddresses.end()) {
                console("[diagnostic_executor] host " + address + " of " + requestId + " is not in the node list");
                Json failed = failureResult(node, "Host " + address + " (" + node +
                                                      " when requested) is not in the current node list");
                co_await state->cloudClient->submitDiagnosticResult(sessionId, requestId, std::move(failed));
                co_return;
            }
            // From here on, both the result and any error use the remapped id.
            node = moved->first;
        }
    }
    auto url = state->nodeWorkerUrls.find(node);
    if (url == state->nodeWorkerUrls.end()) {
        console("[diagnostic_executor] no worker URL for node " + node);
        Json failed = failureResult(node, "No worker URL mapped for node " + node);
        co_await state->cloudClient->submitDiagnosticResult(sessionId, requestId, std::move(failed));
        co_return;
    }
    // The message is kept here because the error result is submitted after the catch blocks. C++
    // does not allow co_await inside a catch handler.
    std::string failure;
    try {
        Json values = Json::object();
        values["test_id"] = "health.1.1";
        values["node_id"] = node;
        std::string skill = "host-check";
        const A2aMessage reply =
            co_await state->a2aClient->sendMessage(url->second, std::move(values), std::move(skill));
        Json result = Json::object();
        result["node_id"] = node;
        result["status"] = "completed";
        // The reply's first data object is copied over the fields set above, so a key it also
        // carries, such as status, replaces the value set here.
        if (auto data = reply.firstData())
            for (auto it = data->begin(); it != data->end(); ++it) result[it.key()] = it.value();
        console("[diagnostic_executor] completed " + requestId + " for " + node);
        // This submission is inside the try. If it throws, the catch below submits an error result
        // instead.
        co_await state->cloudClient->submitDiagnosticResult(sessionId, requestId, std::move(result));
        co_return;
    } catch (const std::exception &e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    console("[diagnostic_executor] error executing " + requestId + ": " + failure);
    Json failed = failureResult(node, failure);
    // If this submission throws, the exception leaves executeDiagnostic. runTracked logs it, and a
    // caller of execute receives it.
    co_await state->cloudClient->submitDiagnosticResult(sessionId, requestId, std::move(failed));
}

// Runs one request and takes its id out of the in-flight set however it ends.
QCoro::Task<void> runTracked(std::shared_ptr<DiagnosticExecutor::State> state, std::string sessionId,
                             Json request, std::string requestId) {
    try {
        co_await executeDiagnostic(state, std::move(sessionId), std::move(request));
    } catch (...) {
        // A failure result that could not be submitted is not retried; the request runs again
        // if the service still lists it as pending.
        logSwallowed("[diagnostic_executor] submitting a result failed:", std::current_exception());
    }
    state->m_inFlight.erase(requestId);
}

QCoro::Task<void> pollOnce(std::shared_ptr<DiagnosticExecutor::State> state, std::string sessionId) {
    if (!state->m_polling) co_return;
    try {
        const std::vector<Json> requests = co_await state->cloudClient->getPendingDiagnostics(sessionId);
        for (const Json &request : requests) {
            const std::string id = stringField(request, "request_id");
            // Requests without an id, and ids already running, are skipped.
            if (id.empty() || state->m_inFlight.count(id)) continue;
            // The id is inserted before the run starts so that runTracked's erase always comes
            // after it, even if the run ends at once.
            state->m_inFlight.insert(id);
            runTracked(state, sessionId, request, id);  // not awaited
        }
    } catch (const std::exception &e) {
        console(std::string("[diagnostic_executor] poll error: ") + e.what());
    } catch (...) {
        console("[diagnostic_executor] poll error: unknown error");
    }
}

}  // namespace

DiagnosticExecutor::DiagnosticExecutor(A2aClient &a2aClient, CloudClient &cloudClient,
                                       std::map<std::string, std::string> nodeWorkerUrls)
    : m_state(std::make_shared<State>()) {
    m_state->a2aClient = &a2aClient;
    m_state->cloudClient = &cloudClient;
    m_state->nodeWorkerUrls = std::move(nodeWorkerUrls);
}

// Running executions hold their own shared_ptr to State, so the state outlives this destructor
// until they finish.
DiagnosticExecutor::~DiagnosticExecutor() {
    if (m_pollTimer) m_pollTimer->stop();
    m_state->m_polling = false;
}

void DiagnosticExecutor::startPolling(std::string sessionId) {
    if (m_state->m_polling) return;
    m_state->m_polling = true;
    console("[diagnostic_executor] started polling for session " + sessionId);
    // A new timer is made on each start, and stopPolling destroys it, so polling can be started
    // again later.
    m_pollTimer = std::make_unique<QTimer>();
    m_pollTimer->setInterval(pollInterval);
    QObject::connect(m_pollTimer.get(), &QTimer::timeout, m_pollTimer.get(),
                     [state = m_state, sessionId] { pollOnce(state, sessionId); });
    m_pollTimer->start();
}

void DiagnosticExecutor::stopPolling() {
    m_state->m_polling = false;
    if (m_pollTimer) {
        m_pollTimer->stop();
        m_pollTimer.reset();
    }
    console("[diagnostic_executor] stopped polling");
}

bool DiagnosticExecutor::isPolling() const { return m_state->m_polling; }

QCoro::Task<void> DiagnosticExecutor::execute(std::string sessionId, Json request) {
    // The in-flight set is bypassed here, so this can run an id that a poll is running at the same
    // time.
    return executeDiagnostic(m_state, std::move(sessionId), std::move(request));
}

void DiagnosticExecutor::setNodeAddresses(std::map<std::string, std::string> byNodeId) {
    m_state->nodeAddresses = std::move(byNodeId);
}

const std::map<std::string, std::string> &DiagnosticExecutor::nodeWorkerUrls() const {
    return m_state->nodeWorkerUrls;
}

// Returns a copy of the set of ids that are running.
std::set<std::string> DiagnosticExecutor::inFlight() const { return m_state->m_inFlight; }

}  // namespace velto
