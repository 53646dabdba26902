// TransferBench `p2p`: a matrix "Unidirectional copy peak bandwidth GB/s ..." whose header names
// the devices ("SRC+EXE\DST CPU 00 CPU 01 GPU 00 ... GPU 07") and one row per source device
// ("GPU 03 -> 55.22 55.25 48.81 ..."), closed by "Averages (During UniDir): ..."; then the
// bidirectional matrix, which is not read. N/A is a transfer not run (a CPU's NUMA node without
// cores; from a GPU, a pair without a reading). The figures are the
// slowest cell of each kind: GPU to another GPU (the xGMI links; the diagonal is a copy within
// one GPU's memory), CPU to GPU and GPU to CPU. A table that stops before every GPU's row or
// before its closing line is a run that did not finish; "[ERROR]" lines are failures (TransferBench
// prints its errors, a failed data check among them, that way).
#include <algorithm>
#include <map>
#include <set>

#include "adapters.h"

namespace velto::workload {
namespace {

class TransferBenchP2p : public Adapter {
public:
    std::string name() const override { return "transferbench-p2p"; }
    std::string tool() const override { return "TransferBench p2p"; }

    Reading read(const std::string &output) const override {
        Reading r;
        enum { before, table, closed } state = before;
        struct Device {
            bool gpu;
            int index;
        };
        std::vector<Device> columns;
        std::set<int> gpuRows;
        std::map<std::string, double> minima;
        auto keep = [&](const char *metric, double v) {
            auto it = minima.find(metric);
            minima[metric] = it == minima.end() ? v : std::min(it->second, v);
        };
        for (const auto &line : text::toolLines(output, 8192)) {  // no TransferBench line is that long
            const auto f = text::fields(line);
            if (line.find("[ERROR]") != std::string::npos) {
                const std::string what = line.substr(line.find("[ERROR]"));
                r.problem(what.find("ismatch") != std::string::npos ? "Validation failed: " + what : "failed: " + what);
                continue;
            }
            if (line.find("Validation failed") != std::string::npos) {
                r.problem(line.substr(line.find("Validation failed")));
                continue;
            }
            if (state == before) {
                if (line.find("Unidirectional copy peak bandwidth") != std::string::npos) state = table;
                continue;
            }
            if (state != table || f.empty()) continue;
            if (f[0].rfind("Averages", 0) == 0 || line.find("Bidirectional copy") != std::string::npos) {
                state = closed;
                continue;
            }
            if (columns.empty() && f[0].rfind("SRC", 0) == 0) {
                double idx;
                for (std::size_t i = 1; i + 1 < f.size(); i += 2)
                    if ((f[i] == "CPU" || f[i] == "GPU") && text::number(f[i + 1], idx))
                        columns.push_back({f[i] == "GPU", static_cast<int>(idx)});
                continue;
            }
            double srcIndex;
            if (f.size() < 3 || (f[0] != "CPU" && f[0] != "GPU") || !text::number(f[1], srcIndex) || f[2] != "->") continue;
            const bool srcGpu = f[0] == "GPU";
            const int src = static_cast<int>(srcIndex);
            if (f.size() - 3 != columns.size()) {
                r.problem(f[0] + " " + f[1] + " has " + std::to_string(f.size() - 3) + " values for " +
                          std::to_string(columns.size()) + " devices");
                continue;
            }
            if (srcGpu) gpuRows.insert(src);
            for (std::size_t j = 0; j < columns.size(); ++j) {
                double v;
                const Device &dst = columns[j];
                if (!text::number(f[j + 3], v)) {
                    // N/A: a transfer not run. From a CPU that is a NUMA node without cores; a
                    // GPU's transfers always run, so there it is a pair without a reading.
                    if (srcGpu)
                        r.problem("GPU " + std::to_string(src) + " to " + (dst.gpu ? "GPU " : "CPU ") + std::to_string(dst.index) +
                                  ": " + f[j + 3]);
                    continue;
                }
                if (srcGpu && dst.gpu && dst.index != src) keep("p2p_gbs_min", v);
                else if (!srcGpu && dst.gpu) keep("h2d_gbs_min", v);
                else if (srcGpu && !dst.gpu) keep("d2h_gbs_min", v);
            }
        }
        if (state == before) {
            r.problem("no unidirectional copy table in the output (TransferBench p2p did not run)");
            return r;
        }
        const auto gpus = std::count_if(columns.begin(), columns.end(), [](const Device &d) { return d.gpu; });
        if (static_cast<long>(gpuRows.size()) < gpus)
            r.problem("the table holds " + std::to_string(gpuRows.size()) + " of " + std::to_string(gpus) +
                      " GPU rows: the run did not finish");
        else if (state != closed)
            r.problem("the table has no closing line: the run did not finish");
        for (const char *metric : {"p2p_gbs_min", "h2d_gbs_min", "d2h_gbs_min"}) {
            auto it = minima.find(metric);
            if (it == minima.end()) r.problem(std::string("no measured cell for ") + metric);
            else r.metrics[metric] = it->second;
        }
        return r;
    }
};

}  // namespace

std::unique_ptr<Adapter> makeTransferBenchP2p() { return std::make_unique<TransferBenchP2p>(); }

}  // namespace velto::workload
