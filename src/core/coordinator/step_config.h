#pragma once

#include <string>
#include <vector>

namespace velto {

// The test ids of the first health step, as the cloud service lists them.
struct StepConfigResponse {
    std::vector<std::string> tests;
};

}  // namespace velto
