// GPU readings sampled while a stress tool runs: `nvidia-smi --query-gpu=index,power.draw,
// memory.used --format=csv -lms N`, a header line naming the columns ("index, power.draw [W],
// memory.used [MiB]"), then one line per GPU and sample ("0, 695.12 W, 75821 MiB"; without the
// units under nounits). Per GPU: the power draw is the median of the samples of the run's second
// half (the first half includes the ramp-up), the memory in use the largest sample (MiB, the
// unit of the profile's memory size). "[N/A]" or "[Not Supported]" is no reading.
#include "adapters.h"
#include "adapters/gpu_samples.h"

namespace velto::workload {
namespace {

class SmiSamples : public Adapter {
public:
    std::string name() const override { return "smi-samples"; }
    std::string tool() const override { return "nvidia-smi --query-gpu=index,power.draw,memory.used --format=csv"; }

    Reading read(const std::string &output) const override {
        static const SamplerFormat format{
            .isHeader = [](const std::string &line) {
                return line.find("power.draw") != std::string::npos || line.find("memory.used") != std::string::npos;
            },
            .mapColumn = [](const std::string &cell, int column, SampleColumns &c) {
                if (cell == "index") c.index = column;
                if (cell.rfind("power.draw", 0) == 0) c.power = column;
                if (cell.rfind("memory.used", 0) == 0) c.memory = column;
            },
            .isSampleLine = nullptr,  // rows name their GPU in the index column
            .unitsInCells = true,
            .bothReadingsPerGpu = true,
            .noHeader = "no nvidia-smi sample header with an index column in the output",
            .unreadable = "samples without a reading ([N/A] or [Not Supported])",
        };
        return readGpuSamples(output, format);
    }
};

}  // namespace

std::unique_ptr<Adapter> makeSmiSamples() { return std::make_unique<SmiSamples>(); }

}  // namespace velto::workload
