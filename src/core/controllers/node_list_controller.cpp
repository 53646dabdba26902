#include "controllers/node_list_controller.h"

namespace velto {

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

QString NodeListController::ipListFileNameText() const {
    return m_ipListFileName ? QString::fromStdString(*m_ipListFileName) : QString();
}

QStringList NodeListController::clusterIpsList() const {
    QStringList list;
    for (const auto &ip : m_clusterIps) list.push_back(QString::fromStdString(ip));
    return list;
}

}  // namespace velto
