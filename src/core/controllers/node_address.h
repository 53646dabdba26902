#pragma once

#include <string>
#include <vector>

namespace velto {

// The text shown for an affected node: the uploaded address of "gpu-node-N" (N counted from 1
// in upload order) when the node text holds that name and N lies within the list, else the
// node text unchanged.
std::string resolveNodeIp(const std::string &node, const std::vector<std::string> &clusterIps);

}  // namespace velto
