#include "services/cloud_endpoint.h"

#include <QDebug>

#include "model/settings.h"
#include "session/embedded_session.h"

namespace velto {

CloudEndpoint resolveCloudEndpoint() {
    if (settings::cloudUrlConfigured()) return {settings::cloudBaseUrl(), settings::cloudToken(), nullptr};
    try {
        std::shared_ptr<session::EmbeddedSessionService> service = session::EmbeddedSessionService::shared();
        return {service->url(), QString::fromLatin1(service->token()), service};
    } catch (const std::exception &e) {
        qWarning().noquote() << "[session] the embedded session service did not start:" << e.what();
        return {QString::fromUtf8(settings::kDefaultCloudUrl), {}, nullptr};
    }
}

}  // namespace velto
