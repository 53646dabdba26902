#include "session/report_composer.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "model/step_config.h"

namespace velto::session {

namespace {

std::string text(const Json &j, const char *key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isFailure(const std::string &status) { return status == "FAILED" || status == "ERROR"; }
bool isPass(const std::string &status) { return status == "PASSED" || status == "SKIPPED"; }

// Table cells must not break the row: "|" and line breaks are replaced.
std::string cell(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '|') out += "\\|";
        else if (c == '\n' || c == '\r') out += ' ';
        else out += c;
    }
    if (out.size() > 300) out = out.substr(0, 297) + "...";
    return out;
}

std::string stepName(const std::string &step) {
    for (const ReverseStep &s : reverseSteps())
        if (s.step == step) return s.name;
    return step;
}

std::string scalarText(const Json &v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number() || v.is_boolean()) return v.dump();
    return {};
}

}  // namespace

std::string historyVerdict(const std::vector<bool> &failedPerRound) {
    if (failedPerRound.empty()) return "passed";
    if (failedPerRound.back()) return "hard";
    for (bool f : failedPerRound)
        if (f) return "marginal";
    return "passed";
}

std::string composeReport(const Json &data, const std::vector<ReportResult> &results, const std::string &date) {
    std::ostringstream md;
    const Json &session = data["session"];
    const Json &nodes = data["nodes"];

    std::int64_t lastRound = 0;
    for (const Json &sub : data["submissions"]) lastRound = std::max(lastRound, sub["round"].get<std::int64_t>());

    // Outcome of the latest round.
    std::int64_t lastTotal = 0, lastFailed = 0, lastPassed = 0;
    for (const ReportResult &r : results) {
        if (r.round != lastRound) continue;
        ++lastTotal;
        const std::string &st = r.status;
        if (isFailure(st)) ++lastFailed;
        else if (isPass(st)) ++lastPassed;
    }
    std::set<std::string> stepsInLast;
    for (const Json &sub : data["submissions"])
        if (sub["round"].get<std::int64_t>() == lastRound) stepsInLast.insert(text(sub, "step"));
    bool lastFailedAny = false;
    for (const Json &sub : data["submissions"])
        if (sub["round"].get<std::int64_t>() == lastRound && sub["failed"].get<std::int64_t>() > 0) lastFailedAny = true;
    const bool complete = stepsInLast.size() == reverseSteps().size();
    const std::string verdict = lastRound == 0 ? "NO RESULTS"
                                : lastFailedAny || lastPassed + lastFailed < lastTotal ? "FAILED"
                                : complete ? "PASSED"
                                           : "INCOMPLETE";

    md << "# Velto Fennor Validation Report\n\n";
    md << "- Session: " << text(session, "id") << "\n";
    md << "- Date: " << date << "\n";
    md << "- Nodes: " << nodes.size() << "\n";
    md << "- Rounds: " << lastRound << "\n";
    md << "- Log records: " << data["log_records"].get<std::int64_t>() << "\n\n";

    md << "## Summary\n\n";
    md << "Result of round " << lastRound << ": **" << verdict << "**. " << lastPassed << " of " << lastTotal
       << " checks passed, " << lastFailed << " failed";
    if (!complete && lastRound > 0)
        md << "; " << stepsInLast.size() << " of " << reverseSteps().size() << " steps ran";
    md << ".\n\n";

    md << "## Steps\n\n| Round | Step | Name | Checks | Failed | Result |\n|---|---|---|---|---|---|\n";
    for (const Json &sub : data["submissions"]) {
        const std::int64_t failed = sub["failed"].get<std::int64_t>();
        md << "| " << sub["round"].get<std::int64_t>() << " | " << text(sub, "step") << " | "
           << cell(stepName(text(sub, "step"))) << " | " << sub["results"].get<std::int64_t>() << " | " << failed
           << " | " << (failed ? "FAILED" : "PASSED") << " |\n";
    }
    md << "\n";

    // Everything across rounds is the host's, keyed by its address: a node id names a
    // position in one round's list, and the list may change between rounds.
    const auto hostOf = [](const Json &row, const char *idKey) {
        const std::string address = text(row, "address");
        return address.empty() ? text(row, idKey) : address;
    };
    const auto hostOfResult = [](const ReportResult &r) -> const std::string & {
        return r.address.empty() ? r.node : r.address;
    };
    // Hosts in the order they first appeared: each round's list, then the current one, then
    // hosts known only from their results.
    std::vector<std::string> hostOrder;
    std::map<std::string, std::vector<std::string>> idsOf;  // host -> the ids it held, in round order
    std::set<std::string> seen;
    const auto noteHost = [&](const std::string &host, const std::string &id) {
        if (host.empty()) return;
        if (seen.insert(host).second) hostOrder.push_back(host);
        auto &ids = idsOf[host];
        if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    if (data.contains("rounds"))
        for (const Json &round : data["rounds"])
            for (const Json &n : round["nodes"]) noteHost(text(n, "address"), text(n, "node_id"));
    // Per host and round: checks and failures; per host and test: failed flag per round.
    std::map<std::string, std::map<std::int64_t, std::pair<int, int>>> perNode;
    std::map<std::string, std::map<std::string, std::map<std::int64_t, bool>>> history;
    for (const ReportResult &r : results) {
        const std::string &host = hostOfResult(r);
        noteHost(host, r.node);
        auto &slot = perNode[host][r.round];
        ++slot.first;
        const bool failed = !isPass(r.status);
        if (failed) ++slot.second;
        bool &f = history[host][r.testId][r.round];
        f = f || failed;
    }
    for (const Json &n : nodes) noteHost(text(n, "address"), text(n, "node_id"));
    const auto idsText = [&](const std::string &host) {
        std::string out;
        for (const std::string &id : idsOf[host]) out += (out.empty() ? "" : ", ") + id;
        return out;
    };
    // "10.0.0.3 (gpu-node-03)": the host, and the id it held where that differs.
    const auto named = [&](const Json &row, const char *idKey) {
        const std::string host = hostOf(row, idKey), id = text(row, idKey);
        return id.empty() || id == host ? host : host + " (" + id + ")";
    };
    const auto namedResult = [&](const ReportResult &r) {
        const std::string &host = hostOfResult(r);
        return r.node.empty() || r.node == host ? host : host + " (" + r.node + ")";
    };

    md << "## Nodes\n\n| Node | Address |";
    for (std::int64_t round = 1; round <= lastRound; ++round) md << " Round " << round << " |";
    md << " Verdict |\n|---|---|";
    for (std::int64_t round = 1; round <= lastRound; ++round) md << "---|";
    md << "---|\n";
    for (const std::string &host : hostOrder) {
        bool hard = false, marginal = false;
        for (const auto &[test, rounds] : history[host]) {
            std::vector<bool> seq;
            for (const auto &[round, failed] : rounds) seq.push_back(failed);
            const std::string v = historyVerdict(seq);
            hard = hard || v == "hard";
            marginal = marginal || v == "marginal";
        }
        const std::string verdict = hard ? "hard failure" : marginal ? "marginal" : perNode.count(host) ? "passed" : "not tested";
        const std::string ids = idsText(host);
        md << "| " << cell(ids.empty() ? host : ids) << " | " << cell(host) << " |";
        const auto &byRound = perNode[host];
        for (std::int64_t round = 1; round <= lastRound; ++round) {
            auto it = byRound.find(round);
            if (it == byRound.end()) md << " – |";
            else md << " " << it->second.first - it->second.second << "/" << it->second.first << " passed |";
        }
        md << " " << verdict << " |\n";
    }
    md << "\n";

    // Open issues: the failures of the latest round, each with its suggestion.
    std::map<std::pair<std::string, std::string>, const Json *> suggestionFor;  // (test, node) -> latest
    for (const Json &sg : data["suggestions"])
        if (sg["round"].get<std::int64_t>() == lastRound)
            suggestionFor[{text(sg, "test_id"), text(sg, "node_id")}] = &sg;
    md << "## Issues\n\n";
    int issues = 0;
    for (const ReportResult &r : results) {
        if (r.round != lastRound || isPass(r.status)) continue;
        ++issues;
        const std::string &test = r.testId, &node = r.node;
        md << "### " << cell(test) << " on " << cell(namedResult(r)) << "\n\n";
        md << "- Status: " << cell(r.status) << "\n";
        if (!r.error.empty()) md << "- Error: " << cell(r.error) << "\n";
        auto it = suggestionFor.find({test, node});
        if (it != suggestionFor.end()) md << "- Suggestion: " << cell(text(*it->second, "suggestion")) << "\n";
        md << "\n";
    }
    if (issues == 0) md << "No open issues.\n\n";

    md << "## Node history\n\n";
    int lines = 0;
    for (const std::string &host : hostOrder) {
        for (const auto &[test, rounds] : history[host]) {
            std::vector<bool> seq;
            for (const auto &[round, failed] : rounds) seq.push_back(failed);
            const std::string v = historyVerdict(seq);
            if (v == "passed") continue;  // most of them: their trail is not written
            std::string trail;
            for (const auto &[round, failed] : rounds) {
                trail += trail.empty() ? "round " : ", round ";
                trail += std::to_string(round);
                trail += failed ? " failed" : " passed";
            }
            ++lines;
            md << "- " << cell(host) << " " << cell(test) << ": "
               << (v == "hard" ? "hard failure" : "marginal (failed, then passed)") << " (" << trail << ")\n";
        }
    }
    if (lines == 0) md << "Every node passed every check it ran.\n";
    md << "\n";

    md << "## Inventory highlights\n\n";
    const Json &inventory = data["inventory"];
    if (inventory.empty()) {
        md << "No inventory was received.\n\n";
    } else {
        // Scalar values that differ between nodes are what an operator looks at first.
        std::map<std::string, std::map<std::string, std::vector<std::string>>> values;  // key -> value -> nodes
        for (const auto &[node, inv] : inventory.items()) {
            if (!inv.is_object()) continue;
            for (const auto &[key, value] : inv.items()) {
                const std::string v = scalarText(value);
                if (!v.empty()) values[key][v].push_back(node);
            }
        }
        md << "Inventory received from " << inventory.size() << " node(s).\n\n";
        int differing = 0;
        for (const auto &[key, byValue] : values) {
            if (byValue.size() < 2) continue;
            ++differing;
            md << "- " << cell(key) << " differs:";
            for (const auto &[value, ns] : byValue) {
                md << " " << cell(value) << " on " << ns.size() << " node(s)";
                if (ns.size() <= 4) {
                    md << " (";
                    for (std::size_t i = 0; i < ns.size(); ++i) md << (i ? ", " : "") << cell(ns[i]);
                    md << ")";
                }
                md << ";";
            }
            md << "\n";
        }
        for (const auto &[key, byValue] : values)
            if (byValue.size() == 1 && byValue.begin()->second.size() == inventory.size())
                md << "- " << cell(key) << ": " << cell(byValue.begin()->first) << " on every node\n";
        if (differing == 0) md << "\nNo differences between nodes.\n";
        md << "\n";
    }

    if (!data["diagnostics"].empty()) {
        md << "## Diagnostics\n\n| Node | Check | Re-runs | Status |\n|---|---|---|---|\n";
        for (const Json &d : data["diagnostics"]) {
            std::string checks;
            if (d["checks"].is_array())
                for (const Json &c : d["checks"]) checks += (checks.empty() ? "" : ", ") + scalarText(c);
            std::string status = text(d, "status");
            if (d["result"].is_object() && !text(d["result"], "status").empty())
                status += " (" + text(d["result"], "status") + ")";
            md << "| " << cell(named(d, "node_id")) << " | " << cell(text(d, "test_id")) << " | " << cell(checks)
               << " | " << cell(status) << " |\n";
        }
        md << "\n";
    }
    return md.str();
}

}  // namespace velto::session
