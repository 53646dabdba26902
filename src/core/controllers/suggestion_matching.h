#pragma once

#include <vector>

#include "model/json.h"
#include "model/resolution_issue.h"

namespace velto {

// How one issue fared against a suggestion list.
struct SuggestionMatch {
    ResolutionIssue issue;  // unchanged, or rebuilt with the matched suggestion
    bool matched = false;   // a suggestion was found for it (even one without text)
};

// Attaches the first fitting suggestion ("test_id", "node_id", "suggestion") to an issue that
// has none yet. Test and node ids are compared trimmed and case-blind; a suggestion without a
// node fits every node of its test.
SuggestionMatch matchSuggestion(const ResolutionIssue &issue, const std::vector<Json> &suggestions);

// An issue counts as resolved once it carries a non-empty suggestion.
inline bool isResolved(const ResolutionIssue &issue) { return issue.suggestion && !issue.suggestion->empty(); }

}  // namespace velto
