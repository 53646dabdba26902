#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/json.h"

namespace velto {

// Error of the agent protocol: a status other than 200, or a JSON-RPC error object.
class A2aException : public std::runtime_error {
public:
    explicit A2aException(const std::string &message)
        : std::runtime_error("A2aException: " + message), m_message(message) {}
    const std::string &message() const noexcept { return m_message; }

private:
    std::string m_message;
};

struct AgentSkill {
    std::string id;
    std::string name;
    std::string description;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::vector<std::string>> examples;

    // Throws TypeError when a field is missing or of the wrong type.
    static AgentSkill fromJson(const Json &json);
};

struct AgentCard {
    std::string name;
    std::string description;
    std::string url;
    std::string version;
    std::optional<bool> streaming;
    std::vector<AgentSkill> skills;

    // Throws TypeError when a field is missing or of the wrong type.
    static AgentCard fromJson(const Json &json);
};

// One part of a reply message: text or data.
class A2aPart {
public:
    virtual ~A2aPart() = default;
};

class A2aText final : public A2aPart {
public:
    explicit A2aText(std::string text) : m_text(std::move(text)) {}
    const std::string &text() const { return m_text; }

private:
    std::string m_text;
};

class A2aData final : public A2aPart {
public:
    explicit A2aData(Json data) : m_data(std::move(data)) {}
    const Json &data() const { return m_data; }

private:
    Json m_data;
};

// Parses one part object: kind "data" (from "kind", else "type") is a data part whose "data"
// must be an object; anything else is a text part with "text" or "".
std::shared_ptr<const A2aPart> parsePart(const Json &json);

// A reply message: its parts in order. Immutable; copies share the parts.
class A2aMessage {
public:
    A2aMessage() = default;
    explicit A2aMessage(std::vector<std::shared_ptr<const A2aPart>> parts)
        : m_parts(std::move(parts)) {}

    const std::vector<std::shared_ptr<const A2aPart>> &parts() const { return m_parts; }
    // The data map of the first data part, or nullopt when there is none.
    std::optional<Json> firstData() const;
    // The text of the first text part, or nullopt when there is none.
    std::optional<std::string> firstText() const;

    // From the JSON-RPC "result" object: optional "role", optional list "parts".
    static A2aMessage fromJsonRpcResult(const Json &result);

private:
    std::vector<std::shared_ptr<const A2aPart>> m_parts;
};

// Decoding of whole reply bodies, independent of the network layer.
namespace a2a_wire {
// A status-200 agent card body. FormatError for non-JSON, TypeError for a wrong shape.
AgentCard decodeAgentCard(std::string_view body);
// A status-200 "message/send" reply body: A2aException for a JSON-RPC error object,
// FormatError / TypeError for malformed replies, else the result message.
A2aMessage decodeSendMessageReply(std::string_view body);
}  // namespace a2a_wire

}  // namespace velto
