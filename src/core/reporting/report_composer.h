#pragma once

#include <map>
#include <string>
#include <vector>

#include "model/resolution_issue.h"
#include "model/json.h"

namespace velto {

// What the finished run left behind, as the report reads it.
struct ReportInputs {
    std::string sessionId = "N/A";
    double throughput = 0.0;
    double tflops = 0.0;
    double networkBandwidth = 0.0;
    std::vector<ResolutionIssue> issues;
    std::vector<Json> testResults;  // "test_id", "node", "status", "metrics", "raw_output"
    // The address each node id of the run stands for; a node without one is shown by its id.
    std::map<std::string, std::string> nodeAddresses;
    // The adaptive isolation of failed steps: forecast against actual, findings with evidence.
    std::vector<std::string> isolation;

    // The address of a node id of the run, else the id itself.
    std::string addressOf(const std::string &nodeId) const;
};

// Composes the local Markdown report and appends the advisory section.
class ReportComposer {
public:
    virtual ~ReportComposer() = default;
    virtual std::string buildLocalReportMarkdown(const ReportInputs &inputs) const = 0;
    virtual std::string appendAdvisorySection(const std::string &markdown,
                                              const ReportInputs &inputs) const = 0;
};

}  // namespace velto
