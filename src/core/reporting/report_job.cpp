/*
 * Runs the report command end to end. runReportJob checks the date option, reads and parses event
 * lines under a size cap, and reads the optional service Markdown under its own cap. It then
 * composes the Markdown and hands it to writeReport. writeReport renders the PDF in memory first,
 * stages both outputs in QSaveFile objects and commits only after both were staged. Each failure
 * returns early with a status and a message, and the summary is filled only on success.
 */
#include "reporting/report_job.h"

#include <fstream>
#include <sstream>

#include <QDate>
#include <QSaveFile>
#include <QString>

#include "engine/run_view_model.h"
#include "reporting/local_report.h"
#include "reporting/pdf_report.h"
#include "reporting/report_composer.h"

namespace velto {

namespace {

const char *outcomeText(RunOutcome outcome) {
    switch (outcome) {
    case RunOutcome::passed: return "passed";
    case RunOutcome::failed: return "failed";
    case RunOutcome::noCompletion: return "ended without a completion event";
    case RunOutcome::streamError: return "stream error";
    }
    // Reached only for a value outside the listed enumerators.
    return "";
}

// Opens a QSaveFile and writes the bytes; the caller commits.
std::string stage(QSaveFile &file, const std::string &bytes) {
    // The caller commits; a QSaveFile that was never committed is discarded when it is destroyed.
    if (!file.open(QIODevice::WriteOnly)) return file.errorString().toStdString();
    if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
        static_cast<qint64>(bytes.size()))
        return file.errorString().toStdString();
    return {};
}

// YYYY-MM-DD naming a day of the calendar (2025-13-45 and 2025-02-30 are not).
bool validDate(const std::string &d) {
    // The shape is checked by hand first, so only exact YYYY-MM-DD text reaches QDate, which then
    // rejects days such as 2025-02-30.
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (d[i] < '0' || d[i] > '9') return false;
    return QDate::fromString(QString::fromStdString(d), Qt::ISODate).isValid();
}

// The longest event line and the largest report text that are read; more is refused rather
// than held (an endless input such as /dev/zero would otherwise take all memory).
constexpr std::size_t kMaxEventLine = 16u << 20;
// 64 << 20 is 67,108,864 bytes; the event line limit above is 16,777,216 bytes.
constexpr std::size_t kMaxMarkdownBytes = 64u << 20;

// One line without its "\n"; false at the end of the input. `tooLong` is set (and the rest of
// the line left unread) when the line passes `limit`.
bool readLine(std::istream &in, std::string &line, std::size_t limit, bool &tooLong) {
    line.clear();
    tooLong = false;
    std::streambuf *buf = in.rdbuf();
    for (;;) {
        // Bytes are taken one at a time from the stream buffer, so a line never grows past limit.
        const int c = buf->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            // A last line without '\n' still counts, and an input ending in '\n' yields no extra
            // empty line.
            return !line.empty();
        }
        if (c == '\n') return true;
        // The byte just read is dropped; the caller stops at the first overlong line, so the rest
        // is never needed.
        if (line.size() >= limit) {
            tooLong = true;
            return true;
        }
        line.push_back(char(c));
    }
}

}  // namespace

ReportJobResult writeReport(const std::string &markdown, const std::string &sessionId, const std::string &date,
                            const std::string &outMarkdownPath, const std::optional<std::string> &outPdfPath) {
    ReportJobResult result;
    std::string pdfBytes;
    // The PDF is rendered before any file is opened, so an export error writes nothing.
    if (outPdfPath) {
        try {
            pdfBytes = exportPdf(markdown, sessionId, date);
        } catch (const std::exception &e) {
            result.status = ReportJobStatus::ioFailure;
            result.error = std::string("PDF export failed: ") + e.what();
            return result;
        }
    }

    // Both files are staged first and committed together, so a failure leaves no partial file.
    QSaveFile mdFile(QString::fromStdString(outMarkdownPath));
    std::string failure = stage(mdFile, markdown);
    std::optional<QSaveFile> pdfFile;
    if (failure.empty() && outPdfPath) {
        pdfFile.emplace(QString::fromStdString(*outPdfPath));
        failure = stage(*pdfFile, pdfBytes);
        // Messages name the path that failed, as "out.pdf: reason", and are later prefixed with
        // "cannot write ".
        if (!failure.empty()) failure = *outPdfPath + ": " + failure;
    } else if (!failure.empty()) {
        failure = outMarkdownPath + ": " + failure;
    }
    // The Markdown is committed first; the PDF commit is tried only when that succeeded.
    if (failure.empty() && !mdFile.commit()) failure = outMarkdownPath + ": " + mdFile.errorString().toStdString();
    if (failure.empty() && pdfFile && !pdfFile->commit())
        failure = *outPdfPath + ": " + pdfFile->errorString().toStdString();
    if (!failure.empty()) {
        result.status = ReportJobStatus::ioFailure;
        result.error = "cannot write " + failure;
    }
    return result;
}

