// Megatron-LM's pretraining log (pretrain_gpt.py under torchrun, with --mock-data): one line
// per logged iteration, "iteration N/ M | ... | elapsed time per iteration (ms): T | throughput
// per GPU (TFLOP/s/GPU): F | ... | global batch size: B | lm loss: L | ... | number of skipped
// iterations: S | number of nan iterations: K |", and the arguments block at the start with
// "seq_length ....... 4096". tokens/s = B × seq_length ÷ T, T the median over the logged
// iterations after the first (which includes start-up); mfu = F ÷ the GPU's dense BF16 peak when the peak is known
// (VELTO_GPU_PEAK_TFLOPS). A NaN loss or nan iterations are wrong results.
#include <algorithm>
#include <cstdlib>
#include <regex>

#include "adapters.h"

namespace velto::workload {
namespace {

bool field(const std::string &line, const std::string &label, double &out) {
    auto at = line.find(label);
    if (at == std::string::npos) return false;
    auto f = text::fields(line.substr(at + label.size()));
    if (f.empty()) return false;
    std::string v = f[0];
    if (auto slash = v.find('/'); slash != std::string::npos) v = v.substr(0, slash);  // "1997.8/2032.7": min/max form
    return text::number(v, out);
}

// The median: a slow warm-up iteration or a checkpoint stall does not move it.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class Megatron : public Adapter {
public:
    std::string name() const override { return "megatron"; }
    std::string tool() const override { return "Megatron-LM pretrain_gpt.py (torchrun, mock data)"; }

    Reading read(const std::string &output) const override {
        Reading r;
        double seqLength = 0;
        static const std::regex seqArg(R"(^\s*seq_length\s*\.+\s*(\d+)\s*$)");
        int logged = 0;
        double batch = 0;
        std::vector<double> times, tflops;
        for (const auto &line : text::toolLines(output)) {
            std::smatch m;
            if (line.size() < 4096 && std::regex_match(line, m, seqArg)) {
                text::number(m[1].str(), seqLength);
                continue;
            }
            if (line.find(" iteration ") == std::string::npos && line.rfind("iteration", 0) != 0) continue;
            double ms;
            if (!field(line, "elapsed time per iteration (ms):", ms)) continue;
            ++logged;
            double v;
            if (line.find("lm loss: nan") != std::string::npos || line.find("lm loss: NaN") != std::string::npos)
                r.problem("iteration with a NaN loss: " + line.substr(0, 60));
            if (field(line, "number of nan iterations:", v) && v > 0)
                r.problem(std::to_string(static_cast<long long>(v)) + " nan iterations");
            if (logged == 1) continue;  // start-up and warm-up
            double b;
            if (!field(line, "global batch size:", b)) continue;
            batch = b;
            times.push_back(ms);
            if (field(line, "throughput per GPU (TFLOP/s/GPU):", v)) tflops.push_back(v);
        }
        if (logged == 0) {
            r.problem("no Megatron iteration line in the output");
            return r;
        }
        if (times.empty()) {
            r.problem("only the first iteration was logged: no steady-state figure");
            return r;
        }
        if (seqLength <= 0) r.problem("no seq_length in the arguments block: tokens per iteration unknown");
        else r.metrics["tokens_per_second"] = batch * seqLength / (median(times) / 1000.0);
        if (!tflops.empty()) {
            const double perGpu = median(tflops);
            r.metrics["model_tflops_per_gpu"] = perGpu;
            const char *peak = std::getenv("VELTO_GPU_PEAK_TFLOPS");
            double p;
            if (peak && text::number(peak, p) && p > 0) r.metrics["mfu"] = perGpu / p;
        }
        return r;
    }
};

}  // namespace

std::unique_ptr<Adapter> makeMegatron() { return std::make_unique<Megatron>(); }

}  // namespace velto::workload
