#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QtQmlIntegration/qqmlintegration.h>
#include <QString>
#include <QStringList>

#include "controllers/controller.h"
#include "controllers/ip_upload_draft.h"

namespace velto {

// The uploaded node list: file name, address count, addresses. The setup flow checks it.
class NodeListController : public Controller {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the page of the application")
    Q_PROPERTY(QString ipListFileName READ ipListFileNameText NOTIFY nodeListChanged)
    Q_PROPERTY(int ipCount READ ipCountValue NOTIFY nodeListChanged)
    Q_PROPERTY(QStringList clusterIps READ clusterIpsList NOTIFY nodeListChanged)

public:
    using Controller::Controller;

    const std::optional<std::string> &ipListFileName() const { return m_ipListFileName; }
    const std::optional<std::int64_t> &ipCount() const { return m_ipCount; }
    const std::vector<std::string> &clusterIps() const { return m_clusterIps; }

    // Takes over a chosen file: its name, count and addresses.
    void take(const IpUploadDraft &draft);
    // Forgets the list (after a report, for the next cycle).
    void clear();

signals:
    void nodeListChanged();

private:
    QString ipListFileNameText() const;
    int ipCountValue() const { return static_cast<int>(m_ipCount.value_or(0)); }
    QStringList clusterIpsList() const;

    std::optional<std::string> m_ipListFileName;
    std::optional<std::int64_t> m_ipCount;
    std::vector<std::string> m_clusterIps;
};

}  // namespace velto
