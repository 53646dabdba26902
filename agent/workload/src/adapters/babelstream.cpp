// BabelStream (cuda-stream, hip-stream; older builds call themselves GPU-STREAM). One run per
// GPU; each prints "Function MBytes/sec Min Max Average" and one row per kernel. The figure is
// the Triad rate (the benchmark's own figure of merit) in GB/s. "Validation failed" means the
// kernels computed wrong values: no bandwidth is taken from such a run.
#include "adapters.h"

namespace velto::workload {
namespace {

class BabelStream : public Adapter {
public:
    std::string name() const override { return "babelstream"; }
    std::string tool() const override { return "BabelStream (cuda-stream / hip-stream)"; }

    Reading read(const std::string &output) const override {
        Reading r;
        Json perGpu = Json::array();
        int runs = 0;
        bool inTable = false, haveTriad = false, gbytes = false;
        double triad = 0;
        auto close = [&] {
            if (runs > 0 && haveTriad) perGpu.push_back(triad);
            else if (runs > 0) r.problem("run " + std::to_string(runs) + ": no Triad rate");
            haveTriad = inTable = false;
        };
        for (const auto &line : text::toolLines(output)) {
            auto f = text::fields(line);
            if (f.size() == 1 && (f[0] == "BabelStream" || f[0] == "GPU-STREAM")) {
                close();
                ++runs;
                continue;
            }
            if (line.find("Validation failed") != std::string::npos) r.problem("run " + std::to_string(runs) + ": " + line);
            if (f.size() >= 2 && f[0] == "Function" && (f[1] == "MBytes/sec" || f[1] == "GBytes/sec" || f[1] == "MiBytes/sec" || f[1] == "GiBytes/sec")) {
                if (runs == 0) runs = 1;
                inTable = true;
                gbytes = f[1] == "GBytes/sec";
                if (f[1][1] == 'i') r.problem("rates in MiB/s or GiB/s (--mibibytes): GB/s expected");
                continue;
            }
            double v;
            if (inTable && f.size() >= 2 && f[0] == "Triad" && text::number(f[1], v)) {
                triad = gbytes ? v : v / 1000.0;
                haveTriad = true;
            }
        }
        close();
        if (runs == 0) r.problem("no BabelStream run in the output");
        else if (!perGpu.empty()) r.metrics["hbm_gbs_per_gpu"] = perGpu;
        return r;
    }
};

}  // namespace

std::unique_ptr<Adapter> makeBabelStream() { return std::make_unique<BabelStream>(); }

}  // namespace velto::workload
