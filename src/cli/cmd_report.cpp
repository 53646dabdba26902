// fennor-cli report: composes the validation report of a recorded run.
#include <fstream>
#include <iostream>

#include "command_registry.h"
#include "reporting/report_job.h"

namespace {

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

int runReport(const std::vector<std::string> &args) {
    using namespace velto;
    ReportJob job;
    bool haveEvents = false, haveSession = false, haveOut = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return cli::kExitOk;
        }
        auto value = [&](std::string &out) {
            if (i + 1 >= args.size()) {
                std::cerr << "fennor-cli report: " << a << " needs a value\n" << kUsage;
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--events") {
            if (!value(job.eventsPath)) return cli::kExitUsage;
            haveEvents = true;
        } else if (a == "--session") {
            if (!value(job.sessionId)) return cli::kExitUsage;
            haveSession = true;
        } else if (a == "--out-md") {
            if (!value(job.outMarkdownPath)) return cli::kExitUsage;
            haveOut = true;
        } else if (a == "--cloud-markdown") {
            if (!value(v)) return cli::kExitUsage;
            job.cloudMarkdownPath = v;
        } else if (a == "--out-pdf") {
            if (!value(v)) return cli::kExitUsage;
            job.outPdfPath = v;
        } else if (a == "--date") {
            if (!value(v)) return cli::kExitUsage;
            job.reportDate = v;
        } else {
            std::cerr << "fennor-cli report: unknown option '" << a << "'\n" << kUsage;
            return cli::kExitUsage;
        }
    }
    if (!haveEvents || !haveSession || !haveOut) {
        std::cerr << "fennor-cli report: --events, --session and --out-md are required\n"
                  << kUsage;
        return cli::kExitUsage;
    }

    ReportJobResult result;
    if (job.eventsPath == "-") {
        result = runReportJob(job, std::cin);
    } else {
        std::ifstream in(job.eventsPath, std::ios::binary);
        if (!in) {
            std::cerr << "fennor-cli report: cannot read " << job.eventsPath << "\n";
            return cli::kExitFailed;
        }
        result = runReportJob(job, in);
    }
    if (!result.error.empty()) std::cerr << "fennor-cli report: " << result.error << "\n";
    std::cout << result.summary;
    return result.exitCode;
}

const velto::cli::CommandRegistrar registrar("report", "Compose the report of a recorded run",
                                             runReport);

}  // namespace
