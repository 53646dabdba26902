#include <gtest/gtest.h>

#include "engine/run_view_model.h"
#include "reporting/local_report.h"

using namespace velto;

namespace {

ResolutionIssue issue(std::string test, std::vector<std::string> nodes, std::string error) {
    ResolutionIssue i;
    i.id = "ISS-" + test + "-" + nodes.front();
    i.category = "validation";
    i.error = std::move(error);
    i.nodes = std::move(nodes);
    return i;
}

LocalReportComposer composer() {
    return LocalReportComposer([] { return std::string("2025-03-07"); });
}

const std::string kHead =
    "# GPU Cluster Performance & Validation Report\n"
    "\n";

std::string metricsBlock(const std::string &status, const std::string &tp, const std::string &tf,
                         const std::string &bw) {
    return "---\n"
           "\n"
           "## Executive Summary\n"
           "\n"
           "Overall validation status: **" + status + "**.\n"
           "\n"
           "| Metric | Value | Status |\n"
           "|--------|-------|--------|\n"
           "| Throughput | " + tp + " | " + status + " |\n"
           "| TFLOPS | " + tf + " | " + status + " |\n"
           "| Network Bandwidth | " + bw + " | " + status + " |\n"
           "\n"
           "## 4. Performance Metrics\n"
           "\n"
           "### 4.1 Compute Performance\n"
           "\n"
           "- **Throughput:** " + tp + "\n"
           "- **TFLOPS:** " + tf + "\n"
           "\n"
           "### 4.3 Network Performance\n"
           "\n"
           "- **Network Bandwidth:** " + bw + "\n"
           "\n";
}

const std::string kCertified =
    "## 6. Summary & Certification\n"
    "\n"
    "### 6.2 Certification Statement\n"
    "\n"
    "This cluster is **CERTIFIED** for production GPU workloads as of 2025-03-07.\n"
    "\n"
    "---\n"
    "*Report generated locally.*\n";

const std::string kNotCertified =
    "## 6. Summary & Certification\n"
    "\n"
    "### 6.2 Certification Statement\n"
    "\n"
    "This cluster is **NOT CERTIFIED**. Please resolve the issues listed above and re-run "
    "validation.\n"
    "\n"
    "---\n"
    "*Report generated locally.*\n";

}  // namespace

TEST(LocalReport, NoRunYet) {
    ReportInputs in;  // session "N/A", metrics 0, no issues
    const std::string expected = kHead +
                                 "**Session:** N/A\n"
                                 "**Report Generated:** 2025-03-07\n"
                                 "\n" +
                                 metricsBlock("PASSED", "0.0", "0.0", "0.0") + kCertified;
    EXPECT_EQ(composer().buildLocalReportMarkdown(in), expected);
}

TEST(LocalReport, PassedRunRoundsMetricsToOneDecimal) {
    ReportInputs in;
    in.sessionId = "sess-42";
    in.throughput = 87.46;
    in.tflops = 312.04;
    in.networkBandwidth = 0.05;
    const std::string expected = kHead +
                                 "**Session:** sess-42\n"
                                 "**Report Generated:** 2025-03-07\n"
                                 "\n" +
                                 metricsBlock("PASSED", "87.5", "312.0", "0.1") + kCertified;
    EXPECT_EQ(composer().buildLocalReportMarkdown(in), expected);
}

TEST(LocalReport, IssuesListedInOrderWithEveryNode) {
    ReportInputs in;
    in.sessionId = "s1";
    in.throughput = 1;
    // Outside text stays in its line and its cell: a "|" would split the cell, a line break
    // would start a heading.
    in.sessionId = "s1\n# Injected";
    in.issues = {issue("health.1.4", {"gpu-node-02"}, "ECC errors | uncorrectable\n# Injected"),
                 issue("stress.gemm", {"gpu-node-3", "gpu-node-01", "gpu-node-07"},
                       "stress.gemm failed on gpu-node-3")};
    const std::string expected =
        kHead +
        "**Session:** s1 # Injected\n"
        "**Report Generated:** 2025-03-07\n"
        "\n" +
        metricsBlock("FAILED", "1.0", "0.0", "0.0") +
        "## 5. Issues & Recommendations\n"
        "\n"
        "### 5.1 Issues Found\n"
        "\n"
        "| Issue | Affected IPs | Severity |\n"
        "|-------|---------------|----------|\n"
        "| ECC errors / uncorrectable # Injected | gpu-node-02 | High |\n"
        "| stress.gemm failed on gpu-node-3 | gpu-node-3, gpu-node-01, gpu-node-07 | High |\n"
        "\n" +
        kNotCertified;
    EXPECT_EQ(composer().buildLocalReportMarkdown(in), expected);
}

