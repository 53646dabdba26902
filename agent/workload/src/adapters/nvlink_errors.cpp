// `nvidia-smi nvlink -e`: per GPU a "GPU i: <name> (UUID: ...)" line, then per link
// "Link n: Replay Errors: 0", "Recovery Errors", "CRC Errors" (newer drivers add further
// counters in the same form). The reading is the sum of every counter; the soak compares the
// sums read before and after it.
#include <regex>

#include "adapters.h"

namespace velto::workload {
namespace {

class NvlinkErrors : public Adapter {
public:
    std::string name() const override { return "nvlink-errors"; }
    std::string tool() const override { return "nvidia-smi nvlink -e"; }

    Reading read(const std::string &output) const override {
        Reading r;
        static const std::regex counter(R"(^\s*Link\s+\d+:\s+([A-Za-z ]*Errors?):\s*(\S+)\s*$)");
        double total = 0;
        int counters = 0;
        for (const auto &line : text::toolLines(output, 4096)) {
            std::smatch m;
            if (!std::regex_match(line, m, counter)) continue;
            double v;
            if (!text::number(m[2].str(), v)) {
                r.problem("unreadable NVLink counter: " + line.substr(line.find_first_not_of(" \t")));
                continue;
            }
            total += v;
            ++counters;
        }
        if (counters == 0) r.problem("no NVLink error counter in the output");
        else r.metrics["link_errors_total"] = total;
        return r;
    }
};

}  // namespace

std::unique_ptr<Adapter> makeNvlinkErrors() { return std::make_unique<NvlinkErrors>(); }

}  // namespace velto::workload
