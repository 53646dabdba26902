#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velto {

struct AgentSkill {
    std::string id;
    std::string name;
    std::string description;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::vector<std::string>> examples;
};

struct AgentCard {
    std::string name;
    std::string description;
    std::string url;
    std::string version;
    std::optional<bool> streaming;
    std::vector<AgentSkill> skills;
};

}  // namespace velto
