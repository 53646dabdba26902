#pragma once

#include <string>
#include <vector>

#include "model/json.h"

namespace velto::session {

// What the rule base says about one failed or errored test on one node.
struct RuleSuggestion {
    std::string rule;        // the matching rule's name, kept with the suggestion
    std::string finding;     // what is wrong
    std::string confidence;  // "high", "medium" or "low"
    std::string action;      // what the operator does next
    // The text the client shows: finding, confidence and next step in one paragraph.
    std::string text() const;
};

// The evidence of a result that the rules look at: error texts, the metrics' detail and
// values, and the start of the raw output, lower-cased.
std::string evidenceOf(const Json &result);

// The first rule that fits the test id, the status and the evidence; every failed result gets
// one (the last rules are catch-alls).
RuleSuggestion suggestFor(const std::string &testId, const std::string &status, const Json &result);

// Checks related to a failing host check, re-run by a diagnostic request after it.
std::vector<std::string> relatedHostChecks(const std::string &testId);

}  // namespace velto::session
