/*
 * Runs the built CLI's report subcommand as a child process and checks the markdown and PDF it
 * writes from a JSON-lines event log. runCli starts the binary under VELTO_BUILD_DIR with "report"
 * prepended, optionally feeds standard input, then closes it so "--events -" sees end of input.
 * writeFile and readAll move bytes in and out of a per-test temporary directory. kFailedRun is the
 * shared input for rendering, host renaming, cloud markdown, malformed lines and refusals. Success
 * exits 0, unreadable or unwritable files exit 1, and bad options or input exit 2 with no report
 * file left behind.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "reporting/local_report.h"

namespace {

struct CliRun {
    int exitCode = -1;
    QString out, err;
};

CliRun runCli(const QStringList &args, const QByteArray &stdinData = {}) {
    QProcess p;
    // The binary path comes from VELTO_BUILD_DIR, so the test only works when that variable names
    // the build tree.
    p.start(qEnvironmentVariable("VELTO_BUILD_DIR") + "/src/cli/fennor-cli", QStringList{"report"} + args);
    EXPECT_TRUE(p.waitForStarted(60000));
    if (!stdinData.isEmpty()) p.write(stdinData);
    // The write channel is always closed, so a run with "--events -" and no stdinData reads an
    // empty event stream rather than waiting.
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(120000));
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

QByteArray readAll(const QString &path) {
    QFile f(path);
    // A missing or unreadable file yields an empty array, so the startsWith checks fail instead of
    // the test crashing.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &data) {
    QFile f(path);
    // ASSERT_TRUE inside a void helper only returns from the helper; the calling test keeps
    // running and fails later on the missing file.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// A failed run as the validate command prints it: one passing and one failing result of the
// same test on two nodes, a replaced result, and a failed completion.
const QByteArray kFailedRun =
    R"({"type":"step_start","step":"inventory","test_id":null,"status":null,"message":"Collecting Hardware Inventory","data":{"progress":0.0}})"
    "\n"
    R"({"type":"test_result","step":"R4","test_id":"stress.memory","status":"pass","message":"stress.memory on gpu-node-01 PASSED","data":{"progress":0.5,"throughput":10.0,"tflops":20.04,"networkBandwidth":30.0,"node":"gpu-node-01","test_id":"stress.memory","status":"PASSED","metrics":{"vram_used_mb":1000},"raw_output":"kernel 5.15.0-105-generic"}})"
    "\n\n"
    R"({"type":"test_result","step":"R4","test_id":"stress.memory","status":"pass","message":"x","data":{"node":"gpu-node-02","test_id":"stress.memory","status":"PASSED","metrics":{"vram_used_mb":4000},"raw_output":""}})"
    "\r\n"
    R"({"type":"test_result","step":"R4","test_id":"stress.gemm","status":"fail","message":"x","data":{"node":"gpu-node-02","test_id":"stress.gemm","status":"FAILED","error":"GEMM mismatch","metrics":{}}})"
    "\n"
    R"({"type":"validation_complete","status":"fail","message":"Validation completed with failures (3/90 checks).","data":{"progress":0.4,"throughput":11.0,"tflops":21.0,"networkBandwidth":31.0,"issues":[{"node":"gpu-node-02","test_id":"stress.gemm","error":"GEMM mismatch"}]}})"
    "\n";

}  // namespace

TEST(CliReport, WritesMarkdownAndPdfFromEvents) {
    QTemporaryDir dir;
    writeFile(dir.filePath("events.jsonl"), kFailedRun);
    CliRun r = runCli({"--events", dir.filePath("events.jsonl"), "--session", "sess-9", "--out-md",
                    dir.filePath("r.md"), "--out-pdf", dir.filePath("r.pdf"), "--date", "2025-03-07"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The count is 5 because the blank line between the memory results is not an event and the
    // CRLF-ended line still counts as one; the single issue comes from the completion event's
    // issues array.
    EXPECT_TRUE(r.out.contains("Applied 5 events: run failed, 1 issues, 3 test results.")) << r.out.toStdString();

    const QString md = QString::fromUtf8(readAll(dir.filePath("r.md")));
    EXPECT_TRUE(md.startsWith("# GPU Cluster Performance & Validation Report\n\n**Session:** sess-9\n"
                              "**Report Generated:** 2025-03-07\n"));
    // The table takes throughput 11.0 and TFLOPS 21.0 from the completion event, not the 10.0 and
    // 20.04 of the first test result, and marks both FAILED because the run failed.
    EXPECT_TRUE(md.contains("| Throughput | 11.0 | FAILED |\n| TFLOPS | 21.0 | FAILED |\n"));
    EXPECT_TRUE(md.contains("| GEMM mismatch | gpu-node-02 | High |\n"));
    EXPECT_TRUE(md.contains(
        "*Report generated locally.*\n\n## Advisory Findings (Auto)\n\n"));
    // The two passing stress.memory results report 1000 and 4000 MB of VRAM on different nodes;
    // that gap produces this advisory line.
    EXPECT_TRUE(md.contains("- Large `stress.memory` VRAM usage asymmetry detected (gpu-node-01: 1000 MB, "
                            "gpu-node-02: 4000 MB)."));
    EXPECT_EQ(md.count("## Advisory Findings (Auto)"), 1);
    EXPECT_TRUE(md.endsWith(".\n\n"));
    // Only the PDF header bytes are checked, not its content.
    EXPECT_TRUE(readAll(dir.filePath("r.pdf")).startsWith("%PDF-"));
}


// An inventory step_result carrying an addresses map is put before the shared run; the report then
// shows each node by its announced address in both the issue table and the advisory.
TEST(CliReport, NamesHostsByTheAddressesTheRunAnnounced) {
    QTemporaryDir dir;
    writeFile(dir.filePath("events.jsonl"),
              QByteArray(R"({"type":"step_result","step":"inventory","status":"pass","message":"Hardware Inventory Collected","data":{"progress":0.0,"inventory":{},"addresses":{"gpu-node-01":"10.1.0.7","gpu-node-02":"10.1.0.9"}}})") +
                  "\n" + kFailedRun);
    CliRun r = runCli({"--events", dir.filePath("events.jsonl"), "--session", "sess-9", "--out-md",
                       dir.filePath("r.md"), "--date", "2025-03-07"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QString md = QString::fromUtf8(readAll(dir.filePath("r.md")));
    EXPECT_TRUE(md.contains("| GEMM mismatch | 10.1.0.9 | High |\n")) << md.toStdString();
    EXPECT_TRUE(md.contains("(10.1.0.7: 1000 MB, 10.1.0.9: 4000 MB)")) << md.toStdString();
}

// Events come from standard input. When a cloud markdown file is given, it replaces the local
// report body, and no PDF is written without --out-pdf.
TEST(CliReport, CloudMarkdownFromStdinEvents) {
    QTemporaryDir dir;
    // A cloud report that already holds the advisory heading is written as received.
    const QByteArray cloud = "# Cloud report\n\n## Advisory Findings (Auto)\n\n- old\n\n\n";
    writeFile(dir.filePath("cloud.md"), cloud);
    CliRun r = runCli({"--events", "-", "--session", "s", "--cloud-markdown", dir.filePath("cloud.md"),
                    "--out-md", dir.filePath("r.md")},
                   kFailedRun);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The comparison is byte for byte, so even the three trailing newlines must survive.
    EXPECT_EQ(readAll(dir.filePath("r.md")), cloud);
    EXPECT_FALSE(QFile::exists(dir.filePath("r.pdf")));

    // Without the heading the findings are appended after exactly one blank line.
    writeFile(dir.filePath("cloud.md"), "# Cloud report\n\n\n");
    // Here the file ends in extra blank lines and has no heading; the output trims them so exactly
    // one blank line precedes the appended findings.
    r = runCli({"--events", "-", "--session", "s", "--cloud-markdown", dir.filePath("cloud.md"),
                "--out-md", dir.filePath("r.md")},
               kFailedRun);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(readAll(dir.filePath("r.md")).startsWith("# Cloud report\n\n## Advisory Findings (Auto)\n\nThese are"));

    // No events at all: a run without completion, the passed form of the local report.
    r = runCli({"--events", "-", "--session", "s", "--out-md", dir.filePath("empty.md"), "--date", "2025-01-01"});
    // With no standard input data the event stream is empty, yet the command still succeeds and
    // writes the passed form of the report.
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("run ended without a completion event, 0 issues")) << r.out.toStdString();
    EXPECT_TRUE(readAll(dir.filePath("empty.md")).endsWith("as of 2025-01-01.\n\n---\n*Report generated locally.*\n"));
}

TEST(CliReport, MalformedLineWritesNothing) {
    QTemporaryDir dir;
    struct Case {
        const char *name;
        QByteArray badLine;
    };
    const Case cases[] = {
        {"not JSON", "{\"type\": \"test_result\""},
        {"not an object", "[1,2]"},
        {"no type", R"({"message":"m"})"},
        {"data not an object", R"({"type":"step_start","data":[1]})"},
        {"step not a string", R"({"type":"step_start","step":5})"},
        {"nested 100,000 deep", R"({"type":"step_start","data":{"a":)" + QByteArray(100000, '[') + QByteArray(100000, ']') + "}}"},
    };
    for (const auto &tc : cases) {
        QByteArray events = kFailedRun;
        events.insert(events.indexOf('\n') + 1, tc.badLine + "\n");  // becomes line 2
        writeFile(dir.filePath("events.jsonl"), events);
        CliRun r = runCli({"--events", dir.filePath("events.jsonl"), "--session", "s", "--out-md",
                        dir.filePath("r.md"), "--out-pdf", dir.filePath("r.pdf")});
        EXPECT_EQ(r.exitCode, 2) << tc.name;
        EXPECT_TRUE(r.err.contains("line 2: malformed event")) << tc.name << ": " << r.err.toStdString();
        EXPECT_FALSE(QFile::exists(dir.filePath("r.md"))) << tc.name;
        EXPECT_FALSE(QFile::exists(dir.filePath("r.pdf"))) << tc.name;
    }
}

// Help goes to standard output with exit 0. A missing required option prints its reason followed
// by that same usage text on standard error. A bad session id prints only its reason.
TEST(CliReport, UsageAndFileErrors) {
    QTemporaryDir dir;
    CliRun r = runCli({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.contains("--cloud-markdown FILE"));
    const QString usage = r.out;
    // A usage error: the reason, then the whole usage; a bad session id: the reason alone.
    r = runCli({"--events", "-"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "fennor-cli report: --events, --session and --out-md are required\n" + usage);
    EXPECT_EQ(runCli({"--bogus"}).exitCode, 2);
    r = runCli({"--events", "-", "--session", "", "--out-md", dir.filePath("x.md")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "fennor-cli report: --session must be one line of 1 to 256 characters\n");
    // A date not in year-month-day form is a usage error, exit 2.
    EXPECT_EQ(runCli({"--events", "-", "--session", "s", "--out-md", dir.filePath("x.md"), "--date", "7.3.2025"}).exitCode, 2);
    r = runCli({"--events", dir.filePath("missing.jsonl"), "--session", "s", "--out-md", dir.filePath("x.md")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("cannot read"));
    // The PDF target cannot be written: neither file appears.
    ASSERT_TRUE(QDir(dir.path()).mkdir("taken.pdf"));
    r = runCli({"--events", "-", "--session", "s", "--out-md", dir.filePath("y.md"), "--out-pdf",
                dir.filePath("taken.pdf")},
               kFailedRun);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("cannot write")) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(dir.filePath("y.md")));
}

// Unbounded inputs and invalid option values are refused with exit 2 and no markdown file. Bounded
// reads make an endless cloud markdown or event source fail with a size message instead of growing
// without limit.
TEST(CliReport, EndlessInputsAndHostileOptionsAreRefused) {
    QTemporaryDir dir;
    writeFile(dir.filePath("events.jsonl"), kFailedRun);
    const QStringList base = {"--events", dir.filePath("events.jsonl"), "--out-md", dir.filePath("r.md")};
    struct Case {
        const char *what;
        QStringList args;
        const char *error;
    };
    const Case cases[] = {
        {"a report text without end", {"--session", "s", "--cloud-markdown", "/dev/zero"}, "larger than"},
        {"a month 13", {"--session", "s", "--date", "2025-13-45"}, "--date"},
        {"February 30", {"--session", "s", "--date", "2025-02-30"}, "--date"},
        {"a line break in the session", {"--session", "s\n# Injected heading"}, "--session"},
    };
    for (const Case &c : cases) {
        const CliRun r = runCli(base + c.args);
        EXPECT_EQ(r.exitCode, 2) << c.what << ": " << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.error)) << c.what << ": " << r.err.toStdString();
        EXPECT_FALSE(QFile::exists(dir.filePath("r.md"))) << c.what;
    }
    // Events without end: a line longer than the limit is refused, not held.
    const CliRun endless = runCli({"--events", "/dev/zero", "--session", "s", "--out-md", dir.filePath("r.md")});
    EXPECT_EQ(endless.exitCode, 2) << endless.err.toStdString();
    EXPECT_TRUE(endless.err.contains("line 1: longer than")) << endless.err.toStdString();
    // A leap day is a date.
    EXPECT_EQ(runCli(base + QStringList{"--session", "s", "--date", "2024-02-29"}).exitCode, 0);
}
