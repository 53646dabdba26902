// Benchmarks of the run view model and the report pipeline.
//   bench_report events   apply 46,080 events (1,024 workers x 45 tests)
//   bench_report report   compose + advisory + PDF export for 2,000 issues / 20,000 results
// Prints wall time, the CPU time of the applying thread (the steadier figure on a shared
// machine) and the process's peak resident memory.
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/run_view_model.h"
#include "reporting/local_report.h"
#include "reporting/pdf_report.h"

using namespace velto;
using Clock = std::chrono::steady_clock;

namespace {

long peakKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Pads the number to at least two digits, so 3 gives "gpu-node-03" and 1024 gives "gpu-node-1024";
// the 32-byte buffer holds either.
std::string node(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "gpu-node-%02d", i);
    return buf;
}

// Gives 26 health ids followed by 19 named tests, 45 ids in all, the per-worker test count of the
// events benchmark.
std::vector<std::string> testIds() {
    std::vector<std::string> ids;
    for (int i = 1; i <= 26; ++i) ids.push_back("health.1." + std::to_string(i));
    for (const char *t : {"inference.llama2_70b.single_node", "inference.llama31_8b.single_node",
                          "inference.llama2_70b.multi_node", "inference.mixtral_8x7b.single_node",
                          "inference.mixtral_8x7b.multi_node", "training.llama31_8b.single_node",
                          "training.llama31_8b.multi_node", "training.llama2_70b_lora.single_node",
                          "training.llama2_70b_lora.multi_node", "stress.gemm", "stress.power",
                          "stress.memory", "stress.hbm_bandwidth", "stress.nvlink_p2p_soak",
                          "stress.nccl_intra", "stress.ecc_delta", "burn_in.allreduce",
                          "burn_in.alltoall", "burn_in.gpudirect_rdma"})
        ids.push_back(t);
    return ids;
}

// Builds one test-result event of step R4 with fixed metrics and raw output; a failure changes the
// status in the event, the message and the data, and adds an "error" field.
ValidationEvent testEvent(const std::string &test, const std::string &n, bool failed, double progress) {
    ValidationEvent e;
    e.type = EventType::testResult;
    e.step = "R4";
    e.testId = test;
    e.status = failed ? "fail" : "pass";
    e.message = test + " on " + n + (failed ? " FAILED" : " PASSED");
    e.data = Json::object();
    e.data["progress"] = progress;
    e.data["throughput"] = 1000.0;
    e.data["tflops"] = 300.0;
    e.data["networkBandwidth"] = 380.0;
    e.data["node"] = n;
    e.data["test_id"] = test;
    e.data["status"] = failed ? "FAILED" : "PASSED";
    e.data["metrics"] = Json{{"tflops_avg", 300.5}, {"vram_used_mb", 40000}, {"bus_bandwidth_gbps", 381.2}};
    e.data["raw_output"] = "uname -r: 5.15.0-105-generic\nVRAM used: 39.5 GB\nall checks finished\n";
    if (failed) e.data["error"] = test + " failed on " + n + ": ECC";
    return e;
}

int benchEvents() {
    const int workers = 1024;
    const auto ids = testIds();
    std::vector<ValidationEvent> events;
    // Reserving the whole 1,024 x 45 up front keeps the vector from reallocating while the events
    // are built.
    events.reserve(workers * ids.size());
    const double total = workers * static_cast<double>(ids.size());
    // Events come test by test, each test over all workers; progress climbs from 1/total to
    // exactly 1. A worker fails when (w*31 + t) % 23 == 0, so for the first test (t = 0) that is w
    // = 23, 46, 69 and so on.
    for (std::size_t t = 0; t < ids.size(); ++t)
        for (int w = 1; w <= workers; ++w)
            events.push_back(testEvent(ids[t], node(w), (w * 31 + static_cast<int>(t)) % 23 == 0,
                                       static_cast<double>(events.size() + 1) / total));
    // Read after the events exist, so it is the high-water mark with the inputs held; getrusage
    // reports ru_maxrss in KiB on Linux.
    const long before = peakKiB();

    // Milliseconds between two steady_clock points, as a double.
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };

    // The floor: each event's result read into a plain list, nothing else (no index, no
    // replacement, no issues, no progress or metrics); its memory is handed back to the system
    // before the model runs, so that both take fresh pages.
    {
        // The block scope frees the plain list before the model is built.
        std::vector<TestResult> plain;
        const auto f0 = Clock::now();
        const double c0 = cpuMs();
        for (const auto &e : events) plain.push_back(TestResult::of(e));
        const double c1 = cpuMs();
        const auto f1 = Clock::now();
        std::printf("floor: %zu results read into a plain list in %.1f ms wall, %.1f ms CPU\n", plain.size(),
                    ms(f0, f1), c1 - c0);
    }
    // Returning the freed heap leaves the later peak RSS unchanged, since ru_maxrss is a
    // high-water mark that already holds the floor's use.
    malloc_trim(0);


    RunViewModel model;
    model.reset();
    std::size_t polls = 0;
    const auto start = Clock::now();
    const double cpuStart = cpuMs();
    // Each apply returns a value whose startSuggestions is summed here and printed as the poll
    // starts.
    for (const auto &e : events) polls += model.apply(e).startSuggestions;
    const double cpuApplied = cpuMs();
    const auto applied = Clock::now();
    // Reading the result list is timed on its own, between applied and read.
    const std::size_t results = model.testResults().size();
    const auto read = Clock::now();
    std::printf("events: %zu applied in %.1f ms wall, %.1f ms CPU (%.2f us/event); %zu test results, %zu live "
                "issues, %zu poll starts; reading the results %.2f ms\n",
                events.size(), ms(start, applied), cpuApplied - cpuStart, ms(start, applied) * 1000 / events.size(),
                results, model.issues().size(), polls, ms(applied, read));
    // A second pass replaces every result (tombstones and compaction on the way).
    const auto again = Clock::now();
    const double cpuAgain = cpuMs();
    // The second pass's return values are ignored; only its time and the result count afterwards
    // are reported.
    for (const auto &e : events) model.apply(e);
    const std::size_t replaced = model.testResults().size();
    const double cpuAgainDone = cpuMs();
    const auto againDone = Clock::now();
    std::printf("events: second pass replacing every result %.1f ms wall, %.1f ms CPU (%zu results after)\n",
                ms(again, againDone), cpuAgainDone - cpuAgain, replaced);
    std::printf("events: peak RSS %ld KiB (%ld KiB before applying, events held in memory)\n",
                peakKiB(), before);
    return 0;
}

