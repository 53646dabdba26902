#include "demo_api.h"

#include <chrono>

#include <QCoroTimer>

#include "services/mock/mock_fennor_api.h"

namespace velto::ui {

namespace {

// The mock with a pause before every setup operation, so that the views show their busy states
// as they would with a real cluster.
class PacedMockApi : public MockFennorApi {
public:
    explicit PacedMockApi(std::chrono::milliseconds delay) : m_delay(delay) {}

    QCoro::Task<Json> testNodes() override {
        co_await QCoro::sleepFor(m_delay);
        co_return co_await MockFennorApi::testNodes();
    }
    QCoro::Task<Json> deployAgents() override {
        co_await QCoro::sleepFor(m_delay);
        co_return co_await MockFennorApi::deployAgents();
    }
    QCoro::Task<Json> startAgents() override {
        co_await QCoro::sleepFor(m_delay);
        co_return co_await MockFennorApi::startAgents();
    }
    QCoro::Task<std::vector<AgentCard>> discoverWorkers() override {
        co_await QCoro::sleepFor(m_delay);
        co_return co_await MockFennorApi::discoverWorkers();
    }

private:
    std::chrono::milliseconds m_delay;
};

// A result map in which every node succeeded but the last.
Json lastNodeFails(const MockFennorApi &api, const char *flag, const char *error) {
    Json result = api.perNodeSuccess(flag);
    auto &nodes = result["nodes"];
    if (!nodes.empty()) {
        nodes.back()[flag] = false;
        nodes.back()["error"] = error;
    }
    result["success"] = false;
    return result;
}

}  // namespace

std::unique_ptr<ApiProvider> providerFromEnvironment() {
    if (qEnvironmentVariable("VELTO_API") != QLatin1String("mock")) return std::make_unique<ApiProvider>();
    bool ok = false;
    int delay = qEnvironmentVariableIntValue("VELTO_MOCK_DELAY_MS", &ok);
    if (!ok || delay < 0) delay = 1500;
    auto api = std::make_unique<PacedMockApi>(std::chrono::milliseconds(delay));
    PacedMockApi *raw = api.get();
    const QString fail = qEnvironmentVariable("VELTO_MOCK_FAIL");
    if (fail == QLatin1String("deploy"))
        api->onDeployAgents = [raw] { return lastNodeFails(*raw, "deployed", "agent binary did not answer --version"); };
    if (fail == QLatin1String("start"))
        api->onStartAgents = [raw] { return lastNodeFails(*raw, "started", "health probe timed out after 30 s"); };
    return std::make_unique<ApiProvider>(std::move(api));
}

}  // namespace velto::ui
