#include "services/mock/mock_fennor_api.h"

#include <QCoroSignal>

#include "model/errors.h"

namespace velto {

MockFennorApi::MockFennorApi() = default;

// Clears the flag before emitting, so the waiters woken by opened() find the gate open and leave
// their loop.
void MockFennorApi::release() {
    m_gate->closed = false;
    emit m_gate->opened();
}

// Loops rather than waiting once: a waiter woken after the gate was closed again waits for the
// next opened(). `waiting` counts the coroutines parked here, which heldCalls() reports.
QCoro::Task<void> MockFennorApi::pause() {
    MockGate *gate = m_gate.get();
    while (gate->closed) {
        ++gate->waiting;
        co_await qCoro(gate, &MockGate::opened);
        --gate->waiting;
    }
}

NodeTestOutcome MockFennorApi::allReachable() const {
    NodeTestOutcome outcome;
    for (const auto &ip : submittedIps) outcome.nodes.push_back(NodeReachability{ip, true, ip, {}});
    return outcome;
}

AgentDeployOutcome MockFennorApi::allDeployed() const {
    AgentDeployOutcome outcome;
    for (const auto &ip : submittedIps) {
        AgentInstall node;
        node.hostname = ip;
        node.deployed = true;
        node.arch = "amd64";
        outcome.nodes.push_back(std::move(node));
    }
    return outcome;
}

AgentStartOutcome MockFennorApi::allStarted() const {
    AgentStartOutcome outcome;
    for (std::size_t i = 0; i < submittedIps.size(); ++i) {
        AgentStart node;
        node.hostname = submittedIps[i];
        node.started = true;
        node.a2aUrl = "http://127.0.0.1:" + std::to_string(9100 + i) + "/";
        node.tunnelMode = "ssh";
        outcome.nodes.push_back(std::move(node));
    }
    return outcome;
}

// One completed event with the pass verdict, 45 of 45 checks and zero measurements.
std::vector<ValidationEvent> MockFennorApi::passingRun() {
    Json data = Json::object();
    data["progress"] = 1.0;
    data["throughput"] = 0.0;
    data["tflops"] = 0.0;
    data["networkBandwidth"] = 0.0;
    data["completed_checks"] = 45;
    data["total_checks"] = 45;
    return {ValidationEvent{EventType::validationComplete, std::nullopt, std::nullopt, std::string("pass"),
                            "All validation steps passed (45/45 checks).", data}};
}

QCoro::Task<SessionOutcome> MockFennorApi::submitClusterIps(std::vector<std::string> ips) {
    calls.push_back("submitClusterIps");
    co_await pause();
    // Stored before the handler runs, so the canned answers of later steps follow this list even
    // when the reply itself is scripted.
    submittedIps = ips;
    if (onSubmitClusterIps) co_return onSubmitClusterIps(ips);
    SessionOutcome outcome;
    // An unset sessionIdValue yields an empty session id in the reply.
    outcome.reply["session_id"] = sessionIdValue.value_or("");
    outcome.reply["cluster_ips"] = ips;
    co_return outcome;
}

QCoro::Task<NodeTestOutcome> MockFennorApi::testNodes() {
    calls.push_back("testNodes");
    co_await pause();
    if (onTestNodes) co_return onTestNodes();
    // Checked only when no handler is set: a scripted node test answers even without a node list.
    if (submittedIps.empty()) throw BadStateError(kNoClusterIpsMessage);
    co_return allReachable();
}

QCoro::Task<StepConfigResponse> MockFennorApi::getStepConfig(std::string sessionId, std::string stepId) {
    calls.push_back("getStepConfig");
    co_await pause();
    if (onGetStepConfig) co_return onGetStepConfig(sessionId, stepId);
    StepConfigResponse response;
    // Twenty-six canned tests, health.1.1 through health.1.26.
    for (int i = 1; i <= 26; ++i) response.tests.push_back("health.1." + std::to_string(i));
    co_return response;
}

QCoro::Task<AgentDeployOutcome> MockFennorApi::deployAgents() {
    calls.push_back("deployAgents");
    co_await pause();
    if (onDeployAgents) co_return onDeployAgents();
    co_return allDeployed();
}

QCoro::Task<ContainerDeployment> MockFennorApi::deployContainers(std::string tarDirectory) {
    calls.push_back("deployContainers");
    co_await pause();
    if (onDeployContainers) co_return onDeployContainers(tarDirectory);
    co_return ContainerDeployment{};
}

QCoro::Task<AgentStartOutcome> MockFennorApi::startAgents() {
    calls.push_back("startAgents");
    co_await pause();
    if (onStartAgents) co_return onStartAgents();
    co_return allStarted();
}

QCoro::Task<std::vector<AgentCard>> MockFennorApi::discoverWorkers() {
    calls.push_back("discoverWorkers");
    co_await pause();
    if (onDiscoverWorkers) co_return onDiscoverWorkers();
    std::vector<AgentCard> cards;
    // The same per-node ports as allStarted, without the trailing slash.
    for (std::size_t i = 0; i < submittedIps.size(); ++i)
        cards.push_back(AgentCard{"worker", "validation worker", "http://127.0.0.1:" + std::to_string(9100 + i),
                                  "1.0", false, {}});
    co_return cards;
}

QCoro::AsyncGenerator<ValidationEvent> MockFennorApi::runValidationStream(std::int64_t round,
                                                                          std::string sessionId) {
    calls.push_back("runValidationStream");
    // All events are built up front, before the first pause; the gate is then passed once before
    // each event is handed over.
    std::vector<ValidationEvent> events = onRunValidation ? onRunValidation(round, sessionId) : passingRun();
    // Each event is handed over, not copied: what the reader has taken is no longer held here,
    // so a long run's list shrinks as it is delivered.
    for (ValidationEvent &event : events) {
        co_await pause();
        ++eventsDelivered;
        co_yield std::move(event);
    }
    // Reached only after every event was taken; a reader that leaves the loop early never sees
    // this error.
    if (streamErrorAfterEvents) throw std::runtime_error(*streamErrorAfterEvents);
}

QCoro::Task<std::vector<Json>> MockFennorApi::getSuggestions(std::string sessionId) {
    calls.push_back("getSuggestions");
    co_await pause();
    if (onGetSuggestions) co_return onGetSuggestions(sessionId);
    co_return std::vector<Json>{};
}

QCoro::Task<std::int64_t> MockFennorApi::clearSuggestions(std::string sessionId) {
    calls.push_back("clearSuggestions");
    co_await pause();
    if (onClearSuggestions) co_return onClearSuggestions(sessionId);
    co_return 0;
}

QCoro::Task<GenerateReportResponse> MockFennorApi::generateReport(std::string sessionId) {
    calls.push_back("generateReport");
    co_await pause();
    if (onGenerateReport) co_return onGenerateReport(sessionId);
    co_return GenerateReportResponse{true, std::string("# Validation Report\n\nSession: ") + sessionId + "\n"};
}

}  // namespace velto
