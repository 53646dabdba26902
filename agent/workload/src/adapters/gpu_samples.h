#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "adapter.h"

namespace velto::workload {

// Where a sampling tool's CSV header puts the readings: column numbers, -1 for none.
struct SampleColumns {
    int index = -1;  // the GPU index, where the tool prints one
    int power = -1;
    int memory = -1;
};

// One GPU sampling tool's CSV output: which line is its header, which header cell names which
// reading (the column map), how a sample line names its GPU and how its cells read.
struct SamplerFormat {
    std::function<bool(const std::string &line)> isHeader;
    std::function<void(const std::string &cell, int column, SampleColumns &)> mapColumn;
    // Without an index column: whether a line is a sample line; the n-th sample line after a
    // header is GPU n.
    std::function<bool(const std::string &line)> isSampleLine;
    bool unitsInCells = false;  // "695.12 W": the number is the cell's first field
    double memoryDivisor = 1;   // the memory column's unit, in MiB
    std::size_t longestLine = std::string::npos;
    bool bothReadingsPerGpu = false;  // a GPU with only one of the two readings is a problem
    std::string noHeader;             // the problem when no usable header was read
    std::string unreadable;           // the problem for cells without a reading ("N of them ...")
};

// Per GPU: the power draw is the median of the samples of the run's second half (the first half
// includes the ramp-up), the memory in use the largest sample (MiB).
Reading readGpuSamples(const std::string &output, const SamplerFormat &format);

}  // namespace velto::workload
