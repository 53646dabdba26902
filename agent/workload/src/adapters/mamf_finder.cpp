// mamf-finder (a PyTorch matmul loop over a range of GEMM shapes, on CUDA and ROCm alike). One
// run per GPU; each ends with a summary. Benchmark version 2, the one the images carry:
//   Tried  3375 shapes => the best outcomes were:
//   mean:   35.1 TFLOPS @ 15360x3072x1024 (MxNxK)
//   median: 35.1 TFLOPS @ ...
//   max:    36.9 TFLOPS @ ...
// The figure is the best shape's mean over its timed iterations (sustained, not the fastest
// single iteration). Version 1 printed one line, "The best outcome was 821.0TFLOPS @ ... (tried
// N shapes)", which is read as it stands. The progress line ("| best: ...(mean)") is not a
// result: a run cut off before its summary has no reading. A Python traceback is a run that
// failed, whatever it printed before.
#include "adapters.h"

#include <regex>

namespace velto::workload {
namespace {

class MamfFinder : public Adapter {
public:
    std::string name() const override { return "mamf-finder"; }
    std::string tool() const override { return "mamf-finder (PyTorch matmul loop)"; }

    Reading read(const std::string &output) const override {
        Reading r;
        static const std::regex oldSummary(R"(The best outcome was\s*([0-9.]+)\s*TFLOPS @ (\S+))");
        static const std::regex tried(R"(^Tried\s+(\d+) shapes => the best outcomes were:)");
        static const std::regex mean(R"(^mean:\s+(\S+) TFLOPS @ ?(\S*))");
        Json perGpu = Json::array();
        int runs = 0, summaries = 0;
        bool inSummary = false, headerOpen = false, failed = false;
        auto take = [&](const std::string &value, const std::string &shape) {
            double v;
            ++summaries;
            if (!text::number(value, v) || v <= 0 || shape.empty())
                r.problem("run " + std::to_string(runs) + ": no shape was measured");
            else
                perGpu.push_back(v);
        };
        for (const auto &line : text::toolLines(output)) {
            const std::string head = line.substr(0, 256);  // regular expressions on bounded lines only
            // A run begins with its header, or (without one) with the accelerator warm-up.
            if (head.rfind("Benchmark started on", 0) == 0) {
                ++runs;
                headerOpen = true;
                inSummary = false;
            } else if (head.rfind("Warming up the accelerator", 0) == 0) {
                if (!headerOpen) ++runs;
                headerOpen = false;
            }
            if (head.rfind("Traceback (most recent call last)", 0) == 0) failed = true;
            if (failed && !head.empty() && head[0] != ' ' && head.find("Error") != std::string::npos) {
                r.problem("failed: the benchmark stopped with " + head);
                failed = false;
            }
            std::smatch m;
            if (std::regex_search(head, m, oldSummary)) {
                if (runs == 0) runs = 1;
                take(m[1], m[2]);
            } else if (std::regex_search(head, m, tried)) {
                if (runs == 0) runs = 1;
                inSummary = true;
                if (m[1] == "0") {
                    r.problem("run " + std::to_string(runs) + ": no shape was measured");
                    ++summaries;
                    inSummary = false;
                }
            } else if (inSummary && std::regex_search(head, m, mean)) {
                take(m[1], m[2]);
                inSummary = false;
            }
        }
        if (failed) r.problem("failed: the benchmark stopped with a Python traceback");
        if (runs == 0 && summaries == 0) r.problem("no mamf-finder run in the output");
        else if (summaries < runs)
            r.problem(std::to_string(runs - summaries) + " of " + std::to_string(runs) +
                      " runs ended without a summary (the benchmark did not finish)");
        if (!perGpu.empty()) r.metrics["tflops_per_gpu"] = perGpu;
        return r;
    }
};

}  // namespace

std::unique_ptr<Adapter> makeMamfFinder() { return std::make_unique<MamfFinder>(); }

}  // namespace velto::workload
