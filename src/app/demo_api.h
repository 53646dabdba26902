#pragma once

#include <memory>

#include "services/api_provider.h"

namespace velto::ui {

// The provider the application uses: the cloud-backed one, or with VELTO_API=mock the
// contract's mock (no cluster needed), whose operations then take VELTO_MOCK_DELAY_MS each
// (default 1500), whose validation events arrive VELTO_MOCK_EVENT_MS apart (default 40), and
// whose agent start fails on the last node with VELTO_MOCK_FAIL=start
// (deployment with VELTO_MOCK_FAIL=deploy).
std::unique_ptr<ApiProvider> providerFromEnvironment();

}  // namespace velto::ui
