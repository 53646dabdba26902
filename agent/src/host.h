#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto::agent {

// What one run of a node tool gave back. `found` is false when the program does not exist on
// the node; `timedOut` when it was killed at its time limit.
struct ToolResult {
    bool found = false;
    bool timedOut = false;
    int exitCode = -1;
    std::string out;
    std::string err;
};

struct DiskUsage {
    std::uint64_t totalBytes = 0;
    std::uint64_t availBytes = 0;
};

// Everything the checks read from a node: files below /proc, /sys and /etc, directory listings,
// tools run from a fixed argument list with a time limit, file system usage and the memlock
// limit. The real node, a fixture root in the tests and the simulated node all answer through
// this one interface, so the same rules judge all three.
class Host {
public:
    virtual ~Host() = default;
    virtual std::optional<std::string> readFile(const std::string &path) const = 0;
    // Entry names directly inside `path`, sorted; empty when it does not exist.
    virtual std::vector<std::string> listDir(const std::string &path) const = 0;
    virtual ToolResult run(const std::vector<std::string> &argv,
                           std::chrono::milliseconds limit) const = 0;
    virtual std::optional<DiskUsage> diskUsage(const std::string &path) const = 0;
    // RLIMIT_MEMLOCK soft limit in bytes; nullopt = unlimited.
    virtual std::optional<std::uint64_t> memlockLimit() const = 0;
    virtual bool exists(const std::string &path) const { return readFile(path) || !listDir(path).empty(); }
};

// The machine the agent runs on. File paths are read below `root` ("" = the real root; the
// tests point it at a fixture tree). Tools run without a shell: argv[0] is looked up in PATH,
// output is captured and the process group is killed at the limit.
class RealHost : public Host {
public:
    explicit RealHost(std::string root = {}) : m_root(std::move(root)) {}
    std::optional<std::string> readFile(const std::string &path) const override;
    std::vector<std::string> listDir(const std::string &path) const override;
    ToolResult run(const std::vector<std::string> &argv,
                   std::chrono::milliseconds limit) const override;
    std::optional<DiskUsage> diskUsage(const std::string &path) const override;
    std::optional<std::uint64_t> memlockLimit() const override;
    bool exists(const std::string &path) const override;

private:
    std::string m_root;
};

// Runs a program from a fixed argument list (no shell), capturing output, with a time limit.
ToolResult runProgram(const std::vector<std::string> &argv, std::chrono::milliseconds limit);

// A node held in memory: file contents, directories derived from the file paths, and canned
// tool answers keyed by the argument list joined with single spaces. Tools not in the table
// are reported as absent. Used by the simulation and by the table-driven tests.
class MemoryHost : public Host {
public:
    std::map<std::string, std::string> files;
    std::map<std::string, ToolResult> tools;
    std::map<std::string, DiskUsage> disks;
    std::optional<std::uint64_t> memlock;  // nullopt = unlimited

    void setFile(const std::string &path, std::string content) { files[path] = std::move(content); }
    void setTool(const std::string &cmdline, std::string out, int exitCode = 0) {
        tools[cmdline] = ToolResult{true, false, exitCode, std::move(out), {}};
    }
    void removeTool(const std::string &cmdline) { tools.erase(cmdline); }

    std::optional<std::string> readFile(const std::string &path) const override;
    std::vector<std::string> listDir(const std::string &path) const override;
    ToolResult run(const std::vector<std::string> &argv,
                   std::chrono::milliseconds limit) const override;
    std::optional<DiskUsage> diskUsage(const std::string &path) const override;
    std::optional<std::uint64_t> memlockLimit() const override { return memlock; }
};

std::string joinArgs(const std::vector<std::string> &argv);

}  // namespace velto::agent
