/*
 * Reads CSV samples from GPU sampling tools, following a SamplerFormat that says which line is a
 * header and which column holds what. A header line resets the column map. Each later line is
 * credited to a GPU, either through its index column or, when the format has no index column, by
 * its position after the header. Power and memory samples collect per GPU in ordered maps, and
 * perGpu reduces each GPU's samples to one value. Problems record a missing header, unreadable
 * cells and GPUs lacking one of the two readings.
 */
#include "adapters/gpu_samples.h"

#include <algorithm>
#include <map>
#include <vector>

namespace velto::workload {
namespace {

// Splits on every comma with no quoting, and trims spaces but not tabs. The appended comma flushes
// the last cell, so "a, b," gives "a", "b", "".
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

// The map iterates in ascending GPU index, so array positions follow that order and any gaps in
// the indices close up. Every vector holds at least one value, because an entry is only created by
// a push_back.
Json perGpu(const std::map<int, std::vector<double>> &samples, bool median) {
    Json a = Json::array();
    for (const auto &[gpu, values] : samples) {
        if (!median) {
            a.push_back(*std::max_element(values.begin(), values.end()));
            continue;
        }
        // Takes the upper half of the samples. With five samples, late holds indices 2 to 4 and
        // its middle value is taken. With four samples, the upper of the two middle values is
        // taken.
        std::vector<double> late(values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
        std::sort(late.begin(), late.end());
        a.push_back(late[late.size() / 2]);
    }
    return a;
}

}  // namespace

Reading readGpuSamples(const std::string &output, const SamplerFormat &format) {
    Reading r;
    SampleColumns columns;
    bool header = false;
    int position = 0;
    std::map<int, std::vector<double>> power, memory;
    int unreadable = 0;
    const bool indexed = !format.isSampleLine;
    for (const auto &line : text::toolLines(output, format.longestLine)) {
        const auto cells = csvCells(line);
        if (format.isHeader(line)) {
            header = true;
            position = 0;
            // A repeated header starts a fresh column map and restarts positional GPU numbering at
            // zero.
            columns = SampleColumns{};
            for (std::size_t i = 0; i < cells.size(); ++i) format.mapColumn(cells[i], static_cast<int>(i), columns);
            continue;
        }
        int gpu = 0;
        if (indexed) {
            // A line too short for the header's columns is no sample.
            if (columns.index < 0 || static_cast<int>(cells.size()) <= std::max({columns.index, columns.power, columns.memory}))
                continue;
            double index;
            if (!text::number(cells[static_cast<std::size_t>(columns.index)], index)) continue;
            // The cast truncates toward zero, so an index of "1.0" becomes GPU 1.
            gpu = static_cast<int>(index);
        } else {
            if (!header || !format.isSampleLine(line)) continue;
            gpu = position++;
        }
        auto value = [&](int column, double &v) {
            if (column < 0 || static_cast<int>(cells.size()) <= column) return false;
            const std::string &cell = cells[static_cast<std::size_t>(column)];
            if (!format.unitsInCells) return text::number(cell, v);
            const auto f = text::fields(cell);
            return !f.empty() && text::number(f[0], v);
        };
        double v;
        if (columns.power >= 0) {
            // A mapped column whose cell is missing or not numeric counts as unreadable instead of
            // as a sample.
            if (value(columns.power, v)) power[gpu].push_back(v);
            else ++unreadable;
        }
        if (columns.memory >= 0) {
            // Divides by the format's divisor to give MiB.
            if (value(columns.memory, v)) memory[gpu].push_back(v / format.memoryDivisor);
            else ++unreadable;
        }
    }
    // Fires when no header was seen at all, or when an indexed format's last header mapped no
    // index column.
    if (!header || (indexed && columns.index < 0)) {
        r.problem(format.noHeader);
        return r;
    }
    if (unreadable) r.problem(std::to_string(unreadable) + " " + format.unreadable);
    if (!power.empty()) r.metrics["power_w_per_gpu"] = perGpu(power, true);
    if (!memory.empty()) r.metrics["vram_used_mb_per_gpu"] = perGpu(memory, false);
    // Only the number of GPUs is compared, not which GPUs have each reading.
    if (format.bothReadingsPerGpu && columns.power >= 0 && columns.memory >= 0 && power.size() != memory.size())
        r.problem("not every GPU has both readings");
    return r;
}

}  // namespace velto::workload
