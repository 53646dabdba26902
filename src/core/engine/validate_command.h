#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <QCoroTask>

namespace velto::validate_command {

// Options of "fennor-cli validate".
struct Options {
    std::vector<std::string> workerUrls;  // --worker, repeatable, in order
    std::vector<std::string> clusterIps;  // --cluster-ip, repeatable, in order
    std::optional<std::string> cloudUrl;  // --cloud, else the configured setting
    std::string sessionId;                // --session, required
    std::int64_t round = 1;               // --round
    bool help = false;                    // --help
};

// Parsed options, or the usage error to print.
struct Parsed {
    std::optional<Options> options;
    std::string error;
};

Parsed parseArguments(const std::vector<std::string> &args);

// The text printed for --help.
std::string helpText();

// Runs one round and writes every event as one JSON line to `out`; a failure of the run itself
// goes to `err`. Answers the exit code: 0 when the run passed, 1 otherwise.
QCoro::Task<int> run(Options options, std::ostream *out, std::ostream *err);

// Parses, runs with its own event loop and answers the exit code (2 on a usage error).
int main(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

}  // namespace velto::validate_command
