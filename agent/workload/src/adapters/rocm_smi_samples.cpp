// GPU readings sampled while a stress tool runs on AMD GPUs: `rocm-smi --showpower --showmeminfo
// vram --csv`, run once a second. Each run prints a header line ("device,...,Average Graphics
// Package Power (W),...,VRAM Total Used Memory (B),...") and one line per GPU ("card0,...") in
// rocm-smi's GPU order, which is the GPU index (the cardN name is the DRM card and may start
// above 0). The power column is "Average Graphics Package Power (W)", on newer GPUs "Current
// Socket Graphics Package Power (W)". Per GPU: the power is the median of the samples of the
// run's second half (the first half includes the ramp-up), the memory in use the largest sample,
// in MiB. "N/A" (for instance the secondary die of a two-die GPU) is no reading.
#include <algorithm>
#include <map>

#include "adapters.h"

namespace velto::workload {
namespace {

std::vector<std::string> csvCells(const std::string &line) {
    std::vector<std::string> out;
    std::string cell;
    for (char c : line + ",") {
        if (c == ',') {
            auto b = cell.find_first_not_of(' '), e = cell.find_last_not_of(' ');
            out.push_back(b == std::string::npos ? std::string() : cell.substr(b, e - b + 1));
            cell.clear();
        } else cell += c;
    }
    return out;
}

class RocmSmiSamples : public Adapter {
public:
    std::string name() const override { return "rocm-smi-samples"; }
    std::string tool() const override { return "rocm-smi --showpower --showmeminfo vram --csv"; }

    Reading read(const std::string &output) const override {
        Reading r;
        int iPower = -1, iMemory = -1, position = 0;
        bool header = false;
        std::map<int, std::vector<double>> power, memory;
        int unreadable = 0;
        for (const auto &raw : text::lines(output)) {
            const std::string line = text::stripLauncherPrefix(raw);
            if (line.size() > 8192) continue;
            const auto cells = csvCells(line);
            if (line.rfind("device,", 0) == 0) {
                header = true;
                position = 0;
                iPower = iMemory = -1;
                for (std::size_t i = 0; i < cells.size(); ++i) {
                    if (cells[i] == "Average Graphics Package Power (W)" || cells[i] == "Current Socket Graphics Package Power (W)")
                        iPower = static_cast<int>(i);
                    if (cells[i] == "VRAM Total Used Memory (B)") iMemory = static_cast<int>(i);
                }
                continue;
            }
            if (!header || line.rfind("card", 0) != 0) continue;
            const int gpu = position++;
            auto value = [&](int column, double &v) {
                return column >= 0 && static_cast<int>(cells.size()) > column && text::number(cells[static_cast<std::size_t>(column)], v);
            };
            double v;
            if (iPower >= 0) {
                if (value(iPower, v)) power[gpu].push_back(v);
                else ++unreadable;
            }
            if (iMemory >= 0) {
                if (value(iMemory, v)) memory[gpu].push_back(v / (1024.0 * 1024.0));
                else ++unreadable;
            }
        }
        if (!header) {
            r.problem("no rocm-smi CSV header (\"device,...\") in the output");
            return r;
        }
        if (unreadable) r.problem(std::to_string(unreadable) + " samples without a reading (N/A)");
        auto perGpu = [](const std::map<int, std::vector<double>> &samples, bool median) {
            Json a = Json::array();
            for (const auto &[gpu, values] : samples) {
                if (!median) {
                    a.push_back(*std::max_element(values.begin(), values.end()));
                    continue;
                }
                std::vector<double> late(values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
                std::sort(late.begin(), late.end());
                a.push_back(late[late.size() / 2]);
            }
            return a;
        };
        if (!power.empty()) r.metrics["power_w_per_gpu"] = perGpu(power, true);
        if (!memory.empty()) r.metrics["vram_used_mb_per_gpu"] = perGpu(memory, false);
        return r;
    }
};

}  // namespace

std::unique_ptr<Adapter> makeRocmSmiSamples() { return std::make_unique<RocmSmiSamples>(); }

}  // namespace velto::workload
