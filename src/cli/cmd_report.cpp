// fennor-cli report: composes the validation report of a recorded run.
#include <fstream>
#include <iostream>

#include "arguments.h"
#include "command_registry.h"
#include "reporting/report_job.h"

namespace velto::cli {
namespace {

// Runs the report command. It parses and checks the options, requires the events, session and
// Markdown output, and rejects a session id that is empty, longer than 256 characters or spans
// more than one line. It then fills a ReportJob and hands runReportJob the events stream, which is
// standard input for '-' and otherwise the opened file. Any error goes to standard error and the
// job's summary to standard output, and the job status becomes the exit code. The static registrar
// below makes the command known under the name "report".
const char *kUsage =
    "Usage: fennor-cli report --events FILE --session ID --out-md FILE [OPTIONS]\n"
    "\n"
    "Applies the events of a validation run (JSON lines as 'fennor-cli validate' prints them)\n"
    "and writes its report: the cloud's Markdown when given, else the locally composed one,\n"
    "with the advisory findings appended once.\n"
    "\n"
    "Options:\n"
    "  --events FILE          the run's events, one JSON object per line; '-' reads stdin\n"
    "  --session ID           the session id shown in the report\n"
    "  --cloud-markdown FILE  take this report text instead of composing the local one\n"
    "  --out-md FILE          write the Markdown report here\n"
    "  --out-pdf FILE         also export the report as PDF here\n"
    "  --date YYYY-MM-DD      report date (default: today's local date)\n"
    "  -h, --help             show this help\n"
    "\n"
    "Exit codes: 0 written, 1 a file could not be read or written, 2 bad usage or a\n"
    "malformed event line (nothing is written then).\n";

// Maps the job status to an exit code. A malformed event line is reported like bad usage (2). The
// trailing return covers any value outside the three enumerators.
int exitCodeOf(ReportJobStatus status) {
    switch (status) {
    case ReportJobStatus::written: return kExitOk;
    case ReportJobStatus::ioFailure: return kExitFailed;
    case ReportJobStatus::malformedInput: return kExitUsage;
    }
    return kExitFailed;
}

int runReport(const std::vector<std::string> &args) {
    QCommandLineParser parser;
    const QCommandLineOption events("events", {}, "FILE"), session("session", {}, "ID"),
        cloudMarkdown("cloud-markdown", {}, "FILE"), outMd("out-md", {}, "FILE"), outPdf("out-pdf", {}, "FILE"),
        date("date", {}, "YYYY-MM-DD");
    parser.addOptions({events, session, cloudMarkdown, outMd, outPdf, date});
    // A parse error ends the command before --help is looked at.
    if (auto error = parseArguments(parser, args)) return usageError("report", *error, kUsage);
    if (parser.isSet(helpOption())) {
        std::cout << kUsage;
        return kExitOk;
    }
    // Required options are checked only after --help, so help works without them.
    if (!parser.isSet(events) || !parser.isSet(session) || !parser.isSet(outMd))
        return usageError("report", "--events, --session and --out-md are required", kUsage);

    const QString sessionText = parser.value(session);
    // Size counts UTF-16 code units. Every control character, for example the '\n' in "a\nb", and
    // the Unicode line and paragraph separators make the id invalid, so it stays one line in the
    // report.
    bool sessionOk = !sessionText.isEmpty() && sessionText.size() <= 256;
    for (QChar c : sessionText)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            sessionOk = false;
    // Empty usage text: only the reason is shown for this error, not the whole usage.
    if (!sessionOk) return usageError("report", "--session must be one line of 1 to 256 characters", "");

    ReportJob job;
    job.eventsPath = parser.value(events).toStdString();
    job.sessionId = parser.value(session).toStdString();
    job.outMarkdownPath = parser.value(outMd).toStdString();
    // Options that were not given leave the job's fields at their defaults; per the usage text,
    // the date then becomes today's local date.
    if (parser.isSet(cloudMarkdown)) job.cloudMarkdownPath = parser.value(cloudMarkdown).toStdString();
    if (parser.isSet(outPdf)) job.outPdfPath = parser.value(outPdf).toStdString();
    if (parser.isSet(date)) job.reportDate = parser.value(date).toStdString();

    ReportJobResult result;
    if (job.eventsPath == "-") {
        result = runReportJob(job, std::cin);
    } else {
        // Binary mode hands the bytes to the job without newline translation.
        std::ifstream in(job.eventsPath, std::ios::binary);
        // An unopenable file ends with exit 1 before any job runs, so nothing is written.
        if (!in) {
            std::cerr << "fennor-cli report: cannot read " << job.eventsPath << "\n";
            return kExitFailed;
        }
        result = runReportJob(job, in);
    }
    // The summary is printed whatever the status, after any error message.
    if (!result.error.empty()) std::cerr << "fennor-cli report: " << result.error << "\n";
    std::cout << result.summary;
    return exitCodeOf(result.status);
}

const CommandRegistrar registrar("report", "Compose the report of a recorded run", runReport);

}  // namespace
}  // namespace velto::cli
