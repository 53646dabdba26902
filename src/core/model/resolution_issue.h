#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velto {

// One open issue of a validation run: id "ISS-" + test id + "-" + node id.
struct ResolutionIssue {
    std::string id;
    std::string category;  // "validation" for every issue of this system
    std::string error;
    std::vector<std::string> nodes;
    std::optional<std::string> suggestion;

    // A copy that carries the given suggestion.
    ResolutionIssue withSuggestion(std::string text) const {
        ResolutionIssue copy = *this;
        copy.suggestion = std::move(text);
        return copy;
    }

    bool operator==(const ResolutionIssue &) const = default;
};

}  // namespace velto
