/*
 * Matches issues to suggestion objects. Both sides are normalised to trimmed lower case, the test
 * id is checked against the issue id, and then the node is checked against the issue's first node
 * or the id's tail. The first suggestion that fits rebuilds the issue.
 */
#include "controllers/suggestion_matching.h"

#include <QString>

namespace velto {

namespace {
std::string normalised(const std::string &text) { return QString::fromStdString(text).trimmed().toLower().toStdString(); }

// A suggestion's key as text: a missing or null value is "", numbers are written out.
std::string keyText(const Json &suggestion, const char *key) {
    if (!suggestion.is_object()) return {};
    auto it = suggestion.find(key);
    if (it == suggestion.end() || it->is_null()) return {};
    if (it->is_string()) return normalised(it->get<std::string>());
    // Non-string values are written out as JSON, so a test_id of 7 becomes "7" and can fit issue
    // "iss-7".
    return normalised(it->dump());
}

bool endsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

SuggestionMatch matchSuggestion(const ResolutionIssue &issue, const std::vector<Json> &suggestions) {
    // An issue that already has text is returned unchanged and is not counted as matched.
    if (isResolved(issue)) return {issue, false};
    const std::string key = normalised(issue.id);
    const std::string node = issue.nodes.empty() ? std::string() : normalised(issue.nodes.front());
    for (const Json &s : suggestions) {
        const std::string t = keyText(s, "test_id");
        if (t.empty()) continue;  // a suggestion for no test fits no issue
        const std::string n = keyText(s, "node_id");
        const std::string prefix = "iss-" + t;
        // With test "gpu" and node "h4", the ids "iss-gpu", "iss-gpu-h4", or any id containing
        // "iss-gpu-" fit.
        const bool idFits = key == prefix || key == prefix + "-" + n || key.find(prefix + "-") != std::string::npos;
        if (!idFits) continue;
        // The node fits when either side has none, when it equals the issue's first node, or when
        // the id ends in "-h4".
        const bool nodeFits = n.empty() || node.empty() || node == n || endsWith(key, "-" + n);
        if (!nodeFits) continue;
        // The rebuilt issue copies only the id, error and nodes, and its category is set to
        // "validation".
        ResolutionIssue rebuilt;
        rebuilt.id = issue.id;
        rebuilt.category = "validation";
        rebuilt.error = issue.error;
        rebuilt.nodes = issue.nodes;
        auto text = s.find("suggestion");
        // A suggestion without string text still counts as matched, but the issue stays
        // unresolved.
        if (text != s.end() && text->is_string()) rebuilt.suggestion = text->get<std::string>();
        return {std::move(rebuilt), true};
    }
    return {issue, false};
}

}  // namespace velto
