#pragma once

#include <functional>
#include <string>

#include "reporting/report_composer.h"

namespace velto {

// The report the workstation composes itself when the cloud gives none, and the advisory
// section appended to any report (cloud or local) before it is stored.
class LocalReportComposer {
public:
    // Gives the report date as YYYY-MM-DD; by default the local date at the time of the call.
    using DateProvider = std::function<std::string()>;

    explicit LocalReportComposer(DateProvider date = {});

    std::string buildLocalReportMarkdown(const ReportInputs &inputs) const;
    std::string appendAdvisorySection(const std::string &markdown, const ReportInputs &inputs) const;

    // The heading that marks a report as already holding the advisory section.
    static constexpr const char *kAdvisoryHeading = "## Advisory Findings (Auto)";

    // Today's local date as YYYY-MM-DD.
    static std::string localDate();

private:
    DateProvider m_date;
};

// The isolation findings (bisection and adaptive isolation, the forecast against the actual),
// one "- " line each, with node ids written as the addresses they stand for.
std::string isolationLines(const ReportInputs &inputs);

// The heading of the isolation findings appended to a report from the session service,
// which composes its report from the stored results and knows nothing of the isolation.
inline constexpr const char *kIsolationHeading = "## Fault Isolation";

// The text with trailing white space (ASCII and Unicode blanks) removed.
std::string trimRight(const std::string &text);

}  // namespace velto
