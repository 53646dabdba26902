#include "demo_api.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>

#include <QCoroTimer>

#include "clients/ssh/slurm_launcher.h"
#include "services/cloud/deployment_assets.h"
#include "demo_run.h"
#include "services/mock/mock_fennor_api.h"

namespace velto::ui {

namespace {

// The mock with a pause before every setup operation, so that the views show their busy states
// as they would with a real cluster, and a made-up run over the uploaded nodes whose events
// arrive one by one: the first round fails with planted faults (whose suggestions the service
// answers from its second poll on), later rounds pass.
class PacedMockApi : public MockFennorApi {
public:
    PacedMockApi(std::chrono::milliseconds delay, std::chrono::milliseconds eventDelay)
        : m_delay(delay), m_eventDelay(eventDelay) {
        onGetSuggestions = [this](const std::string &) {
            return ++m_suggestionPolls > 1 ? demoSuggestions(m_faults) : std::vector<Json>{};
        };
        // No Markdown from the service: the application composes its own report.
        onGenerateReport = [](const std::string &) { return GenerateReportResponse{true, std::nullopt}; };
    }

    QCoro::AsyncGenerator<ValidationEvent> runValidationStream(std::int64_t round, std::string sessionId) override {
        calls.push_back("runValidationStream");
        (void)sessionId;
        const int nodes = std::max<int>(1, static_cast<int>(submittedIps.size()));
        m_faults = round == 1 ? demoFaults(nodes) : std::vector<PlantedFault>{};
        m_suggestionPolls = 0;
        for (ValidationEvent &event : demoRunEventStream(nodes, m_faults)) {
            co_await QCoro::sleepFor(m_eventDelay);
            ++eventsDelivered;
            co_yield event;
        }
    }

    QCoro::Task<NodeTestOutcome> testNodes() override {
        co_await QCoro::sleepFor(m_delay);
        co_return co_await MockFennorApi::testNodes();
    }
    // The deployment tells how far it has come as a real one does: the agents node by node in
    // the first half of the pause, then the NVIDIA archives one by one.
    QCoro::Task<AgentDeployOutcome> deployAgents() override {
        const DeployProgressSink progress = deployProgress;
        const std::size_t nodes = submittedIps.size();
        std::vector<const char *> archives;
        for (const auto &a : deployment::imageArchives())
            if (std::string_view(a.vendor) == "nvidia") archives.push_back(a.file);
        const auto agentPause = m_delay / 2 / (nodes + 1);
        const auto archivePause = m_delay / 2 / std::max<std::size_t>(archives.size(), 1);
        for (std::size_t k = 0; k <= nodes; ++k) {
            if (progress) progress({DeployProgress::Phase::agents, k, nodes, {}});
            co_await QCoro::sleepFor(agentPause);
        }
        for (std::size_t k = 0; k < archives.size(); ++k) {
            if (progress) progress({DeployProgress::Phase::images, k, archives.size(), archives[k]});
            co_await QCoro::sleepFor(archivePause);
        }
        co_return co_await MockFennorApi::deployAgents();
    }
    QCoro::Task<AgentStartOutcome> startAgents() override {
        co_await QCoro::sleepFor(m_delay);
        co_return co_await MockFennorApi::startAgents();
    }
    QCoro::Task<std::vector<AgentCard>> discoverWorkers() override {
        co_await QCoro::sleepFor(m_delay);
        co_return co_await MockFennorApi::discoverWorkers();
    }

    // With "Start agents with Slurm" chosen, the demonstration plays the scheduler too: every
    // uploaded node is one of its nodes ("gpuN", as the inventory names the hosts), idle until
    // a verdict drains it; a drain and a resume change its state as the scheduler would.
    void setSlurm(std::optional<SlurmOptions> options) override {
        calls.push_back("setSlurm");
        m_scheduler = options.has_value();
    }
    bool handsVerdictsToScheduler() const override { return m_scheduler; }
    QCoro::Task<std::vector<SlurmNode>> schedulerNodes() override {
        calls.push_back("schedulerNodes");
        co_await QCoro::sleepFor(m_delay / 3);
        co_return schedulerView();
    }
    QCoro::Task<std::vector<SchedulerChange>> applySchedulerVerdicts(std::map<std::string, std::string> failed,
                                                                     std::vector<std::string> passed) override {
        calls.push_back("applySchedulerVerdicts");
        co_await QCoro::sleepFor(m_delay / 3);
        const std::vector<SlurmNode> known = schedulerView();
        std::vector<SchedulerChange> changes;
        for (const auto &[address, reason] : failed) {
            const SlurmNode *n = slurm::findNode(known, address);
            SchedulerChange c{address, n ? n->name : std::string(), "drain", reason, n != nullptr,
                              n ? std::string() : "not a node of the Slurm cluster"};
            if (n) m_drained[address] = reason;
            changes.push_back(std::move(c));
        }
        for (const auto &address : passed) {
            const SlurmNode *n = slurm::findNode(known, address);
            if (!n || n->reason.rfind(slurm::kReasonPrefix, 0) != 0) continue;
            m_drained.erase(address);
            changes.push_back({address, n->name, "resume", "", true, ""});
        }
        co_return changes;
    }

private:
    std::vector<SlurmNode> schedulerView() const {
        std::vector<SlurmNode> nodes;
        for (std::size_t i = 0; i < submittedIps.size(); ++i) {
            const std::string name = "gpu" + std::to_string(i + 1);
            const auto drained = m_drained.find(submittedIps[i]);
            nodes.push_back({name, name, submittedIps[i], drained != m_drained.end() ? "drained" : "idle",
                             drained != m_drained.end() ? drained->second : "none"});
        }
        return nodes;
    }

    bool m_scheduler = false;
    std::map<std::string, std::string> m_drained;  // address -> reason
    std::chrono::milliseconds m_delay;
    std::chrono::milliseconds m_eventDelay;
    std::vector<PlantedFault> m_faults;
    int m_suggestionPolls = 0;
};

// An outcome in which every node succeeded but the last.
template <class Outcome, class Flag>
Outcome lastNodeFails(Outcome outcome, Flag flag, const char *error) {
    if (!outcome.nodes.empty()) {
        outcome.nodes.back().*flag = false;
        outcome.nodes.back().error = error;
    }
    return outcome;
}

}  // namespace

std::unique_ptr<ApiProvider> providerFromEnvironment() {
    if (qEnvironmentVariable("VELTO_API") != QLatin1String("mock")) return std::make_unique<ApiProvider>();
    bool ok = false;
    int delay = qEnvironmentVariableIntValue("VELTO_MOCK_DELAY_MS", &ok);
    if (!ok || delay < 0) delay = 1500;
    int eventDelay = qEnvironmentVariableIntValue("VELTO_MOCK_EVENT_MS", &ok);
    if (!ok || eventDelay < 0) eventDelay = 40;
    auto api = std::make_unique<PacedMockApi>(std::chrono::milliseconds(delay), std::chrono::milliseconds(eventDelay));
    PacedMockApi *raw = api.get();
    const QString fail = qEnvironmentVariable("VELTO_MOCK_FAIL");
    if (fail == QLatin1String("deploy"))
        api->onDeployAgents = [raw] {
            return lastNodeFails(raw->allDeployed(), &AgentInstall::deployed, "agent binary did not answer --version");
        };
    if (fail == QLatin1String("start"))
        api->onStartAgents = [raw] {
            return lastNodeFails(raw->allStarted(), &AgentStart::started, "health probe timed out after 30 s");
        };
    return std::make_unique<ApiProvider>(std::move(api));
}

}  // namespace velto::ui