// Builds 20,000 passing results cycling through the 45 test ids; node i/45 + 1 gets 45 consecutive
// results, so nodes run 1 to 445. Metrics vary with i % 7, i % 5 and i % 3, and every 97th result
// (i = 0, 97, ...) carries a different kernel string.
int benchReport() {
    const auto ids = testIds();
    ReportInputs in;
    in.sessionId = "bench-session";
    in.throughput = 1234.5;
    in.tflops = 300.2;
    in.networkBandwidth = 381.0;
    for (int i = 0; i < 20000; ++i) {
        const std::string test = ids[i % ids.size()];
        const std::string n = node(i / static_cast<int>(ids.size()) + 1);
        in.testResults.push_back(TestResult::fromData(Json{{"test_id", test}, {"node", n}, {"status", "PASSED"},
                                      {"metrics", {{"tokens_per_second", 1000 + i % 7}, {"mfu", 0.4},
                                                   {"vram_used_mb", 1000 + (i % 5) * 1000},
                                                   {"bus_bandwidth_gbps", 380.0 + (i % 3) * 0.1}}},
                                      {"raw_output", "kernel " + std::string(i % 97 ? "5.15.0-105-generic" : "6.8.0-40-generic") +
                                                         "\nVRAM used: " + std::to_string(i % 40) + " GB\n"}}));
    }
    // Issue ids use the raw i and stay unique, while the node cycles over 1,024 and the test over
    // 26.
    for (int i = 0; i < 2000; ++i) {
        ResolutionIssue issue;
        issue.id = "ISS-health.1." + std::to_string(i) + "-" + node(i % 1024 + 1);
        issue.category = "validation";
        issue.error = "health.1." + std::to_string(i % 26 + 1) + " failed on " + node(i % 1024 + 1) +
                      ": uncorrectable ECC errors detected during the memory pattern test";
        issue.nodes = {node(i % 1024 + 1)};
        in.issues.push_back(issue);
    }
    const long before = peakKiB();
    // A fixed date from the callback keeps the composed report independent of the clock.
    LocalReportComposer composer([] { return std::string("2025-03-07"); });
    const auto t0 = Clock::now();
    std::string md = composer.buildLocalReportMarkdown(in);
    const auto t1 = Clock::now();
    // The advisory section is appended to the composed markdown and timed apart from composing.
    md = composer.appendAdvisorySection(md, in);
    const auto t2 = Clock::now();
    const std::string pdf = exportPdf(md, in.sessionId, "2025-03-07");
    const auto t3 = Clock::now();
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    std::printf("report: compose %.1f ms (%zu bytes), advisory %.1f ms, PDF export %.1f ms (%zu bytes); "
                "total %.1f ms\n",
                ms(t0, t1), md.size(), ms(t1, t2), ms(t2, t3), pdf.size(), ms(t0, t3));
    std::printf("report: peak RSS %ld KiB (%ld KiB with the inputs built)\n", peakKiB(), before);
    return 0;
}

}  // namespace

// With no argument the empty string matches neither mode, so the usage line is printed and the
// exit status is 2.
int main(int argc, char **argv) {
    const char *what = argc > 1 ? argv[1] : "";
    if (!std::strcmp(what, "events")) return benchEvents();
    if (!std::strcmp(what, "report")) return benchReport();
    std::fprintf(stderr, "usage: bench_report events|report\n");
    return 2;
}
