// `ray status`: which nodes the Ray cluster of a multi-node inference run holds, and its GPUs.
//   Node status
//   ---------------------------------------------------------------
//   Active:
//    1 node_44ba686d06daa1e59b426d84054a70f867ae791fc1ac8e1ca9b89395
//    1 node_ad1ec224eb7ec94e75064d9463a6b129a16ade62c047833e53ccdce7
//   Pending:
//   ...
//   Usage:
//    0.0/112.0 CPU
//    16.0/16.0 GPU (16.0 used of 16.0 reserved in placement groups)
// ray_nodes is the sum of the counts under "Active:" ("Healthy:" in older versions), ray_gpus
// the total after the slash on the GPU line. Nothing is read from an output without the
// "Node status" block (no Ray instance to ask, a cut-off answer); a cluster without GPUs has no
// GPU line, so no ray_gpus.
#include "adapters.h"

#include <regex>

namespace velto::workload {
namespace {

class RayStatus : public Adapter {
public:
    std::string name() const override { return "ray-status"; }
    std::string tool() const override { return "ray status (the Ray cluster of multi-node inference)"; }

    Reading read(const std::string &output) const override {
        Reading r;
        static const std::regex nodeLine(R"(^\s+(\d{1,6}) node_[0-9a-f]+\s*$)");
        static const std::regex gpuLine(R"(^\s+[0-9.]+/([0-9.]+) GPU\b)");
        bool haveStatus = false, inActive = false, haveNodes = false;
        double nodes = 0;
        for (const auto &line : text::lines(output)) {
            const std::string head = line.substr(0, 256);  // regular expressions on bounded lines only
            if (head.rfind("Node status", 0) == 0) haveStatus = true;
            if (head == "Active:" || head == "Healthy:") {
                inActive = haveNodes = true;
                continue;
            }
            std::smatch m;
            if (inActive) {
                if (std::regex_search(head, m, nodeLine)) nodes += std::stod(m[1]);
                else inActive = false;
            }
            double gpus;
            if (haveStatus && std::regex_search(head, m, gpuLine) && text::number(m[1], gpus)) r.metrics["ray_gpus"] = gpus;
            if (head.find("Could not find any running Ray instance") != std::string::npos)
                r.problem("no Ray cluster to ask (" + head.substr(0, 120) + ")");
        }
        if (!haveStatus || !haveNodes) {
            if (r.problems.empty()) r.problem("no \"Node status\" block in the output of ray status");
            r.metrics = Json::object();
            return r;
        }
        r.metrics["ray_nodes"] = nodes;
        return r;
    }
};

}  // namespace

std::unique_ptr<Adapter> makeRayStatus() { return std::make_unique<RayStatus>(); }

}  // namespace velto::workload