TEST(LocalReport, AffectedHostsByTheAddressesOfTheRun) {
    ReportInputs in;
    in.sessionId = "s1";
    in.issues = {issue("stress.gemm", {"gpu-node-3", "gpu-node-01", "gpu-node-07"}, "GEMM mismatch")};
    // The run's ids stand for these hosts; an id the run did not name stays as it is.
    in.nodeAddresses = {{"gpu-node-1", "10.0.0.11"}, {"gpu-node-3", "10.0.0.4"}};
    EXPECT_NE(composer().buildLocalReportMarkdown(in).find("| GEMM mismatch | 10.0.0.4, 10.0.0.11, gpu-node-07 | High |\n"),
              std::string::npos);
}

TEST(LocalReport, AdvisorySection) {
    const auto c = composer();
    ReportInputs in;
    in.testResults = {TestResult::fromData(Json{{"test_id", "stress.gemm"}, {"node", "gpu-node-01"},
                                                {"status", "PASSED"}, {"raw_output", "kernel 6.8.0-40-generic"}})};
    const std::string section =
        "## Advisory Findings (Auto)\n"
        "\n"
        "These are **non-blocking** findings detected from validation telemetry and report "
        "content. They should be reviewed before production rollout.\n"
        "\n"
        "- Kernel version mismatch detected across nodes (5.15.0-105-generic, 6.8.0-40-generic). "
        "Standardize kernel versions for production consistency.\n"
        "\n";

    struct Case {
        const char *name;
        std::string report;
        std::string expected;
    };
    const std::string body = "# R\n\nkernel 5.15.0-105-generic";
    const std::string withHeading = body + "\n\n## Advisory Findings (Auto)\n\n- old\n";
    const Case cases[] = {
        {"plain end", body + "\n", body + "\n\n" + section},
        {"blank lines and blanks at the end", body + "\n\n\n \t\r\n\n", body + "\n\n" + section},
        {"unicode blanks at the end", body + "\xC2\xA0\xE2\x80\x83\n", body + "\n\n" + section},
        {"no newline at the end", body, body + "\n\n" + section},
        {"already holds the heading", withHeading, withHeading},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(c.appendAdvisorySection(tc.report, in), tc.expected) << tc.name;

    // Nothing fires: the text stays byte for byte, trailing blank lines included.
    ReportInputs quiet;
    const std::string local = c.buildLocalReportMarkdown(quiet) + "\n\n";
    EXPECT_EQ(c.appendAdvisorySection(local, quiet), local);
}

TEST(LocalReport, AdvisoryAppendedToComposedReport) {
    const auto c = composer();
    ReportInputs in;
    in.issues = {issue("t", {"n"}, "boom")};
    in.testResults = {
        TestResult::fromData(Json{{"test_id", "training.m.single_node"}, {"status", "PASSED"},
                                  {"metrics", {{"tokens_per_second", 1000}, {"mfu", 0.97}}}}),
        TestResult::fromData(Json{{"test_id", "training.m.multi_node"}, {"status", "PASSED"},
                                  {"metrics", {{"tokens_per_second", "1000.4"}}}}),
    };
    const std::string local = c.buildLocalReportMarkdown(in);
    const std::string out = c.appendAdvisorySection(local, in);
    ASSERT_EQ(out.substr(0, local.size()), local);
    EXPECT_EQ(out.substr(local.size()),
              "\n## Advisory Findings (Auto)\n\nThese are **non-blocking** findings detected from "
              "validation telemetry and report content. They should be reviewed before production "
              "rollout.\n\n"
              "- Training scaling for `m` is weak (single=1000 tok/s, multi=1000 tok/s). Review "
              "inter-node communication overhead and gradient sync settings.\n"
              "- MFU values near 1.0 detected (training.m.single_node (0.970)). Treat as "
              "suspicious and verify MFU definition/calculation.\n\n");
    // Appending once more changes nothing.
    EXPECT_EQ(c.appendAdvisorySection(out, in), out);
}

TEST(LocalReport, DefaultDateIsTodayIso) {
    LocalReportComposer c;
    const std::string md = c.buildLocalReportMarkdown({});
    EXPECT_NE(md.find("**Report Generated:** " + LocalReportComposer::localDate() + "\n"),
              std::string::npos);
    EXPECT_EQ(LocalReportComposer::localDate().size(), 10u);
}

TEST(LocalReport, FaultIsolationForecastAgainstActualWithFindings) {
    // The events of an adaptive isolation as the coordinator yields them, through the run's
    // view model (waterfall row, report lines) into the report.
    RunViewModel model;
    model.reset();
    auto bisection = [](std::string message, Json data) {
        ValidationEvent e;
        e.type = EventType::bisection;
        e.step = "R2";
        e.message = std::move(message);
        e.data = std::move(data);
        return e;
    };
    const Json forecast = {{"mode", "adaptive"}, {"nodes", 8},      {"rounds", 4},         {"minutes", 40.0},
                           {"group_runs", 14},   {"pair_rounds", 9}, {"pair_minutes", 90.0}, {"pair_group_runs", 20},
                           {"step_seconds", 600.0}};
    auto rowOf = [&] {
        for (const auto &row : model.timelineSteps())
            if (row.id == timelineRowFor("R2")) return row.isolation;
        return std::string("no row");
    };
    // A forecast of events stored before it had the figures of a fault between IPs.
    Json nodesOnly = forecast;
    for (const char *key : {"pair_rounds", "pair_minutes", "pair_group_runs"}) nodesOnly.erase(key);
    model.apply(bisection("Isolating failures among 8 IPs: forecast 4 rounds, about 40.0 min", {{"forecast", nodesOnly}}));
    EXPECT_EQ(rowOf(), "Isolation: forecast 4 rounds, about 40 min");
    model.apply(bisection("Isolating failures among 8 IPs: forecast 4 rounds, about 40.0 min; 9 rounds, about 90.0 min "
                          "if the fault lies between IPs",
                          {{"forecast", forecast}}));
    EXPECT_EQ(rowOf(), "Isolation: forecast 4 rounds, about 40 min; 9 rounds, about 90 min if the fault lies between IPs");
    model.apply(bisection("Round 2: 3 groups at once (8 IPs)",
                          {{"round", 2}, {"forecast_rounds", 4}, {"forecast_pair_rounds", 9}, {"groups", 3}}));
    EXPECT_EQ(rowOf(), "Isolation: round 2 of about 4");
    // Once the search is between IPs, its rounds go against that course's figure.
    model.apply(bisection("Round 3: 2 groups at once (8 IPs)",
                          {{"round", 3}, {"forecast_rounds", 9}, {"forecast_pair_rounds", 9}, {"between", true}, {"groups", 2}}));
    EXPECT_EQ(rowOf(), "Isolation: round 3 of about 9 (the fault lies between IPs)");
    // An event whose "between" is no boolean (a file edited or written elsewhere): its round is
    // still shown, as a search within the nodes.
    model.apply(bisection("Round 4: 2 groups at once (8 IPs)", {{"round", 4}, {"forecast_rounds", 9}, {"between", "yes"}}));
    EXPECT_EQ(rowOf(), "Isolation: round 4 of about 9");
    model.apply(bisection("Isolated failing pair: gpu-node-02 and gpu-node-07",
                          {{"isolated_pair", {"gpu-node-02", "gpu-node-07"}},
                           {"evidence", "gpu-node-02 and gpu-node-07 fail together; each passes alone"}}));
    model.apply(bisection("Isolation done in 8 rounds, 84.0 min (forecast 9 rounds, 90.0 min if the fault lies between IPs)",
                          {{"forecast", forecast},
                           {"actual",
                            {{"rounds", 8}, {"minutes", 84.0}, {"group_runs", 17}, {"node_minutes", 310.0}, {"between", true}}}}));
    EXPECT_EQ(rowOf(), "Isolation: 8 rounds in 84 min (forecast 9 rounds, about 90 min if the fault lies between IPs)");

    ReportInputs in;
    in.issues = {issue("inference.llama2_70b.multi_node", {"gpu-node-02"}, "wrong results")};
    in.isolation = model.isolationLines();
    in.nodeAddresses = {{"gpu-node-2", "10.0.0.2"}};
    const std::string md = composer().buildLocalReportMarkdown(in);
    EXPECT_NE(md.find("### 5.2 Fault Isolation\n"
                      "\n"
                      "- R2: Isolated failing pair: 10.0.0.2 and gpu-node-07 (10.0.0.2 and gpu-node-07 fail together; "
                      "each passes alone)\n"
                      "- R2: isolation took 8 rounds, 84 min, 17 group runs, 310 node-minutes (forecast 9 rounds, "
                      "about 90 min if the fault lies between IPs)\n"
                      "\n"
                      "## 6. Summary"),
              std::string::npos)
        << md;
    // Without an isolation the report has no such section.
    in.isolation.clear();
    EXPECT_EQ(composer().buildLocalReportMarkdown(in).find("Fault Isolation"), std::string::npos);
}

TEST(LocalReport, ServiceReportGetsTheIsolationFindings) {
    // The session service composes its report from the stored results alone: the isolation
    // findings (which IP the search named, the forecast against the actual) come from the run.
    ReportInputs in;
    in.isolation = {"R2: Isolated failing IP: gpu-node-04"};
    in.nodeAddresses = {{"gpu-node-4", "10.213.1.5"}};  // keyed as the run view model keys them
    const std::string service = "# Velto Fennor Validation Report\n\n## Nodes\n\n| gpu-node-04 | 10.213.1.5 |\n";
    const std::string md = composeReport(in, service, "2026-12-16");
    ASSERT_EQ(md.substr(0, service.size()), service);
    EXPECT_EQ(md.substr(service.size(), 59), "\n## Fault Isolation\n\n- R2: Isolated failing IP: 10.213.1.5\n")
        << md;
    // Composing again from a report that has the section, or from a run without an isolation,
    // adds nothing.
    EXPECT_EQ(composeReport(in, md, "2026-12-16").find("## Fault Isolation", md.find("## Fault Isolation") + 1),
              std::string::npos);
    in.isolation.clear();
    EXPECT_EQ(composeReport(in, service, "2026-12-16").find("Fault Isolation"), std::string::npos);
}
