// rvs (the ROCm validation suite), its mem module: numbered pattern tests on every GPU of an
// action at once. Each test announces itself once per GPU ("[RESULT] [ts] [action_1] mem Test 1:
// Change one bit memory addresss") and ends with one verdict per GPU ("... mem Test 1 : PASS");
// the stress test also prints its bandwidth ("mem Test 11: elapsedtime = ... bandwidth = ...").
// The verdicts carry no GPU id, so a test is whole when it has as many PASS verdicts as it
// had starts. rvs stops at the first wrong word it finds (the process ends) and prints no count
// of all of them, so the miscompares are a reading only when every started test passed on every
// GPU: then they are 0. Otherwise no reading, with the tests that did not pass. A launcher
// that does not start ("RVS-ERROR [CLI] No platform support ...") is a failed start.
// Besides the miscompares: how many GPUs passed every test and how many tests that was, so the
// caller can check that the whole run was read.
#include <map>
#include <regex>

#include "adapters.h"

namespace velto::workload {
namespace {

class RvsMem : public Adapter {
public:
    std::string name() const override { return "rvs-mem"; }
    std::string tool() const override { return "rvs (mem module)"; }

    Reading read(const std::string &output) const override {
        Reading r;
        static const std::regex verdict(R"(\[([^\]]+)\]\s*mem\s+Test\s+(\d{1,3})\s*:\s*(PASS|FAIL)\b)");
        static const std::regex start(R"(\[([^\]]+)\]\s*mem\s+Test\s+(\d{1,3}):\s*(\S.*)?$)");
        struct Count {
            int started = 0, passed = 0, failed = 0;
        };
        std::map<std::pair<std::string, int>, Count> tests;
        for (const auto &line : text::toolLines(output, 4096)) {  // no rvs line is that long
            if (line.find("RVS-ERROR") != std::string::npos) {
                r.problem("failed: " + line);
                continue;
            }
            std::smatch m;
            if (std::regex_search(line, m, verdict)) {
                auto &c = tests[{m[1].str(), std::stoi(m[2].str())}];
                (m[3] == "PASS" ? c.passed : c.failed)++;
            } else if (std::regex_search(line, m, start) && m[3].str().rfind("elapsedtime", 0) != 0) {
                tests[{m[1].str(), std::stoi(m[2].str())}].started++;
            }
        }
        int gpus = -1, whole = 0;
        for (const auto &[key, c] : tests) {
            const std::string name = "rvs mem Test " + std::to_string(key.second) + " [" + key.first + "]";
            if (c.failed > 0) r.problem("FAULTY: " + name + " failed on " + std::to_string(c.failed) + " GPU(s)");
            if (c.passed == 0 && c.failed == 0) {
                r.problem(name + " started on " + std::to_string(c.started) + " GPU(s) and has no verdict: rvs did not finish it "
                                 "(rvs stops at the first memory error it finds; it does not count them all)");
                continue;
            }
            if (c.started > c.passed + c.failed)
                r.problem(name + " started on " + std::to_string(c.started) + " GPUs, has verdicts for " +
                          std::to_string(c.passed + c.failed) + " (rvs stops at the first memory error it finds)");
            if (gpus >= 0 && c.passed != gpus) r.problem("rvs mem tests passed on different numbers of GPUs");
            gpus = gpus < 0 ? c.passed : std::min(gpus, c.passed);
            ++whole;
        }
        if (tests.empty()) r.problem("no rvs mem test verdict (\"mem Test N : PASS\")");
        if (r.problems.empty()) {
            r.metrics["miscompares"] = 0.0;
            r.metrics["memtest_gpus"] = static_cast<double>(gpus);
            r.metrics["memtest_tests"] = static_cast<double>(whole);
        }
        return r;
    }
};

}  // namespace

std::unique_ptr<Adapter> makeRvsMem() { return std::make_unique<RvsMem>(); }

}  // namespace velto::workload
