/*
 * Strict readers that parse a reply body into Json and pull typed fields out of it. They throw
 * FormatError for unparsable text, and TypeError for a missing required key or a value of the
 * wrong type, with messages naming the context `what`, the key and the actual type. The optional
 * readers treat a missing key and an explicit null alike as absent. textAt is the lenient one and
 * returns nothing instead of throwing.
 */
#include "model/json_decode.h"

#include "model/net_errors.h"

namespace velto::json_decode {

namespace {
// For example, what "reply", key "id" and value 5 give: reply "id" must be a string, not number.
[[noreturn]] void wrongType(const char *what, const char *key, const char *expected,
                            const Json &value) {
    throw TypeError(std::string(what) + " \"" + key + "\" must be " + expected + ", not " +
                    typeName(value));
}
}  // namespace

// nlohmann's names, such as "object", "array", "string", "number", "boolean" and "null".
std::string typeName(const Json &value) { return value.type_name(); }

Json parse(std::string_view body) {
    try {
        return json_text::parseOrThrow(body);
    } catch (const json_text::ParseError &e) {
        // Only parse errors are rethrown, as FormatError keeping their message; other exceptions
        // pass through unchanged.
        throw FormatError(e.what());
    }
}

Json parseObject(std::string_view body) {
    Json value = parse(body);
    if (!value.is_object()) throw TypeError("reply must be a JSON object, not " + typeName(value));
    return value;
}

std::string requiredString(const Json &object, const char *key, const char *what) {
    auto it = object.find(key);
    if (it == object.end()) throw TypeError(std::string(what) + " lacks \"" + key + "\"");
    // Unlike the optional readers, a null here is a wrong type: "x": null gives "must be a string,
    // not null".
    if (!it->is_string()) wrongType(what, key, "a string", *it);
    return it->get<std::string>();
}

std::optional<std::string> optionalString(const Json &object, const char *key, const char *what) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) wrongType(what, key, "a string", *it);
    return it->get<std::string>();
}

std::optional<bool> optionalBool(const Json &object, const char *key, const char *what) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) wrongType(what, key, "a boolean", *it);
    return it->get<bool>();
}

std::optional<std::int64_t> optionalInt(const Json &object, const char *key, const char *what) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    // Signed integers pass as they are, while unsigned ones pass only up to INT64_MAX, so 2^63
    // throws. Floating values such as 1.0 are rejected even when whole.
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
    }
    // wrongType never returns, so no return statement follows.
    wrongType(what, key, "an integer", *it);
}

std::optional<std::string> textAt(const Json &object, const char *key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

const Json *optionalObject(const Json &object, const char *key, const char *what) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    if (!it->is_object()) wrongType(what, key, "an object", *it);
    // The pointer refers into `object` and stays valid only while that object lives unchanged.
    return &*it;
}

const Json *optionalList(const Json &object, const char *key, const char *what) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    if (!it->is_array()) wrongType(what, key, "a list", *it);
    return &*it;
}

std::optional<std::vector<std::string>> optionalStringList(const Json &object, const char *key,
                                                           const char *what) {
    const Json *list = optionalList(object, key, what);
    if (!list) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(list->size());
    for (const Json &item : *list) {
        // One non-string item fails the whole list. An empty list gives an empty vector, not
        // nothing.
        if (!item.is_string())
            throw TypeError(std::string(what) + " \"" + key + "\" must hold strings, not " +
                            typeName(item));
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace velto::json_decode
