/*
 * Declares one factory per supported tool, each returning a newly allocated adapter. adapters() in
 * adapter.cpp calls every factory once to fill its registry, in the order listed here.
 */
#pragma once

#include <memory>

#include "adapter.h"

namespace velto::workload {

std::unique_ptr<Adapter> makeNcclTests();
std::unique_ptr<Adapter> makePerftest();
std::unique_ptr<Adapter> makeBabelStream();
std::unique_ptr<Adapter> makeNvbandwidth();
std::unique_ptr<Adapter> makeNvlinkErrors();
std::unique_ptr<Adapter> makeGpuBurn();
std::unique_ptr<Adapter> makeSmiSamples();
std::unique_ptr<Adapter> makeVllmBench();
std::unique_ptr<Adapter> makeMegatron();
std::unique_ptr<Adapter> makeMamfFinder();
std::unique_ptr<Adapter> makeRayStatus();
// AMD GPUs
std::unique_ptr<Adapter> makeTransferBenchP2p();
std::unique_ptr<Adapter> makeRocmSmiSamples();
std::unique_ptr<Adapter> makeAmdSmiXgmi();
std::unique_ptr<Adapter> makeRvsMem();

}  // namespace velto::workload
