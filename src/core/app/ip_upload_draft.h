#pragma once

#include <string>
#include <vector>

namespace velto {

// A node list chosen and checked in the upload dialog, not yet taken over by the page.
struct IpUploadDraft {
    std::string fileName;
    int count = 0;
    std::vector<std::string> addresses;
};

}  // namespace velto
