// gpu-burn: progress lines "NN.N%  proc'd: P (G Gflop/s) - ...   errors: E - E   temps: ..."
// (one field per GPU, cumulative), then "Tested N GPUs:" and one "GPU i: OK|FAULTY" per GPU.
// The miscompares are the error counts of the last progress line; a FAULTY GPU or a run
// without its final report (killed, no GPU initialised) gives no result.
#include <regex>

#include "adapters.h"

namespace velto::workload {
namespace {

class GpuBurn : public Adapter {
public:
    std::string name() const override { return "gpu-burn"; }
    std::string tool() const override { return "gpu-burn"; }

    Reading read(const std::string &output) const override {
        Reading r;
        static const std::regex verdict(R"(GPU\s+(\d+):\s+(OK|FAULTY))");
        static const std::regex errors(R"(errors:\s*([0-9][0-9 \-]*))");
        int tested = -1, ok = 0, faulty = 0;
        std::string lastErrors;
        for (const auto &line : text::toolLines(output, 4096)) {  // no gpu-burn line is that long
            // Progress lines may be joined by carriage returns on a terminal.
            std::smatch m;
            if (line.find("Tested ") != std::string::npos && line.find(" GPUs:") != std::string::npos) {
                auto f = text::fields(line.substr(line.find("Tested ") + 7));
                double n;
                if (!f.empty() && text::number(f[0], n) && n >= 0 && n < 1e6) tested = static_cast<int>(n);
                continue;
            }
            if (std::regex_search(line, m, verdict) && line.find("Gflop") == std::string::npos &&
                line.find("UUID") == std::string::npos) {
                if (m[2] == "FAULTY" && ++faulty) r.problem("GPU " + m[1].str() + ": FAULTY (gpu-burn found wrong results)");
                else ++ok;
                continue;
            }
            for (auto it = std::sregex_iterator(line.begin(), line.end(), errors); it != std::sregex_iterator(); ++it)
                lastErrors = (*it)[1].str();
            if (line.find("Couldn't init") != std::string::npos || line.find("No CUDA devices") != std::string::npos ||
                line.find("DIED") != std::string::npos)
                r.problem("failed: " + line);
        }
        if (tested < 0) {
            r.problem("no final report (\"Tested N GPUs\"): gpu-burn did not finish");
            return r;
        }
        double sum = 0;
        bool any = false;
        for (const auto &f : text::fields(lastErrors)) {
            double v;
            if (f == "-") continue;
            if (!text::number(f, v)) continue;
            sum += v;
            any = true;
        }
        if (!any) r.problem("no error count in gpu-burn's progress lines");
        else r.metrics["miscompares"] = sum;
        if (ok + faulty < tested) r.problem("gpu-burn reported fewer GPUs than it tested");
        return r;
    }
};

}  // namespace

std::unique_ptr<Adapter> makeGpuBurn() { return std::make_unique<GpuBurn>(); }

}  // namespace velto::workload
