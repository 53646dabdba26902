#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "exit_codes.h"

namespace velto::cli {

// A command gets its own arguments (after the command words) and answers the exit code.
using CommandFn = std::function<int(const std::vector<std::string> &args)>;

struct CommandInfo {
    std::string summary;
    CommandFn run;
};

// Commands keyed by their words, e.g. "validate" or "nodes test".
std::map<std::string, CommandInfo> &commands();

// Each command file registers itself with one static instance of this.
struct CommandRegistrar {
    CommandRegistrar(std::string words, std::string summary, CommandFn run) {
        commands()[std::move(words)] = CommandInfo{std::move(summary), std::move(run)};
    }
};

}  // namespace velto::cli
