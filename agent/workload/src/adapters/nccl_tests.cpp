// nccl-tests and rccl-tests (all_reduce_perf, alltoall_perf, ...). Both print one table row per
// message size; newer versions name the columns "size count type redop root time algbw busbw
// #wrong" (out-of-place, then in-place), older ones "size count type redop time algbw busbw
// error" where the error column is the largest deviation and an asterisk marks one beyond the
// threshold. The column positions are taken from the header. The bandwidth that counts is the
// one at the largest size measured (small sizes measure latency, so the tool's own "Avg bus
// bandwidth" over all sizes understates a healthy fabric). "N/A" in #wrong means the run did not
// check its results: that is no reading of correctness.
#include <algorithm>
#include <map>

#include "adapters.h"

namespace velto::workload {
namespace {

class NcclTests : public Adapter {
public:
    std::string name() const override { return "nccl-tests"; }
    std::string tool() const override { return "nccl-tests / rccl-tests (all_reduce_perf, alltoall_perf)"; }

    Reading read(const std::string &output) const override {
        Reading r;
        std::vector<std::string> header;  // column names of the data rows
        struct Row {
            double size;
            std::vector<double> busbw;
        };
        std::vector<Row> rows;
        double wrong = 0;
        int checkedCells = 0, uncheckedCells = 0;
        bool outOfBoundsSeen = false;
        double outOfBounds = 0;
        std::vector<std::string> faults;
        for (const auto &line : text::toolLines(output)) {
            auto f = text::fields(line);
            if (f.empty()) continue;
            // The header names the columns; very old versions print it without the "#".
            if (f[0] == "#" && f.size() > 3 && f[1] == "size" && f[2] == "count") {
                header.assign(f.begin() + 1, f.end());
                continue;
            }
            if (f.size() > 3 && f[0] == "size" && f[1] == "count") {
                header = f;
                continue;
            }
            if (line.find("Out of bounds values") != std::string::npos) {
                auto at = line.find(':');
                auto v = text::fields(line.substr(at + 1));
                if (!v.empty() && text::number(v[0], outOfBounds)) outOfBoundsSeen = true;
                continue;
            }
            if (line.find("Test NCCL failure") != std::string::npos || line.find("Test CUDA failure") != std::string::npos ||
                line.find("Test HIP failure") != std::string::npos || line.find("Test failure") != std::string::npos ||
                (line.find("NCCL WARN") != std::string::npos && line.find("failed") != std::string::npos)) {
                faults.push_back(line.substr(line.find_first_not_of(' ')));
                continue;
            }
            if (header.empty() || f[0][0] == '#') continue;
            if (f.size() != header.size()) continue;
            double size = 0;
            if (!text::number(f[0], size)) continue;
            Row row{size, {}};
            bool ok = true;
            for (std::size_t i = 0; i < header.size(); ++i) {
                const std::string &col = header[i];
                if (col == "busbw") {
                    double v;
                    if (text::number(f[i], v)) row.busbw.push_back(v);
                    else ok = false;
                } else if (col == "#wrong") {
                    double v;
                    if (f[i] == "N/A") ++uncheckedCells;
                    else if (text::number(f[i], v)) {
                        ++checkedCells;
                        wrong += v;
                    } else ok = false;
                } else if (col == "error") {
                    // Older format: the largest deviation, an asterisk when beyond the threshold.
                    std::string cell = f[i];
                    bool beyond = !cell.empty() && cell.back() == '*';
                    if (beyond) cell.pop_back();
                    double v;
                    if (cell == "N/A") ++uncheckedCells;
                    else if (text::number(cell, v)) {
                        ++checkedCells;
                        if (beyond) wrong += 1;
                    } else ok = false;
                }
            }
            if (ok && !row.busbw.empty()) rows.push_back(row);
        }
        for (const auto &f : faults) r.problem("failed: " + f);
        if (rows.empty()) {
            r.problem(header.empty() ? "no nccl-tests result table in the output" : "the result table has no complete row");
            return r;
        }
        // The largest size measured; a table cut short ends at a smaller one and says so below.
        const Row *largest = &rows.front();
        for (const auto &row : rows)
            if (row.size > largest->size) largest = &row;
        double busbw = *std::min_element(largest->busbw.begin(), largest->busbw.end());
        r.metrics["busbw_gbs"] = busbw;
        r.metrics["busbw_size_bytes"] = largest->size;
        if (outOfBoundsSeen) wrong = std::max(wrong, outOfBounds);
        if (checkedCells == 0 && uncheckedCells > 0) r.problem("results not checked (#wrong N/A): run with -c 1");
        else r.metrics["wrong"] = wrong;
        if (!outOfBoundsSeen) r.problem("output ends before the summary (\"Out of bounds values\"): the run did not finish");
        return r;
    }
};

}  // namespace

std::unique_ptr<Adapter> makeNcclTests() { return std::make_unique<NcclTests>(); }

}  // namespace velto::workload
