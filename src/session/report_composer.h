#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/json.h"

namespace velto::session {

// One stored result as the report reads it (tens of thousands per round: plain rows, not a
// tree). `address` is the host that held the node id in that round, empty when unknown;
// `error` is empty when none was stored.
struct ReportResult {
    std::int64_t round = 0;
    std::string step, testId, node, address, status, error;
};

// The session report as Markdown, composed from SessionStore::reportData (everything but the
// results) and the results in order of round, step and submission: summary, per-step and
// per-node tables across all rounds, each open issue with its suggestion, each node's history
// across rounds (a hard failure told apart from a marginal one), inventory highlights and the
// diagnostics. `date` is written as the report date (YYYY-MM-DD).
std::string composeReport(const Json &data, const std::vector<ReportResult> &results, const std::string &date);

// How a node's test behaved across the rounds it ran in: "hard" (failed in its latest
// round), "marginal" (failed, then passed), or "passed".
std::string historyVerdict(const std::vector<bool> &failedPerRound);

}  // namespace velto::session
