#pragma once

#include <string>

#include "model/json.h"

namespace velto::session {

// The session report as Markdown, composed from SessionStore::reportData: summary, per-step and
// per-node tables across all rounds, each open issue with its suggestion, each node's history
// across rounds (a hard failure told apart from a marginal one), inventory highlights and the
// diagnostics. `date` is written as the report date (YYYY-MM-DD).
std::string composeReport(const Json &data, const std::string &date);

// How a node's test behaved across the rounds it ran in: "hard" (failed in its latest
// round), "marginal" (failed, then passed), or "passed".
std::string historyVerdict(const std::vector<bool> &failedPerRound);

}  // namespace velto::session
