#pragma once

#include <memory>

#include "services/fennor_api.h"

namespace velto {

// Owns the implementation of the cluster operations the page works with (the cloud-backed one
// unless another is handed in) and, when that one has no configured address, the embedded
// session service it talks to.
class ApiProvider {
public:
    // impl null: a CloudFennorApi with the configured cloud address, or with the embedded
    // session service when none is configured (see resolveCloudEndpoint); the provider keeps
    // that service running until it is destroyed.
    explicit ApiProvider(std::unique_ptr<FennorApi> impl = nullptr);
    ~ApiProvider();
    ApiProvider(const ApiProvider &) = delete;
    ApiProvider &operator=(const ApiProvider &) = delete;

    // The implementation that serves every operation.
    FennorApi &api() { return *m_impl; }

    // Stops the implementation's work (once; the destructor does it otherwise).
    void dispose();

    // Whether the provider runs the embedded session service.
    bool embedsSessionService() const { return m_embedded != nullptr; }

private:
    // Declared before m_impl: the implementation (and its cloud client) goes first.
    std::shared_ptr<void> m_embedded;
    std::unique_ptr<FennorApi> m_impl;
    bool m_disposed = false;
};

}  // namespace velto
