// fennor-workload: the entry point of every workload image. Without arguments it runs the test
// named by VELTO_TEST_ID (see dispatcher.h); `parse` re-reads a saved console output.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "adapter.h"
#include "dispatcher.h"

using namespace velto::workload;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: fennor-workload                      run the test named by VELTO_TEST_ID\n"
                 "       fennor-workload parse ADAPTER FILE   read a saved console output with one adapter\n"
                 "       fennor-workload parse --list         the adapters and the tool each reads\n"
                 "       fennor-workload COMMAND [ARG]...     runs COMMAND (a tool of the image)\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 1) {
        RunSettings s;
        std::string problem = settingsFromEnvironment(s);
        if (!problem.empty()) {
            Verdict v;
            v.reasons.push_back(problem);
            std::printf("fennor-workload: %s\n%s\n", problem.c_str(), v.line().c_str());
            return 1;
        }
        return dispatch(s);
    }
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h") {
        usage();
        return 0;
    }
    if (cmd != "parse") {
        // Any other command is run as given (`docker run IMAGE nvidia-smi -L` with this entry
        // point), as an image without one of its own would.
        execvp(argv[1], argv + 1);
        std::fprintf(stderr, "fennor-workload: cannot run %s: %s\n", argv[1], std::strerror(errno));
        return 127;
    }
    if (argc == 3 && std::string(argv[2]) == "--list") {
        for (const auto &a : adapters()) std::printf("%-12s %s\n", a->name().c_str(), a->tool().c_str());
        return 0;
    }
    if (argc != 4) return usage();
    const Adapter *adapter = findAdapter(argv[2]);
    if (!adapter) {
        std::fprintf(stderr, "fennor-workload: no adapter \"%s\" (fennor-workload parse --list)\n", argv[2]);
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "fennor-workload: cannot read %s\n", argv[3]);
        return 2;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    Reading r = adapter->read(buf.str());
    // The adapter's own reading: metrics found and problems seen. The line is printed only
    // without problems, as a run would.
    Verdict v;
    v.metrics = r.metrics;
    v.reasons = r.problems;
    v.ok = r.problems.empty() && !r.metrics.empty();
    if (!v.ok && r.problems.empty()) v.reasons.push_back("no metric in the output");
    for (const auto &p : r.problems)
        if (isFault(p)) v.fault = true;
    for (const auto &p : r.problems) std::printf("fennor-workload: %s\n", p.c_str());
    std::printf("%s\n", v.line().c_str());
    return v.ok ? 0 : 1;
}
