#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include "controllers/controller.h"
#include "controllers/ip_upload_draft.h"
#include "model/cluster_outcome.h"

namespace velto {

class ApiProvider;

// The uploaded node list (file name, address count, addresses) and the operations on it:
// handing it with the SSH settings to the facade and testing every node.
class NodeListController : public Controller {
    Q_OBJECT
    Q_PROPERTY(QString ipListFileName READ ipListFileNameText NOTIFY nodeListChanged)
    Q_PROPERTY(int ipCount READ ipCountValue NOTIFY nodeListChanged)
    Q_PROPERTY(QStringList clusterIps READ clusterIpsList NOTIFY nodeListChanged)

public:
    explicit NodeListController(ApiProvider &provider, QObject *parent = nullptr);

    const std::optional<std::string> &ipListFileName() const { return m_ipListFileName; }
    const std::optional<std::int64_t> &ipCount() const { return m_ipCount; }
    const std::vector<std::string> &clusterIps() const { return m_clusterIps; }

    // Takes over a chosen file: its name, count and addresses.
    void take(const IpUploadDraft &draft);
    // Forgets the list (after a report, for the next cycle).
    void clear();

    // Hands the list to the facade, then tests every node. True when every node answered. The
    // session id the facade reports on the way goes out through sessionIdReceived before the
    // test. Facade errors propagate.
    QCoro::Task<bool> submitAndTest();
    // The same, answering the node test (one record per node with its status).
    QCoro::Task<NodeTestOutcome> submitAndTestNodes();

    // For a list without any address: asks for the first health step's checks instead. True
    // once they arrived; facade errors propagate.
    QCoro::Task<bool> queryFirstStepConfig(std::string sessionId);

signals:
    void nodeListChanged();
    void sessionIdReceived(const QString &sessionId);

private:
    QString ipListFileNameText() const;
    int ipCountValue() const { return static_cast<int>(m_ipCount.value_or(0)); }
    QStringList clusterIpsList() const;

    ApiProvider &m_provider;
    std::optional<std::string> m_ipListFileName;
    std::optional<std::int64_t> m_ipCount;
    std::vector<std::string> m_clusterIps;
};

}  // namespace velto