ReportJobResult runReportJob(const ReportJob &job, std::istream &events) {
    ReportJobResult result;
    if (job.reportDate && !validDate(*job.reportDate)) {
        result.status = ReportJobStatus::malformedInput;
        result.error = "--date must be YYYY-MM-DD";
        return result;
    }

    std::vector<ValidationEvent> read;
    std::string line;
    std::size_t lineNumber = 0;
    bool tooLong = false;
    // lineNumber counts blank lines too, so error messages match the file's own line numbers.
    while (readLine(events, line, kMaxEventLine, tooLong)) {
        ++lineNumber;
        if (tooLong) {
            result.status = ReportJobStatus::malformedInput;
            result.error = "line " + std::to_string(lineNumber) + ": longer than " + std::to_string(kMaxEventLine) +
                           " bytes";
            return result;
        }
        // A trailing CR from Windows line ends is removed before the blank check and parsing.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        std::string why;
        auto event = parseEventLine(line, why);
        if (!event) {
            result.status = ReportJobStatus::malformedInput;
            result.error = "line " + std::to_string(lineNumber) + ": malformed event: " + why;
            return result;
        }
        read.push_back(std::move(*event));
    }
    // Only a hard read error counts here; eof after the last line is the normal end.
    if (events.bad()) {
        result.status = ReportJobStatus::ioFailure;
        result.error = "could not read the events";
        return result;
    }

    std::optional<std::string> serviceMarkdown;
    if (job.cloudMarkdownPath) {
        std::ifstream in(*job.cloudMarkdownPath, std::ios::binary);
        if (!in) {
            result.status = ReportJobStatus::ioFailure;
            result.error = "cannot read " + *job.cloudMarkdownPath;
            return result;
        }
        std::string text;
        char chunk[65536];
        // The file is read in 64 KiB chunks and the size is checked after each append, so at most
        // 64 MiB plus one chunk is held before the refusal.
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
        // A file given is the report, even an empty one.
        serviceMarkdown = std::move(text);
    }

    RunEnd end;
    const ReportInputs inputs = reportInputsOf(read, job.sessionId, &end);
    const std::string date = job.reportDate.value_or(LocalReportComposer::localDate());
    std::string markdown;
    // An empty service file skips composeReport, which would fall back to the local report. The
    // output is only the advisory section appended to an empty string, with no isolation or
    // scheduler section.
    if (serviceMarkdown && serviceMarkdown->empty())
        markdown = LocalReportComposer([date] { return date; }).appendAdvisorySection(std::string(), inputs);
    else
        markdown = composeReport(inputs, serviceMarkdown, date);

    const ReportJobResult written = writeReport(markdown, job.sessionId, date, job.outMarkdownPath, job.outPdfPath);
    if (written.status != ReportJobStatus::written) return written;

    // For example: "Applied 3 events: run passed, 1 issues, 4 test results.\nWrote r.md and
    // r.pdf\n".
    result.summary = "Applied " + std::to_string(read.size()) + " events: run " +
                     outcomeText(end.outcome) + ", " + std::to_string(inputs.issues.size()) +
                     " issues, " + std::to_string(inputs.testResults.size()) +
                     " test results.\nWrote " + job.outMarkdownPath +
                     (job.outPdfPath ? " and " + *job.outPdfPath : std::string()) + "\n";
    return result;
}

}  // namespace velto
