#include <iostream>

#include "command_registry.h"
#include "engine/validate_command.h"

namespace {
const velto::cli::CommandRegistrar registrar(
    "validate", "run one validation round against running worker agents (JSON lines)",
    [](const std::vector<std::string> &args) {
        return velto::validate_command::main(args, std::cout, std::cerr);
    });
}  // namespace
