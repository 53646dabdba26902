#include "controllers/node_list_controller.h"

#include "services/api_provider.h"

namespace velto {

NodeListController::NodeListController(ApiProvider &provider, QObject *parent)
    : Controller(parent), m_provider(provider) {}

void NodeListController::take(const IpUploadDraft &draft) {
    m_ipListFileName = draft.fileName;
    m_ipCount = draft.count;
    m_clusterIps = draft.addresses;
    emit nodeListChanged();
}

void NodeListController::clear() {
    m_ipListFileName.reset();
    m_ipCount.reset();
    m_clusterIps = {};
    emit nodeListChanged();
}

QCoro::Task<bool> NodeListController::submitAndTest() {
    QPointer<NodeListController> self(this);
    const NodeTestOutcome tested = co_await submitAndTestNodes();
    co_return alive(self) && tested.success();
}

QCoro::Task<NodeTestOutcome> NodeListController::submitAndTestNodes() {
    QPointer<NodeListController> self(this);
    const SessionOutcome session = co_await m_provider.submitClusterIps(m_clusterIps);
    // Gone meanwhile: no node was tested (callers check that they are still alive).
    if (!alive(self)) co_return NodeTestOutcome{};
    std::optional<std::string> id = session.sessionId();
    if (!id) id = m_provider.api().sessionId();
    if (id && !id->empty()) emit sessionIdReceived(QString::fromStdString(*id));
    co_return co_await m_provider.testNodes();
}

QCoro::Task<bool> NodeListController::queryFirstStepConfig(std::string sessionId) {
    co_await m_provider.getStepConfig(std::move(sessionId), "health.1");
    co_return true;
}

QString NodeListController::ipListFileNameText() const {
    return m_ipListFileName ? QString::fromStdString(*m_ipListFileName) : QString();
}

QStringList NodeListController::clusterIpsList() const {
    QStringList list;
    for (const auto &ip : m_clusterIps) list.push_back(QString::fromStdString(ip));
    return list;
}

}  // namespace velto
