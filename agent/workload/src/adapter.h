#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::workload {

using Json = nlohmann::json;

// What one adapter read from a tool's console output: the metrics it found (each one a number
// or a list of numbers the tool printed itself) and the problems that forbid a result: a
// faulty GPU, wrong results, a failed start, a value the tool did not report.
struct Reading {
    Json metrics = Json::object();
    std::vector<std::string> problems;

    void problem(std::string text) { problems.push_back(std::move(text)); }
};

// One standard tool's output format. Adapters never invent a value: what the output does not
// hold stays out of `metrics`, with the reason among `problems`.
class Adapter {
public:
    virtual ~Adapter() = default;
    virtual std::string name() const = 0;  // as `fennor-workload parse <name>` takes it
    virtual std::string tool() const = 0;  // the tool whose output it reads
    virtual Reading read(const std::string &output) const = 0;
};

const std::vector<std::unique_ptr<Adapter>> &adapters();
const Adapter *findAdapter(const std::string &name);

// Shared helpers for the adapters.
namespace text {
std::vector<std::string> lines(const std::string &output);
std::vector<std::string> fields(const std::string &line);
// The lines of a tool's output, each without its launcher prefix (below). Lines longer than
// `longest` are left out: no line of the tool is that long, and the regular expressions that
// read the lines run on bounded text only.
std::vector<std::string> toolLines(const std::string &output, std::size_t longest = std::string::npos);
// Strips a launcher's per-rank prefix ("[1,0]<stdout>:", "[0] ", "rank0: ") from a line.
std::string stripLauncherPrefix(const std::string &line);
// A whole-field decimal number ("12.5", "1e-06", "-1"); nullopt for "N/A" and anything else.
bool number(const std::string &field, double &out);
// The number after `label` on the first line holding it ("Output token throughput (tok/s):  42.1").
bool valueAfter(const std::string &output, const std::string &label, double &out);
}  // namespace text

}  // namespace velto::workload
