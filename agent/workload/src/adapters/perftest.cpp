// perftest bandwidth tests (ib_write_bw, ib_read_bw, ib_send_bw; with --use_cuda or --use_rocm
// for GPUDirect RDMA). Each run prints a header " #bytes #iterations BW peak[Gb/sec] BW
// average[Gb/sec] MsgRate[Mpps]" (MB/sec without --report_gbits) and one row per size. One
// figure per run: the average bandwidth at the largest size, in Gb/s; several runs in one
// output (one per GPU-NIC pair) give one figure each.
#include <cmath>

#include "adapters.h"

namespace velto::workload {
namespace {

class Perftest : public Adapter {
public:
    std::string name() const override { return "perftest"; }
    std::string tool() const override { return "perftest (ib_write_bw --use_cuda / --use_rocm)"; }

    Reading read(const std::string &output) const override {
        Reading r;
        Json pairs = Json::array();
        bool inTable = false, gbits = true;
        double bestSize = -1, bestBw = 0;
        auto close = [&] {
            if (inTable && bestSize >= 0) pairs.push_back(bestBw);
            inTable = false;
            bestSize = -1;
        };
        static const char *faults[] = {"Couldn't connect to", "Unable to init the socket connection", "Failed to modify QP",
                                       "Completion with error", "Couldn't allocate", "failed to init", "Couldn't get context",
                                       "Unable to open file descriptor", "Failed status", "Couldn't post send", "No IB devices found",
                                       "Couldn't read remote address", "The Device name is not valid"};
        for (const auto &line : text::toolLines(output)) {
            for (const char *f : faults)
                if (line.find(f) != std::string::npos) r.problem("failed: " + line.substr(line.find_first_not_of(" \t")));
            auto f = text::fields(line);
            if (f.size() >= 5 && f[0] == "#bytes" && f[1] == "#iterations") {
                close();
                inTable = true;
                gbits = line.find("[Gb/sec]") != std::string::npos;
                continue;
            }
            if (!inTable) continue;
            if (line.find("-----") != std::string::npos) {
                close();
                continue;
            }
            double size, iters, peak, avg;
            if (f.size() >= 4 && text::number(f[0], size) && text::number(f[1], iters) && text::number(f[2], peak) &&
                text::number(f[3], avg)) {
                // MB/sec in perftest are MiB per second.
                double bw = gbits ? avg : avg * 1048576.0 * 8 / 1e9;
                if (size >= bestSize) {
                    bestSize = size;
                    bestBw = bw;
                }
            }
        }
        close();
        if (pairs.empty()) {
            r.problem("no perftest bandwidth table in the output");
            return r;
        }
        r.metrics["bw_gbits_per_pair"] = pairs;
        return r;
    }
};

}  // namespace

std::unique_ptr<Adapter> makePerftest() { return std::make_unique<Perftest>(); }

}  // namespace velto::workload
