#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto {

// The result of choosing a node list file, not yet taken over by the page.
struct IpUploadDraft {
    std::string fileName;                // as the file chooser reports it (no directory)
    std::optional<std::int64_t> count;   // number of valid addresses; absent when none
    std::vector<std::string> addresses;  // valid addresses in file order, duplicates kept
};

}  // namespace velto
