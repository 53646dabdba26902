/*
 * Builds the registry of tool adapters and the text helpers they share to read console output. The
 * registry is created once, on the first call to adapters(), and findAdapter searches it by name.
 * toolLines is the usual entry point for an adapter: it splits the output with lines, removes
 * launcher prefixes with stripLauncherPrefix and drops lines longer than a limit. number accepts
 * only a whole field that parses as a finite double, and valueAfter applies it to the first field
 * after a label.
 */
#include "adapter.h"

#include <cctype>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "adapters/adapters.h"

namespace velto::workload {

// The function-local static is initialised once, on the first call, and C++ makes that
// initialisation thread-safe. The push_back order is the order callers see, and findAdapter
// returns the first name that matches.
const std::vector<std::unique_ptr<Adapter>> &adapters() {
    static const std::vector<std::unique_ptr<Adapter>> all = [] {
        std::vector<std::unique_ptr<Adapter>> v;
        v.push_back(makeNcclTests());
        v.push_back(makePerftest());
        v.push_back(makeBabelStream());
        v.push_back(makeNvbandwidth());
        v.push_back(makeNvlinkErrors());
        v.push_back(makeGpuBurn());
        v.push_back(makeSmiSamples());
        v.push_back(makeVllmBench());
        v.push_back(makeMegatron());
        v.push_back(makeMamfFinder());
        v.push_back(makeRayStatus());
        v.push_back(makeTransferBenchP2p());
        v.push_back(makeRocmSmiSamples());
        v.push_back(makeAmdSmiXgmi());
        v.push_back(makeRvsMem());
        return v;
    }();
    return all;
}

// Linear scan that returns nullptr when no name matches. The pointer stays owned by the static
// registry, so callers must not delete it.
const Adapter *findAdapter(const std::string &name) {
    for (const auto &a : adapters())
        if (a->name() == name) return a.get();
    return nullptr;
}

namespace text {

std::vector<std::string> lines(const std::string &output) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(output);
    while (std::getline(in, line)) {
        // Removes one trailing carriage return so CRLF output splits like LF output. Empty lines
        // are kept, and an empty output gives no lines.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string f;
    while (in >> f) out.push_back(f);
    return out;
}

std::vector<std::string> toolLines(const std::string &output, std::size_t longest) {
    std::vector<std::string> out;
    for (const auto &raw : lines(output)) {
        std::string line = stripLauncherPrefix(raw);
        // The length limit is checked after the prefix has been stripped.
        if (line.size() <= longest) out.push_back(std::move(line));
    }
    return out;
}

std::string stripLauncherPrefix(const std::string &line) {
    static const std::regex prefix(R"(^(\[\d+,\d+\]<std(out|err)>:|\[\d+\]\s?|rank\d+\]?:\s?))");
    // mpirun --tag-output and --output-filename style prefixes, possibly more than one; only
    // the head of the line is matched (a regular expression over a very long line recurses deeply).
    std::string s = line;
    // Each pass removes one prefix from the start of the line, so "[1,0]<stdout>:[0] x" becomes
    // "[0] x" and then "x". Every alternative matches at least three characters, so the loop
    // always ends.
    while (true) {
        const std::string head = s.substr(0, 64);
        std::smatch m;
        if (!std::regex_search(head, m, prefix)) return s;
        s = s.substr(static_cast<std::size_t>(m.length(0)));
    }
}

bool number(const std::string &field, double &out) {
    if (field.empty()) return false;
    const char *begin = field.c_str();
    char *end = nullptr;
    double v = std::strtod(begin, &end);
    // Rejects text after the number, such as "12.5GB", and fields with no digits, such as "N/A".
    if (end == begin || *end != '\0') return false;
    // strtod accepts "inf" and "nan" and returns infinity on overflow; none of these count as a
    // reading.
    if (!std::isfinite(v)) return false;
    out = v;
    return true;
}

bool valueAfter(const std::string &output, const std::string &label, double &out) {
    for (const auto &line : lines(output)) {
        auto at = line.find(label);
        if (at == std::string::npos) continue;
        auto f = fields(line.substr(at + label.size()));
        // Only the first line that holds the label is used. If the field after the label is not a
        // number, later lines are not tried. Example: "Output token throughput (tok/s):  42.1"
        // gives 42.1.
        return !f.empty() && number(f[0], out);
    }
    return false;
}

}  // namespace text
}  // namespace velto::workload
