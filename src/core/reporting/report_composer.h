#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "clients/ssh/slurm_launcher.h"
#include "model/json.h"
#include "model/resolution_issue.h"
#include "model/validation_event.h"

namespace velto {

// What the finished run left behind, as the report reads it.
struct ReportInputs {
    std::string sessionId = "N/A";
    double throughput = 0.0;
    double tflops = 0.0;
    double networkBandwidth = 0.0;
    std::vector<ResolutionIssue> issues;
    std::vector<TestResult> testResults;
    // The address each node id of the run stands for; a node without one is shown by its id.
    std::map<std::string, std::string> nodeAddresses;
    // The adaptive isolation of failed steps: forecast against actual, findings with evidence.
    std::vector<std::string> isolation;
    // The changes made in the scheduler after the operator confirmed them; absent when none.
    std::optional<std::vector<SchedulerChange>> scheduler;

    // The address of a node id of the run, else the id itself.
    std::string addressOf(const std::string &nodeId) const;
};

struct RunEnd;
class RunViewModel;

// What the run held by a run view model leaves behind for the report.
ReportInputs reportInputsOf(const RunViewModel &model, std::string sessionId);

// What a run's events leave behind for the report: the events applied in order, as the
// window's run view does; `end`, if given, receives how the run ended.
ReportInputs reportInputsOf(const std::vector<ValidationEvent> &events, std::string sessionId, RunEnd *end = nullptr);

// The report of a run: the session service's Markdown when it wrote one (not empty), else the
// local report; then the advisory section, once. `date` (YYYY-MM-DD) heads the local report.
std::string composeReport(const ReportInputs &inputs, const std::optional<std::string> &serviceMarkdown,
                          const std::string &date);
// The same from the run's events.
std::string composeReport(const std::vector<ValidationEvent> &events, const std::optional<std::string> &serviceMarkdown,
                          std::string sessionId, const std::string &date);

}  // namespace velto
