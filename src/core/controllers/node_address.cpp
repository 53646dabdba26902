#include "controllers/node_address.h"

#include <cctype>
#include <charconv>

namespace velto {

std::string resolveNodeIp(const std::string &node, const std::vector<std::string> &clusterIps) {
    static const std::string kPrefix = "gpu-node-";
    // The first occurrence of the prefix followed by at least one digit.
    for (std::size_t at = node.find(kPrefix); at != std::string::npos; at = node.find(kPrefix, at + 1)) {
        const std::size_t digits = at + kPrefix.size();
        std::size_t end = digits;
        while (end < node.size() && std::isdigit(static_cast<unsigned char>(node[end]))) ++end;
        if (end == digits) continue;
        std::size_t n = 0;
        const auto [ptr, ec] = std::from_chars(node.data() + digits, node.data() + end, n);
        if (ec != std::errc() || ptr != node.data() + end) return node;  // too large to read
        if (n >= 1 && n <= clusterIps.size()) return clusterIps[n - 1];
        return node;
    }
    return node;
}

}  // namespace velto
