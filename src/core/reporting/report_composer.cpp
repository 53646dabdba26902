/*
 * Builds a run's report Markdown. reportInputsOf replays the events through a RunViewModel and
 * copies out its figures, issues, results, isolation lines and node addresses. composeReport then
 * picks the service's Markdown or the local report, and appends the isolation, advisory and
 * scheduler sections.
 */
#include "reporting/report_composer.h"

#include "reporting/scheduler_report.h"

#include "engine/run_view_model.h"
#include "reporting/local_report.h"

namespace velto {

std::string ReportInputs::addressOf(const std::string &nodeId) const {
    // The map is searched by nodeKey(nodeId), not by the raw id; a miss returns the id unchanged.
    auto it = nodeAddresses.find(nodeKey(nodeId));
    return it == nodeAddresses.end() ? nodeId : it->second;
}

ReportInputs reportInputsOf(const std::vector<ValidationEvent> &events, std::string sessionId, RunEnd *end) {
    RunViewModel model;
    model.reset();
    for (const ValidationEvent &event : events) model.apply(event);
    // finishStream is called once every event has been applied; its result reaches the caller only
    // when end is not null.
    const RunEnd finished = model.finishStream();
    if (end) *end = finished;
    return reportInputsOf(model, std::move(sessionId));
}

ReportInputs reportInputsOf(const RunViewModel &model, std::string sessionId) {
    ReportInputs inputs;
    inputs.sessionId = std::move(sessionId);
    inputs.throughput = model.throughput();
    inputs.tflops = model.tflops();
    inputs.networkBandwidth = model.networkBandwidth();
    inputs.issues = model.issues();
    inputs.testResults = model.testResults();
    inputs.isolation = model.isolationLines();
    inputs.nodeAddresses = model.nodeAddresses();
    return inputs;
}

std::string composeReport(const ReportInputs &inputs, const std::optional<std::string> &serviceMarkdown,
                          const std::string &date) {
    const LocalReportComposer composer([date] { return date; });
    const bool fromService = serviceMarkdown && !serviceMarkdown->empty();
    std::string base = fromService ? *serviceMarkdown : composer.buildLocalReportMarkdown(inputs);
    // The isolation lines are added to service Markdown only when its text lacks the isolation
    // heading, so a report that already carries it gets no second copy.
    if (fromService && !inputs.isolation.empty() && base.find(kIsolationHeading) == std::string::npos) {
        // Sections are separated by one blank line: text ending in '\n' gets one more, and other
        // text gets two.
        base += (base.empty() || base.back() == '\n' ? "\n" : "\n\n");
        base += std::string(kIsolationHeading) + "\n\n" + isolationLines(inputs);
    }
    std::string markdown = composer.appendAdvisorySection(base, inputs);
    if (inputs.scheduler)
        markdown += (markdown.empty() || markdown.back() == '\n' ? "\n" : "\n\n") + schedulerSection(*inputs.scheduler);
    return markdown;
}

std::string composeReport(const std::vector<ValidationEvent> &events, const std::optional<std::string> &serviceMarkdown,
                          std::string sessionId, const std::string &date) {
    return composeReport(reportInputsOf(events, std::move(sessionId)), serviceMarkdown, date);
}

}  // namespace velto
