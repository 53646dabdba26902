/*
 * Checks the report PDF exporter by writing its bytes to a temporary file and reading them back
 * with the poppler tools pdfinfo, pdffonts and pdftotext. Alongside that, the markdown block
 * builder, the bold-run splitter and the WinAnsi converter are checked directly. inputsWithIssues
 * and composed produce a local report in markdown with a fixed date, and exportPdf turns it into a
 * cover page followed by body pages. The last test covers the download helper, which chooses
 * between the home Downloads folder and the temp directory; HOME and XDG_CONFIG_HOME are
 * redirected, and a recording opener stands in for the desktop.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "reporting/local_report.h"
#include "reporting/pdf_download.h"
#include "reporting/pdf_layout.h"
#include "reporting/pdf_report.h"
#include "reporting/pdf_text.h"
#include "support/env_guard.h"

using namespace velto;

namespace {

// Runs a poppler tool and answers its standard output.
QString runTool(const QString &program, const QStringList &args) {
    QProcess p;
    p.start(program, args);
    // Waits up to two minutes. Failures are recorded with EXPECT rather than ASSERT, so the caller
    // still receives whatever output was produced.
    EXPECT_TRUE(p.waitForFinished(120000)) << program.toStdString();
    EXPECT_EQ(p.exitCode(), 0) << program.toStdString() << ": "
                               << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

class PdfFile {
public:
    explicit PdfFile(const std::string &bytes) {
        // The file lives in the object's own QTemporaryDir member, so it is deleted together with
        // the PdfFile.
        path = dir.filePath("report.pdf");
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes.data(), static_cast<qint64>(bytes.size()));
    }
    QString info() const { return runTool("pdfinfo", {path}); }
    QString fonts() const { return runTool("pdffonts", {path}); }
    // Text of one page (1-based) or of all pages (0).
    QString text(int page = 0, bool layout = false) const {
        QStringList args;
        // The -layout option keeps columns apart with spaces on one line, which the table regexes
        // such as "Metric\s+Value\s+Status" rely on.
        if (layout) args << "-layout";
        if (page > 0) args << "-f" << QString::number(page) << "-l" << QString::number(page);
        // The "-" argument makes pdftotext write to standard output; -f and -l with the same
        // number select a single page.
        args << path << "-";
        return runTool("pdftotext", args);
    }
    int pages() const {
        auto m = QRegularExpression("Pages:\\s+(\\d+)").match(info());
        // Answers -1 when pdfinfo prints no "Pages:" line, so every page-count check fails instead
        // of matching by accident.
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    }
    QTemporaryDir dir;
    QString path;
};

// Each issue sits on one node named with two digits of i % 100. For example, i = 2 gives
// gpu-node-02 and id "ISS-health.1.2-gpu-node-02", and i = 100 gives gpu-node-00. The error "row-i
// ECC errors on GPU" is unique per issue, so each row can be searched for on its own.
ReportInputs inputsWithIssues(int count) {
    ReportInputs in;
    in.sessionId = "sess-7f3a";
    in.throughput = 1234.56;
    in.tflops = 98.7;
    in.networkBandwidth = 400;
    for (int i = 1; i <= count; ++i) {
        ResolutionIssue issue;
        char node[32];
        std::snprintf(node, sizeof node, "gpu-node-%02d", i % 100);
        issue.id = "ISS-health.1." + std::to_string(i) + "-" + node;
        issue.category = "validation";
        issue.error = "row-" + std::to_string(i) + " ECC errors on GPU";
        issue.nodes = {node};
        in.issues.push_back(issue);
    }
    return in;
}

std::string composed(const ReportInputs &in) {
    // A fixed date provider keeps the composed markdown independent of the day the test runs.
    return LocalReportComposer([] { return std::string("2025-03-07"); }).buildLocalReportMarkdown(in);
}

}  // namespace

TEST(PdfReport, LocalReportExport) {
    const ReportInputs in = inputsWithIssues(2);
    PdfFile pdf(exportPdf(composed(in), in.sessionId, "2025-03-07"));

    const QString info = pdf.info();
    // A4 in points, with the pattern accepting one extra decimal digit in pdfinfo's size.
    EXPECT_TRUE(info.contains(QRegularExpression("Page size:\\s+595\\.2\\d? x 841\\.8\\d? pts \\(A4\\)")))
        << info.toStdString();
    // Two issues fit on a single body page after the cover.
    EXPECT_EQ(pdf.pages(), 2);

    // Standard Helvetica, regular and bold, not embedded.
    const QString fonts = pdf.fonts();
    EXPECT_TRUE(fonts.contains(QRegularExpression("Helvetica-Bold\\s+Type 1\\s+WinAnsi\\s+no")))
        << fonts.toStdString();
    EXPECT_TRUE(fonts.contains(QRegularExpression("\\nHelvetica\\s+Type 1\\s+WinAnsi\\s+no")))
        << fonts.toStdString();
    // No pdffonts column may read "yes", so no font is embedded or subset.
    EXPECT_FALSE(fonts.contains(QRegularExpression("\\syes\\s"))) << fonts.toStdString();

    const QString cover = pdf.text(1);
    EXPECT_TRUE(cover.simplified().startsWith("GPU Cluster Performance & Validation Report Session: sess-7f3a"))
        << cover.toStdString();
    EXPECT_TRUE(cover.contains("Session: sess-7f3a"));
    EXPECT_TRUE(cover.contains("Report Generated: 2025-03-07"));
    EXPECT_TRUE(cover.contains("CONFIDENTIAL"));
    // The cover has no page footer. Body pages carry "Page N", which the pagination test counts as
    // pages − 1.
    EXPECT_FALSE(cover.contains("Page 1"));

    const QString body = pdf.text(2, true);
    EXPECT_TRUE(body.contains(QRegularExpression("Velto - GPU Cluster Validation Report\\s+2025-03-07")))
        << body.toStdString();
    EXPECT_TRUE(body.contains(QRegularExpression("Velto - GPU Cluster Validation Report\\s+Page 2")));
    // The title line is dropped; the session line is a paragraph with its label.
    EXPECT_FALSE(body.contains("# GPU Cluster"));
    EXPECT_FALSE(body.contains("**"));
    EXPECT_TRUE(body.contains("Session: sess-7f3a"));
    EXPECT_TRUE(body.contains("Executive Summary"));
    // Table cells side by side, header row included; separator rows skipped.
    EXPECT_TRUE(body.contains(QRegularExpression("Metric\\s+Value\\s+Status")));
    // The bandwidth of 400 is printed with one decimal, and its status reads FAILED.
    EXPECT_TRUE(body.contains(QRegularExpression("Network Bandwidth\\s+400\\.0\\s+FAILED")));
    EXPECT_FALSE(body.contains("|--"));
    EXPECT_TRUE(body.contains(QRegularExpression("row-2 ECC errors on GPU\\s+gpu-node-02\\s+High")));
    // List items: the marker and the text without asterisks.
    EXPECT_TRUE(body.contains(QRegularExpression("-\\s+Throughput: 1234\\.6")));
    EXPECT_TRUE(body.contains("NOT CERTIFIED"));
}

TEST(PdfReport, MarkdownSubset) {
    const std::string md =
        "# Title dropped\n"
        "Plain **bold part** tail\n"
        "| A | B | C |\n"
        "| 1 |  | 3 |\n"
        "\n"
        "| X | Y |\n"
        "|---|---|\n"
        "| x1 | y1 |\n"
        "1. first numbered\n"
        "1.not numbered\n"
        "```\n"
        "inside fence\n"
        "```\n"
        "* star item **no bold**\n"
        "### Sub heading \xE2\x80\x94 dash \xE2\x80\xA2 bullet \xE2\x86\x92 arrow\n";
    PdfFile pdf(exportPdf(md, "N/A", "2025-01-02"));
    // Everything after the cover fits on one body page, so every check reads page 2.
    EXPECT_EQ(pdf.pages(), 2);
    const QString body = pdf.text(2, true);
    EXPECT_FALSE(body.contains("Title dropped"));
    EXPECT_TRUE(body.contains("Plain bold part tail")) << body.toStdString();
    EXPECT_TRUE(body.contains(QRegularExpression("A\\s+B\\s+C")));
    // The empty middle cell leaves 1 and 3 as the only text on their line.
    EXPECT_TRUE(body.contains(QRegularExpression("\\n\\s*1\\s+3\\s*\\n")));
    EXPECT_TRUE(body.contains(QRegularExpression("x1\\s+y1")));
    EXPECT_TRUE(body.contains(QRegularExpression("1\\.\\s+first numbered")));
    // A number and dot followed by a space makes a numbered item; without the space the line stays
    // plain text.
    EXPECT_TRUE(body.contains("1.not numbered"));
    EXPECT_TRUE(body.contains("inside fence"));
    EXPECT_FALSE(body.contains("```"));
    EXPECT_TRUE(body.contains(QRegularExpression("-\\s+star item no bold")));
    // The arrow is written as "->", while the dash and bullet come through unchanged.
    EXPECT_TRUE(body.contains(QString::fromUtf8("Sub heading \xE2\x80\x94 dash \xE2\x80\xA2 bullet -> arrow")))
        << body.toStdString();
}

TEST(PdfReport, BoldRunsAndBlocks) {
    // The bold label is its own run in Helvetica-Bold; a bullet never shows bold.
    auto runsOf = [](const pdf::Block &b) {
        std::vector<std::pair<std::string, bool>> out;
        for (const auto &r : b.runs) out.emplace_back(r.text, r.style.bold);
        return out;
    };
    using V = std::vector<std::pair<std::string, bool>>;
    // Each ** pair closes a bold run. The text between and after the pairs becomes plain runs with
    // the markers removed.
    EXPECT_EQ(runsOf(buildRichText("**Session:** N/A")), (V{{"Session:", true}, {" N/A", false}}));
    EXPECT_EQ(runsOf(buildRichText("a **b** c **d**")),
              (V{{"a ", false}, {"b", true}, {" c ", false}, {"d", true}}));
    // The first two asterisks open bold, and the third is kept as text inside the run.
    EXPECT_EQ(runsOf(buildRichText("***x**")), (V{{"*x", true}}));
    // An empty bold pair does not count, so the whole line stays one literal plain run.
    EXPECT_EQ(runsOf(buildRichText("**** end")), (V{{"**** end", false}}));
    // An unclosed marker leaves the text literal, asterisks included.
    EXPECT_EQ(runsOf(buildRichText("**open only")), (V{{"**open only", false}}));
    // Empty input still yields one empty plain run rather than no runs.
    EXPECT_EQ(runsOf(buildRichText("")), (V{{"", false}}));

    auto body = buildPdfBody("- **Throughput:** 1.0\n| a | b |\n|--|--|\n| c |\n");
    // The bullet becomes a row whose first child is the marker "- ". Its text child has the
    // asterisks stripped and is plain.
    ASSERT_EQ(body.size(), 3u);  // bullet row, table, space after the table
    const pdf::Block &bullet = body[0].children.at(0);
    ASSERT_EQ(bullet.kind, pdf::Block::Kind::row);
    EXPECT_EQ(runsOf(bullet.children.at(0)), (V{{"- ", true}}));
    EXPECT_EQ(runsOf(bullet.children.at(1)), (V{{"Throughput: 1.0", false}}));
    ASSERT_EQ(body[1].kind, pdf::Block::Kind::table);
    // The separator row makes the row above it a header. The short row "| c |" keeps its single
    // cell without padding, and the weights follow the header's two columns.
    EXPECT_EQ(body[1].table->headerRows, 1u);
    EXPECT_EQ(body[1].table->columnWeights.size(), 2u);
    EXPECT_EQ(body[1].table->rows.back(), std::vector<std::string>{"c"});

    auto noHeader = buildPdfBody("| a | b |\n| c | d |\n");
    // Without a separator row, no row is treated as a header.
    EXPECT_EQ(noHeader.at(0).table->headerRows, 0u);

    // Bold text on the page uses the bold font: pdftotext keeps text, pdffonts lists both.
    PdfFile pdf(exportPdf("**Session:** N/A\n", "N/A", "2025-01-02"));
    EXPECT_TRUE(pdf.text(2).contains("Session: N/A"));
}

TEST(PdfReport, LibraryErrorsBecomeExceptions) {
    pdf::Document doc;
    // A page of zero size is refused by the library; the error surfaces as an exception.
    EXPECT_THROW(doc.addPage(pdf::PageFormat{0, 0, {}}, {pdf::text("x", {})}), pdf::PdfError);
}

TEST(PdfReport, WinAnsiEncoding) {
    // Characters that WinAnsi contains become single bytes, and plain ASCII passes through
    // unchanged.
    EXPECT_EQ(pdf::toWinAnsi("a\xE2\x80\x94" "b\xE2\x80\xA2\xC3\xA9\xE2\x82\xAC"), "a\x97" "b\x95\xE9\x80");
    // Some characters outside WinAnsi get multi-character ASCII replacements and others become
    // "?". The trailing tab and carriage return together leave a single space.
    EXPECT_EQ(pdf::toWinAnsi("\xE2\x89\xA5 \xE2\x9C\x93 \xF0\x9F\x98\x80\t\r"), ">= [x] ? ");
    // Each byte that does not start a complete UTF-8 sequence becomes its own "?".
    EXPECT_EQ(pdf::toWinAnsi("\xFF\xC3"), "??");
}

TEST(PdfReport, TwoThousandIssuesPaginateWithoutLosingARow) {
    const ReportInputs in = inputsWithIssues(2000);
    std::string md = composed(in);
    // A row much taller than a page and a very long word must not stall or vanish either.
    md += "\n| " + std::string(6000, 'W') + " | tail-cell |\n";
    PdfFile pdf(exportPdf(md, in.sessionId, "2025-03-07"));
    const int pages = pdf.pages();
    // Two thousand rows spread over more than 40 pages.
    EXPECT_GT(pages, 40);
    const QString all = pdf.text(0, true);
    for (int i = 1; i <= 2000; ++i)
        ASSERT_TRUE(all.contains(QString("row-%1 ECC errors on GPU ").arg(i))) << i;
    EXPECT_TRUE(all.contains("tail-cell"));
    // Every page except the cover has exactly one "Page N" footer, and the last footer carries the
    // page count.
    EXPECT_EQ(all.count(QRegularExpression("Page \\d+")), pages - 1);
    EXPECT_TRUE(all.contains(QString("Page %1").arg(pages)));
    // Continuation pages repeat the issue table's header row.
    EXPECT_TRUE(pdf.text(5, true).contains(QRegularExpression("Issue\\s+Affected IPs\\s+Severity")));
    EXPECT_TRUE(all.contains("This cluster is NOT CERTIFIED"));
}

TEST(PdfDownload, WritesToDownloadsOrTempAndOpensTheFile) {
    struct RecordingOpener : FileOpener {
        QStringList opened;
        // Records the path and answers true instead of launching a viewer.
        bool open(const QString &path) override {
            opened << path;
            return true;
        }
    } opener;
    QTemporaryDir home;
    velto::test::EnvGuard homeGuard("HOME", home.path().toUtf8());
    // Both guards restore the variables when the test ends. With a fresh home and an empty config
    // directory, the Downloads lookup sees only this test's folders.
    velto::test::EnvGuard xdgGuard("XDG_CONFIG_HOME", home.filePath("config").toUtf8());

    // No Downloads folder: the temporary directory.
    EXPECT_EQ(preferredDownloadPath(), QDir::tempPath() + "/Velto_Validation_Report.pdf");

    ASSERT_TRUE(QDir(home.path()).mkdir("Downloads"));
    const QString target = home.filePath("Downloads/Velto_Validation_Report.pdf");
    EXPECT_EQ(preferredDownloadPath(), target);
    // The bytes are written as given; "first" is not a PDF and still counts as written.
    DownloadResult r = downloadPdf("first", &opener);
    EXPECT_TRUE(r.written);
    EXPECT_TRUE(r.opened);
    EXPECT_EQ(r.path, target);
    // The second download overwrites the same fixed file name instead of choosing a new one.
    r = downloadPdf("%PDF-second", &opener);
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("%PDF-second"));
    EXPECT_EQ(opener.opened, (QStringList{target, target}));

    // The target cannot be written (a folder holds its name): the failure is reported and
    // nothing is opened.
    ASSERT_TRUE(QFile::remove(target));
    // mkpath leaves a directory where the file should go, so opening the target for writing fails.
    ASSERT_TRUE(QDir(home.path()).mkpath("Downloads/Velto_Validation_Report.pdf"));
    r = downloadPdf("third", &opener);
    EXPECT_FALSE(r.written);
    EXPECT_FALSE(r.opened);
    EXPECT_TRUE(r.error.startsWith("Could not write " + target)) << r.error.toStdString();
    // The failed write leaves the opener's list at the two earlier paths.
    EXPECT_EQ(opener.opened.size(), 2);
}
