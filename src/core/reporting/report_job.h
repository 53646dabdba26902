#pragma once

#include <istream>
#include <optional>
#include <string>

#include "model/validation_event.h"
#include "reporting/event_line.h"

namespace velto {

// The report command: reads a run's events (JSON lines) and the session service's Markdown, if
// a file of it is given, composes the report from them (composeReport) and writes it.
struct ReportJob {
    std::string eventsPath;  // "-" reads standard input
    std::string sessionId;
    std::optional<std::string> cloudMarkdownPath;
    std::string outMarkdownPath;
    std::optional<std::string> outPdfPath;
    std::optional<std::string> reportDate;  // YYYY-MM-DD; today when absent
};

enum class ReportJobStatus {
    written,         // both outputs were written
    ioFailure,       // a file could not be read or written
    malformedInput,  // an event line or an option value was malformed; nothing was written
};

struct ReportJobResult {
    ReportJobStatus status = ReportJobStatus::written;
    std::string error;    // for standard error
    std::string summary;  // for standard output
};

// Writes the report as Markdown and, when `outPdfPath` is given, as the PDF of the session
// (dated `date`). Both files are staged and committed together, so a failure leaves no
// partial file; the result says why.
ReportJobResult writeReport(const std::string &markdown, const std::string &sessionId, const std::string &date,
                            const std::string &outMarkdownPath, const std::optional<std::string> &outPdfPath);

// Reads events from `events` (the caller opens the file or passes standard input). Nothing is
// written unless every line was valid and both outputs could be produced.
ReportJobResult runReportJob(const ReportJob &job, std::istream &events);

}  // namespace velto
