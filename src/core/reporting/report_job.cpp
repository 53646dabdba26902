#include "reporting/report_job.h"

#include <fstream>
#include <sstream>

#include <QDate>
#include <QSaveFile>
#include <QString>

#include "engine/run_view_model.h"
#include "reporting/local_report.h"
#include "reporting/pdf_layout.h"
#include "reporting/pdf_report.h"

namespace velto {

namespace {

const char *outcomeText(RunOutcome outcome) {
    switch (outcome) {
    case RunOutcome::passed: return "passed";
    case RunOutcome::failed: return "failed";
    case RunOutcome::noCompletion: return "ended without a completion event";
    case RunOutcome::streamError: return "stream error";
    }
    return "";
}

// Opens a QSaveFile and writes the bytes; the caller commits.
std::string stage(QSaveFile &file, const std::string &bytes) {
    if (!file.open(QIODevice::WriteOnly)) return file.errorString().toStdString();
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
        static_cast<qint64>(bytes.size()))
        return file.errorString().toStdString();
    return {};
}

// YYYY-MM-DD naming a day of the calendar (2025-13-45 and 2025-02-30 are not).
bool validDate(const std::string &d) {
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (d[i] < '0' || d[i] > '9') return false;
    return QDate::fromString(QString::fromStdString(d), Qt::ISODate).isValid();
}

// The longest event line and the largest report text that are read; more is refused rather
// than held (an endless input such as /dev/zero would otherwise take all memory).
constexpr std::size_t kMaxEventLine = 16u << 20;
constexpr std::size_t kMaxMarkdownBytes = 64u << 20;

// One line without its "\n"; false at the end of the input. `tooLong` is set (and the rest of
// the line left unread) when the line passes `limit`.
bool readLine(std::istream &in, std::string &line, std::size_t limit, bool &tooLong) {
    line.clear();
    tooLong = false;
    std::streambuf *buf = in.rdbuf();
    for (;;) {
        const int c = buf->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            return !line.empty();
        }
        if (c == '\n') return true;
        if (line.size() >= limit) {
            tooLong = true;
            return true;
        }
        line.push_back(char(c));
    }
}

}  // namespace

ReportJobResult runReportJob(const ReportJob &job, std::istream &events) {
    ReportJobResult result;
    if (job.reportDate && !validDate(*job.reportDate)) {
        result.status = ReportJobStatus::malformedInput;
        result.error = "--date must be YYYY-MM-DD";
        return result;
    }

    RunViewModel model;
    model.reset();
    std::string line;
    std::size_t lineNumber = 0, applied = 0;
    bool tooLong = false;
    while (readLine(events, line, kMaxEventLine, tooLong)) {
        ++lineNumber;
        if (tooLong) {
            result.status = ReportJobStatus::malformedInput;
            result.error = "line " + std::to_string(lineNumber) + ": longer than " + std::to_string(kMaxEventLine) +
                           " bytes";
            return result;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        std::string why;
        auto event = parseEventLine(line, why);
        if (!event) {
            result.status = ReportJobStatus::malformedInput;
            result.error = "line " + std::to_string(lineNumber) + ": malformed event: " + why;
            return result;
        }
        model.apply(*event);
        ++applied;
    }
    if (events.bad()) {
        result.status = ReportJobStatus::ioFailure;
        result.error = "could not read the events";
        return result;
    }
    const RunEnd end = model.finishStream();

    ReportInputs inputs;
    inputs.sessionId = job.sessionId;
    inputs.throughput = model.throughput();
    inputs.tflops = model.tflops();
    inputs.networkBandwidth = model.networkBandwidth();
    inputs.issues = model.issues();
    inputs.testResults = model.testResults();
    inputs.isolation = model.isolationLines();
    inputs.nodeAddresses = model.nodeAddresses();

    const std::string date = job.reportDate.value_or(LocalReportComposer::localDate());
    LocalReportComposer composer([date] { return date; });
    std::string markdown;
    if (job.cloudMarkdownPath) {
        std::ifstream in(*job.cloudMarkdownPath, std::ios::binary);
        if (!in) {
            result.status = ReportJobStatus::ioFailure;
            result.error = "cannot read " + *job.cloudMarkdownPath;
            return result;
        }
        std::string text;
        char chunk[65536];
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            text.append(chunk, std::size_t(in.gcount()));
            if (text.size() > kMaxMarkdownBytes) {
                result.status = ReportJobStatus::malformedInput;
                result.error = *job.cloudMarkdownPath + " is larger than " + std::to_string(kMaxMarkdownBytes) + " bytes";
                return result;
            }
        }
        if (in.bad()) {
            result.status = ReportJobStatus::ioFailure;
            result.error = "cannot read " + *job.cloudMarkdownPath;
            return result;
        }
        markdown = std::move(text);
    } else {
        markdown = composer.buildLocalReportMarkdown(inputs);
    }
    markdown = composer.appendAdvisorySection(markdown, inputs);

    std::string pdfBytes;
    if (job.outPdfPath) {
        try {
            pdfBytes = exportPdf(markdown, job.sessionId, date);
        } catch (const std::exception &e) {
            result.status = ReportJobStatus::ioFailure;
            result.error = std::string("PDF export failed: ") + e.what();
            return result;
        }
    }

    // Both files are staged first and committed together, so a failure leaves no partial file.
    QSaveFile mdFile(QString::fromStdString(job.outMarkdownPath));
    std::string failure = stage(mdFile, markdown);
    std::optional<QSaveFile> pdfFile;
    if (failure.empty() && job.outPdfPath) {
        pdfFile.emplace(QString::fromStdString(*job.outPdfPath));
        failure = stage(*pdfFile, pdfBytes);
        if (!failure.empty()) failure = *job.outPdfPath + ": " + failure;
    } else if (!failure.empty()) {
        failure = job.outMarkdownPath + ": " + failure;
    }
    if (failure.empty() && !mdFile.commit())
        failure = job.outMarkdownPath + ": " + mdFile.errorString().toStdString();
    if (failure.empty() && pdfFile && !pdfFile->commit())
        failure = *job.outPdfPath + ": " + pdfFile->errorString().toStdString();
    if (!failure.empty()) {
        result.status = ReportJobStatus::ioFailure;
        result.error = "cannot write " + failure;
        return result;
    }

    result.summary = "Applied " + std::to_string(applied) + " events: run " +
                     outcomeText(end.outcome) + ", " + std::to_string(model.issues().size()) +
                     " issues, " + std::to_string(inputs.testResults.size()) +
                     " test results.\nWrote " + job.outMarkdownPath +
                     (job.outPdfPath ? " and " + *job.outPdfPath : std::string()) + "\n";
    return result;
}

}  // namespace velto
