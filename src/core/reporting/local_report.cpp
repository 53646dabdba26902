#include "reporting/local_report.h"

#include <regex>

#include <QDate>

#include "reporting/advisory_findings.h"

namespace velto {

namespace {

// Decodes the UTF-8 sequence that ends at `end` (exclusive) and answers its start, or
// `end - 1` for a stray byte.
std::size_t lastCodePointStart(const std::string &s, std::size_t end, char32_t &cp) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    const auto lead = static_cast<unsigned char>(s[start]);
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (len != end - start) {
        cp = 0xFFFD;
        return end - 1;
    }
    cp = len == 1 ? lead : lead & (0xFF >> (len + 1));
    for (std::size_t i = start + 1; i < end; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return start;
}

bool isTrimmedSpace(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Outside text on one Markdown line: a line break or another control character would start a
// new block (a heading, a list, the end of a table), so each becomes a space.
std::string oneLine(const std::string &text) {
    std::string out = text;
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return out;
}

// Outside text in a table cell: one line, and no "|" that would split the cell.
std::string cell(const std::string &text) {
    std::string out = oneLine(text);
    for (char &c : out)
        if (c == '|') c = '/';
    return out;
}

}  // namespace

std::string trimRight(const std::string &text) {
    std::size_t end = text.size();
    while (end > 0) {
        char32_t cp = 0;
        std::size_t start = lastCodePointStart(text, end, cp);
        if (!isTrimmedSpace(cp)) break;
        end = start;
    }
    return text.substr(0, end);
}

LocalReportComposer::LocalReportComposer(DateProvider date) : m_date(std::move(date)) {}

std::string LocalReportComposer::localDate() {
    return QDate::currentDate().toString(Qt::ISODate).toStdString();
}

std::string isolationLines(const ReportInputs &in) {
    // Node ids become the addresses they stand for, as in the issues.
    static const std::regex nodeId("gpu-node-[0-9]+");
    std::string md;
    for (const auto &text : in.isolation) {
        std::string out;
        std::size_t at = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), nodeId); it != std::sregex_iterator(); ++it) {
            out += text.substr(at, static_cast<std::size_t>(it->position()) - at);
            out += in.addressOf(it->str());
            at = static_cast<std::size_t>(it->position() + it->length());
        }
        out += text.substr(at);
        md += "- " + oneLine(out) + "\n";
    }
    return md;
}

std::string LocalReportComposer::buildLocalReportMarkdown(const ReportInputs &in) const {
    const std::string date = m_date ? m_date() : localDate();
    const bool failed = !in.issues.empty();
    const std::string status = failed ? "FAILED" : "PASSED";
    const std::string throughput = formatFixed(in.throughput, 1);
    const std::string tflops = formatFixed(in.tflops, 1);
    const std::string bandwidth = formatFixed(in.networkBandwidth, 1);

    std::string md;
    md.reserve(2048 + in.issues.size() * 96);
    auto line = [&md](const std::string &text = {}) {
        md += text;
        md += '\n';
    };
    line("# GPU Cluster Performance & Validation Report");
    line();
    line("**Session:** " + oneLine(in.sessionId));
    line("**Report Generated:** " + oneLine(date));
    line();
    line("---");
    line();
    line("## Executive Summary");
    line();
    line("Overall validation status: **" + status + "**.");
    line();
    line("| Metric | Value | Status |");
    line("|--------|-------|--------|");
    line("| Throughput | " + throughput + " | " + status + " |");
    line("| TFLOPS | " + tflops + " | " + status + " |");
    line("| Network Bandwidth | " + bandwidth + " | " + status + " |");
    line();
    line("## 4. Performance Metrics");
    line();
    line("### 4.1 Compute Performance");
    line();
    line("- **Throughput:** " + throughput);
    line("- **TFLOPS:** " + tflops);
    line();
    line("### 4.3 Network Performance");
    line();
    line("- **Network Bandwidth:** " + bandwidth);
    line();
    if (failed) {
        line("## 5. Issues & Recommendations");
        line();
        line("### 5.1 Issues Found");
        line();
        line("| Issue | Affected IPs | Severity |");
        line("|-------|---------------|----------|");
        for (const auto &issue : in.issues) {
            md += "| ";
            md += cell(issue.error);
            md += " | ";
            for (std::size_t i = 0; i < issue.nodes.size(); ++i) {
                if (i) md += ", ";
                md += cell(in.addressOf(issue.nodes[i]));
            }
            md += " | High |\n";
        }
        line();
    }
    if (!in.isolation.empty()) {
        line("### 5.2 Fault Isolation");
        line();
        md += isolationLines(in);
        line();
    }
    line("## 6. Summary & Certification");
    line();
    line("### 6.2 Certification Statement");
    line();
    if (failed)
        line("This cluster is **NOT CERTIFIED**. Please resolve the issues listed above and "
             "re-run validation.");
    else
        line("This cluster is **CERTIFIED** for production GPU workloads as of " + date + ".");
    line();
    line("---");
    line("*Report generated locally.*");
    return md;
}

std::string LocalReportComposer::appendAdvisorySection(const std::string &markdown,
                                                       const ReportInputs &inputs) const {
    if (markdown.find(kAdvisoryHeading) != std::string::npos) return markdown;
    // The findings name hosts by their addresses, as the rest of the report does.
    std::vector<TestResult> results = inputs.testResults;
    if (!inputs.nodeAddresses.empty())
        for (TestResult &record : results) record.node = inputs.addressOf(record.node);
    const auto findings = buildAdvisoryFindings(markdown, results);
    if (findings.empty()) return markdown;
    std::string out = trimRight(markdown);
    out += "\n\n";
    out += kAdvisoryHeading;
    out += "\n\nThese are **non-blocking** findings detected from validation telemetry and "
           "report content. They should be reviewed before production rollout.\n\n";
    for (const auto &finding : findings) {
        out += "- ";
        out += finding;
        out += '\n';
    }
    out += '\n';
    return out;
}

}  // namespace velto
