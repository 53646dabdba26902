#pragma once

#include <memory>

#include <QString>

namespace velto {

// The session service the cloud client talks to.
struct CloudEndpoint {
    QString url;
    // Sent as a bearer token; empty: none.
    QString token;
    // Keeps the embedded service running while held; null for a configured service.
    std::shared_ptr<void> keepAlive;
    bool embedded() const { return keepAlive != nullptr; }
};

// VELTO_CLOUD_URL (with VELTO_CLOUD_TOKEN) when set. Otherwise the embedded session service of
// this process on 127.0.0.1 (started on first use, stopped when the last holder lets go) with
// its per-process token. When the embedded service cannot start, the reason is logged and the
// default address is answered, so every cloud request fails as it would without a service.
CloudEndpoint resolveCloudEndpoint();

}  // namespace velto
