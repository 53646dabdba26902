// The xGMI link error counters of AMD GPUs: `amd-smi metric -k` (the RAS error counts per
// block), per GPU an indented block per RAS block:
//       XGMI_WAFL:
//           CORRECTABLE_COUNT: 0
//           UNCORRECTABLE_COUNT: 0
//           DEFERRED_COUNT: 0
// The reading is the sum of every count of every XGMI_WAFL block (the soak compares the sums
// read before and after it). Other blocks (UMC: the memory) are not link errors. A GPU whose
// xGMI block is not reported gives no reading; an N/A count is no reading either.
#include "adapters.h"

namespace velto::workload {
namespace {

class AmdSmiXgmi : public Adapter {
public:
    std::string name() const override { return "amd-smi-xgmi"; }
    std::string tool() const override { return "amd-smi metric -k"; }

    Reading read(const std::string &output) const override {
        Reading r;
        double total = 0;
        int blocks = 0, counts = 0;
        std::size_t blockIndent = std::string::npos;  // set while inside an XGMI_WAFL block
        for (const auto &line : text::toolLines(output, 4096)) {
            const auto indent = line.find_first_not_of(" \t");
            if (indent == std::string::npos) continue;
            const std::string body = line.substr(indent);
            if (blockIndent != std::string::npos && indent <= blockIndent) blockIndent = std::string::npos;
            if (body.rfind("XGMI_WAFL:", 0) == 0 && text::fields(body).size() == 1) {
                blockIndent = indent;
                ++blocks;
                continue;
            }
            if (blockIndent == std::string::npos) continue;
            const auto f = text::fields(body);
            if (f.size() != 2 || f[0].size() < 7 || f[0].compare(f[0].size() - 7, 7, "_COUNT:") != 0) continue;
            double v;
            if (!text::number(f[1], v)) {
                r.problem("unreadable xGMI error count: " + body);
                continue;
            }
            total += v;
            ++counts;
        }
        if (blocks == 0) r.problem("no XGMI_WAFL error counter in the output (the xGMI RAS block is not reported)");
        else if (counts == 0) r.problem("the XGMI_WAFL block holds no count");
        else if (r.problems.empty()) r.metrics["link_errors_total"] = total;
        return r;
    }
};

}  // namespace

std::unique_ptr<Adapter> makeAmdSmiXgmi() { return std::make_unique<AmdSmiXgmi>(); }

}  // namespace velto::workload
