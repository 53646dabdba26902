/*
 * Chooses and owns the cluster API implementation. When none is handed in, it builds a cloud
 * client from the resolved endpoint and keeps the endpoint's keepAlive in m_embedded.
 */
#include "services/api_provider.h"

#include "services/cloud/cloud_fennor_api.h"
#include "services/cloud_endpoint.h"

namespace velto {

namespace {
std::unique_ptr<FennorApi> cloudBacked(std::shared_ptr<void> &keepAlive) {
    CloudEndpoint endpoint = resolveCloudEndpoint();
    auto api = std::make_unique<CloudFennorApi>(endpoint.url);
    api->cloudClient().setBearerToken(endpoint.token);
    keepAlive = std::move(endpoint.keepAlive);
    return api;
}
}  // namespace

ApiProvider::ApiProvider(std::unique_ptr<FennorApi> impl)
    : m_impl(impl ? std::move(impl) : cloudBacked(m_embedded)) {}

ApiProvider::~ApiProvider() {
    if (!m_disposed) dispose();
}

void ApiProvider::dispose() {
    // Calls after the first, including the destructor's, do nothing.
    if (m_disposed) return;
    m_disposed = true;
    m_impl->dispose();
}

}  // namespace velto
