// nvbandwidth: per testcase a "Running <testcase>." line, a matrix titled "memcpy CE ...
// bandwidth (GB/s)" whose rows start with a device (or CPU) index, "N/A" where a pair is not
// measured (the diagonal), and "SUM <testcase> <total>". The figures are the slowest measured
// cell of device_to_device_memcpy_read_ce (GPU pairs), host_to_device_memcpy_ce and
// device_to_host_memcpy_ce. A testcase that "Waived" or printed no cell gives no figure.
#include <algorithm>
#include <limits>
#include <map>

#include "adapters.h"

namespace velto::workload {
namespace {

class Nvbandwidth : public Adapter {
public:
    std::string name() const override { return "nvbandwidth"; }
    std::string tool() const override { return "nvbandwidth"; }

    Reading read(const std::string &output) const override {
        Reading r;
        std::map<std::string, double> minima;
        std::map<std::string, bool> summed;
        std::string current;
        bool inMatrix = false;
        for (const auto &line : text::toolLines(output)) {
            auto f = text::fields(line);
            if (f.size() == 2 && f[0] == "Running") {
                current = f[1];
                if (!current.empty() && current.back() == '.') current.pop_back();
                inMatrix = false;
                continue;
            }
            if (f.size() >= 3 && f[0] == "SUM") {
                summed[f[1]] = true;
                inMatrix = false;
                continue;
            }
            if (current.empty()) continue;
            if (line.find("bandwidth (GB/s)") != std::string::npos) {
                inMatrix = true;
                continue;
            }
            if (line.find("Waived") != std::string::npos) r.problem("a testcase was waived (not supported on this system)");
            if (!inMatrix || f.size() < 2) continue;
            double label;
            if (!text::number(f[0], label)) continue;  // the column header line starts with a number too, see below
            // Column header: every field an integer index, ascending from 0.
            bool header = true;
            for (std::size_t i = 0; i < f.size(); ++i)
                if (f[i] != std::to_string(i)) header = false;
            if (header) continue;
            for (std::size_t i = 1; i < f.size(); ++i) {
                double v;
                if (!text::number(f[i], v)) continue;  // N/A
                if (v <= 0) continue;                  // an unmeasured pair printed as 0.00
                auto it = minima.find(current);
                minima[current] = it == minima.end() ? v : std::min(it->second, v);
            }
        }
        struct Want {
            const char *testcase, *metric;
        };
        for (Want w : {Want{"device_to_device_memcpy_read_ce", "p2p_gbs_min"}, Want{"host_to_device_memcpy_ce", "h2d_gbs_min"},
                       Want{"device_to_host_memcpy_ce", "d2h_gbs_min"}}) {
            auto it = minima.find(w.testcase);
            if (it == minima.end()) r.problem(std::string("no measured cell of ") + w.testcase);
            else if (!summed[w.testcase]) r.problem(std::string(w.testcase) + " ends before its SUM line: the run did not finish");
            else r.metrics[w.metric] = it->second;
        }
        return r;
    }
};

}  // namespace

std::unique_ptr<Adapter> makeNvbandwidth() { return std::make_unique<Nvbandwidth>(); }

}  // namespace velto::workload
