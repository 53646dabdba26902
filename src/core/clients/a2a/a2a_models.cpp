#include "clients/a2a/a2a_models.h"

#include "model/json_decode.h"
#include "model/net_errors.h"

namespace velto {

using namespace json_decode;

AgentSkill AgentSkill::fromJson(const Json &json) {
    if (!json.is_object()) throw TypeError("agent skill must be an object, not " + typeName(json));
    AgentSkill skill;
    skill.id = requiredString(json, "id", "agent skill");
    skill.name = requiredString(json, "name", "agent skill");
    skill.description = requiredString(json, "description", "agent skill");
    skill.tags = optionalStringList(json, "tags", "agent skill");
    skill.examples = optionalStringList(json, "examples", "agent skill");
    return skill;
}

AgentCard AgentCard::fromJson(const Json &json) {
    if (!json.is_object()) throw TypeError("agent card must be an object, not " + typeName(json));
    AgentCard card;
    const Json *capabilities = optionalObject(json, "capabilities", "agent card");
    card.name = requiredString(json, "name", "agent card");
    card.description = requiredString(json, "description", "agent card");
    card.url = requiredString(json, "url", "agent card");
    card.version = requiredString(json, "version", "agent card");
    if (capabilities) card.streaming = optionalBool(*capabilities, "streaming", "agent capabilities");
    auto skills = json.find("skills");
    if (skills == json.end()) throw TypeError("agent card lacks \"skills\"");
    if (!skills->is_array())
        throw TypeError("agent card \"skills\" must be a list, not " + typeName(*skills));
    card.skills.reserve(skills->size());
    for (const Json &skill : *skills) card.skills.push_back(AgentSkill::fromJson(skill));
    return card;
}

std::shared_ptr<const A2aPart> parsePart(const Json &json) {
    if (!json.is_object()) throw TypeError("message part must be an object, not " + typeName(json));
    std::optional<std::string> kind = optionalString(json, "kind", "message part");
    if (!kind) kind = optionalString(json, "type", "message part");
    if (kind && *kind == "data") {
        auto data = json.find("data");
        if (data == json.end() || !data->is_object())
            throw TypeError("data part \"data\" must be an object, not " +
                            (data == json.end() ? std::string("missing") : typeName(*data)));
        return std::make_shared<A2aData>(*data);
    }
    return std::make_shared<A2aText>(optionalString(json, "text", "text part").value_or(""));
}

std::optional<Json> A2aMessage::firstData() const {
    for (const auto &part : m_parts)
        if (auto data = dynamic_cast<const A2aData *>(part.get())) return data->data();
    return std::nullopt;
}

std::optional<std::string> A2aMessage::firstText() const {
    for (const auto &part : m_parts)
        if (auto text = dynamic_cast<const A2aText *>(part.get())) return text->text();
    return std::nullopt;
}

A2aMessage A2aMessage::fromJsonRpcResult(const Json &result) {
    if (!result.is_object()) throw TypeError("result must be an object, not " + typeName(result));
    (void)optionalString(result, "role", "result message");  // read for its type, not kept
    std::vector<std::shared_ptr<const A2aPart>> parts;
    if (const Json *list = optionalList(result, "parts", "result message")) {
        parts.reserve(list->size());
        for (const Json &part : *list) parts.push_back(parsePart(part));
    }
    return A2aMessage(std::move(parts));
}

namespace a2a_wire {

AgentCard decodeAgentCard(std::string_view body) { return AgentCard::fromJson(parseObject(body)); }

A2aMessage decodeSendMessageReply(std::string_view body) {
    const Json reply = parseObject(body);
    auto error = reply.find("error");
    if (error != reply.end()) {
        // A JSON-RPC error: "message" (optional string) and "code" (optional integer, unused).
        if (!error->is_object() && !error->is_null())
            throw TypeError("JSON-RPC \"error\" must be an object, not " + typeName(*error));
        std::optional<std::string> message;
        if (error->is_object()) {
            message = optionalString(*error, "message", "JSON-RPC error");
            (void)optionalInt(*error, "code", "JSON-RPC error");
        }
        throw A2aException(message.value_or("Unknown A2A error"));
    }
    auto result = reply.find("result");
    if (result == reply.end()) throw TypeError("JSON-RPC reply lacks \"result\"");
    if (!result->is_object())
        throw TypeError("JSON-RPC \"result\" must be an object, not " + typeName(*result));
    return A2aMessage::fromJsonRpcResult(*result);
}

}  // namespace a2a_wire

}  // namespace velto
