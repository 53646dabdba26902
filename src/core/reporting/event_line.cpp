#include "reporting/event_line.h"

#include "model/json_decode.h"

namespace velto {

namespace {

bool optionalText(const Json &obj, const char *key, std::optional<std::string> &out,
                  std::string &error) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) {
        error = std::string("\"") + key + "\" must be a string";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

}  // namespace

std::optional<ValidationEvent> parseEventLine(const std::string &line, std::string &error) {
    std::optional<Json> parsed;
    try {
        parsed = json_decode::parseLimited(line);
    } catch (const json_decode::JsonTooDeep &) {
        error = json_text::tooDeepReason();
        return std::nullopt;
    }
    if (!parsed) {
        error = "not valid JSON";
        return std::nullopt;
    }
    Json &j = *parsed;
    if (!j.is_object()) {
        error = "not a JSON object";
        return std::nullopt;
    }
    ValidationEvent e;
    auto type = j.find("type");
    if (type == j.end() || !type->is_string() || type->get_ref<const std::string &>().empty()) {
        error = "\"type\" must be a non-empty string";
        return std::nullopt;
    }
    e.type = eventTypeOf(type->get_ref<const std::string &>());
    std::optional<std::string> message;
    if (!optionalText(j, "step", e.step, error) || !optionalText(j, "test_id", e.testId, error) ||
        !optionalText(j, "status", e.status, error) || !optionalText(j, "message", message, error))
        return std::nullopt;
    e.message = message.value_or("");
    auto data = j.find("data");
    if (data != j.end() && !data->is_null()) {
        if (!data->is_object()) {
            error = "\"data\" must be an object";
            return std::nullopt;
        }
        e.data = std::move(*data);
    }
    return e;
}

}  // namespace velto
