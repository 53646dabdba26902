// GPU readings sampled while a stress tool runs on AMD GPUs: `rocm-smi --showpower --showmeminfo
// vram --csv`, run once a second. Each run prints a header line ("device,...,Average Graphics
// Package Power (W),...,VRAM Total Used Memory (B),...") and one line per GPU ("card0,...") in
// rocm-smi's GPU order, which is the GPU index (the cardN name is the DRM card and may start
// above 0). The power column is "Average Graphics Package Power (W)", on newer GPUs "Current
// Socket Graphics Package Power (W)". Per GPU: the power is the median of the samples of the
// run's second half (the first half includes the ramp-up), the memory in use the largest sample,
// in MiB. "N/A" (for instance the secondary die of a two-die GPU) is no reading.
#include "adapters.h"
#include "adapters/gpu_samples.h"

namespace velto::workload {
namespace {

class RocmSmiSamples : public Adapter {
public:
    std::string name() const override { return "rocm-smi-samples"; }
    std::string tool() const override { return "rocm-smi --showpower --showmeminfo vram --csv"; }

    Reading read(const std::string &output) const override {
        static const SamplerFormat format{
            .isHeader = [](const std::string &line) { return line.rfind("device,", 0) == 0; },
            .mapColumn = [](const std::string &cell, int column, SampleColumns &c) {
                if (cell == "Average Graphics Package Power (W)" || cell == "Current Socket Graphics Package Power (W)")
                    c.power = column;
                if (cell == "VRAM Total Used Memory (B)") c.memory = column;
            },
            // No index column: the GPUs come in order, one "cardN" line each.
            .isSampleLine = [](const std::string &line) { return line.rfind("card", 0) == 0; },
            .memoryDivisor = 1024.0 * 1024.0,
            .longestLine = 8192,
            .noHeader = "no rocm-smi CSV header (\"device,...\") in the output",
            .unreadable = "samples without a reading (N/A)",
        };
        return readGpuSamples(output, format);
    }
};

}  // namespace

std::unique_ptr<Adapter> makeRocmSmiSamples() { return std::make_unique<RocmSmiSamples>(); }

}  // namespace velto::workload
