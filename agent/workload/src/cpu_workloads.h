#pragma once

#include <string>
#include <vector>

#include "adapter.h"
#include "dispatcher.h"

namespace velto::workload {

// The CPU form of the workload images (VELTO_IMAGE_FORM=cpu): every test runs fennor-cpu-bench,
// each "GPU" a slot of work on the CPU, and the tests across nodes a mesh over TCP between the
// addresses the rendezvous gave. The figures are read by the "cpu-bench" adapter and named as
// the GPU forms name them (a GEMM slot's GFLOPS as TFLOPS per GPU, and so on).
// Fills `reading`; a test without a CPU form leaves its reason there.
void runCpuWorkload(const RunSettings &s, const std::vector<std::string> &addresses, Reading &reading);

// Inference across nodes in the CPU form: each node serves its own model, so the group's
// figures are its slowest node's (least tokens/s, greatest p99 TTFT), with every node's
// tokens/s in rank order as tokens_per_second_per_node. `perRank` holds each rank's metrics
// (JSON objects, rank order); a rank without a figure is named among the problems.
void combineNodeFigures(const std::vector<std::string> &perRank, Reading &reading);

// The mark of a problem that means the test cannot be taken on this node at all (such as
// power where no energy counter can be read): the verdict is SKIPPED with the reason.
inline constexpr const char *kNotMeasurable = "NOT MEASURABLE: ";

// Energy in J between two readings of a powercap counter (µJ) that wraps at `maxRangeUj`;
// negative when the counter went back and no range is known.
double energyUsedJ(double beforeUj, double afterUj, double maxRangeUj);

// Reads fennor-cpu-bench's output ("RESULT key value", "PROBLEM text") for `testId`.
Reading readCpuBench(const std::string &testId, const std::string &output);

}  // namespace velto::workload
