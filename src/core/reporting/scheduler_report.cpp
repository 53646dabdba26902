/*
 * Turns test results into drain and resume verdicts per node address, and renders scheduler
 * changes as a Markdown table. The event overload pulls test results out of events and resolves
 * node names against an address list with addressOf. The results overload walks results in order
 * and keeps the first failure reason per address. schedulerSection only formats changes.
 */
#include "reporting/scheduler_report.h"

#include <set>

namespace velto {

namespace {

// The position of a node id "gpu-node-NN" (1-based), 0 when it is none.
std::size_t nodeIndex(const std::string &node) {
    static const std::string prefix = "gpu-node-";
    // "gpu-node-07" gives 7; "gpu-node-" or any non-digit after the prefix gives 0.
    if (node.rfind(prefix, 0) != 0 || node.size() == prefix.size()) return 0;
    std::size_t n = 0;
    for (std::size_t i = prefix.size(); i < node.size(); ++i) {
        // The guard runs before each multiplication, so n stays far below size_t overflow.
        if (node[i] < '0' || node[i] > '9' || n > 1000000) return 0;
        n = n * 10 + static_cast<std::size_t>(node[i] - '0');
    }
    return n;
}

std::string addressOf(const std::string &node, const std::vector<std::string> &addresses) {
    // A result that names an address directly wins. Otherwise, with addresses {A, B}, "gpu-node-2"
    // gives B, and "gpu-node-3" or "gpu-node-0" gives "".
    for (const auto &a : addresses)
        if (a == node) return a;
    const std::size_t i = nodeIndex(node);
    return i >= 1 && i <= addresses.size() ? addresses[i - 1] : std::string();
}

}  // namespace

SchedulerVerdicts schedulerVerdicts(const std::vector<TestResult> &results,
                                    const std::function<std::string(const std::string &)> &addressOfNode) {
    SchedulerVerdicts v;
    std::vector<std::string> order;
    std::set<std::string> seen;
    for (const TestResult &r : results) {
        const std::string address = addressOfNode(r.node);
        if (address.empty()) continue;
        // Addresses are ordered by first appearance; a result whose address is empty is skipped
        // entirely.
        if (seen.insert(address).second) order.push_back(address);
        if (r.failed() && !v.failed.count(address))
            v.failed[address] = slurm::drainReason(r.testId, r.error.value_or(std::string()));
    }
    // passed keeps first-appearance order and leaves out any address with a failure anywhere in
    // the results.
    for (const auto &a : order)
        if (!v.failed.count(a)) v.passed.push_back(a);
    return v;
}

SchedulerVerdicts schedulerVerdicts(const std::vector<ValidationEvent> &events,
                                    const std::vector<std::string> &addresses) {
    std::vector<TestResult> results;
    for (const ValidationEvent &e : events) {
        if (e.type != event_type::testResult || !e.data.is_object()) continue;
        TestResult r = TestResult::of(e);
        if (e.testId) r.testId = *e.testId;
        // Without the agent's error text the event's message names the fault.
        if (!r.error || r.error->empty()) r.error = e.message;
        results.push_back(std::move(r));
    }
    return schedulerVerdicts(results, [&](const std::string &node) { return addressOf(node, addresses); });
}

std::string schedulerSection(const std::vector<SchedulerChange> &changes) {
    std::string md = "## Scheduler\n\n";
    if (changes.empty()) return md + "No node was drained or resumed.\n";
    md += "| Node | Address | Change | Reason | Result |\n|---|---|---|---|---|\n";
    // Escapes '|' as "\|" and turns newlines into spaces, so a value cannot break the table row.
    auto cell = [](std::string s) {
        std::string out;
        for (char c : s) out += c == '|' ? std::string("\\|") : std::string(1, c == '\n' ? ' ' : c);
        return out;
    };
    for (const auto &c : changes) {
        // Any action other than "drain" is shown as resumed. An empty node or reason shows a dash,
        // while an empty address or error stays blank.
        md += "| " + cell(c.node.empty() ? "–" : c.node) + " | " + cell(c.address) + " | " +
              (c.action == "drain" ? "drained" : "resumed") + " | " + cell(c.reason.empty() ? "–" : c.reason) + " | " +
              (c.applied ? std::string("done") : "not applied: " + cell(c.error)) + " |\n";
    }
    return md;
}

}  // namespace velto
