#include "model/json_decode.h"

#include "model/net_errors.h"

namespace velto::json_decode {

namespace {
[[noreturn]] void wrongType(const char *what, const char *key, const char *expected,
                            const Json &value) {
    throw TypeError(std::string(what) + " \"" + key + "\" must be " + expected + ", not " +
                    typeName(value));
}
}  // namespace

std::string typeName(const Json &value) { return value.type_name(); }

namespace {

// Whether the text opens an array or object inside maxDepth others, strings skipped. A linear
// scan: the parser with a callback (below) rescans the whole enclosing container each time a
// value in it closes, which made a list of 10,000 objects cost 50 million steps.
bool opensDeeperThan(std::string_view text, int maxDepth) {
    int depth = 0;
    const char *p = text.data();
    const char *const end = p + text.size();
    while (p < end) {
        const char c = *p++;
        if (c == '"') {
            while (p < end) {
                const char d = *p++;
                if (d == '\\') p += p < end ? 1 : 0;
                else if (d == '"') break;
            }
        } else if (c == '[' || c == '{') {
            if (depth >= maxDepth) return true;
            ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// The callback sees every array and object as it opens, with the number of containers around
// it: the parse stops at the first one too deep, before anything deeper is built. Only text
// that the scan found too deep takes this path, so that a syntax error before the deep part is
// still reported as one.
Json::parser_callback_t depthLimit(int maxDepth) {
    return [maxDepth](int depth, Json::parse_event_t event, Json &) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= maxDepth)
            throw JsonTooDeep{};
        return true;
    };
}

}  // namespace

std::optional<Json> parseLimited(std::string_view text, int maxDepth) {
    Json value = opensDeeperThan(text, maxDepth)
                     ? Json::parse(text.begin(), text.end(), depthLimit(maxDepth), /*allow_exceptions=*/false)
                     : Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

Json parse(std::string_view body) {
    try {
        if (opensDeeperThan(body, kMaxJsonDepth))
            return Json::parse(body.begin(), body.end(), depthLimit(kMaxJsonDepth));
        return Json::parse(body.begin(), body.end());
    } catch (const JsonTooDeep &) {
        throw FormatError("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    } catch (const Json::parse_error &e) {
        // nlohmann's text starts with "[json.exception.parse_error.101] "; keep the readable part.
        std::string text = e.what();
        const auto pos = text.find("] ");
        if (pos != std::string::npos) text = text.substr(pos + 2);
        throw FormatError(text);
    } catch (const Json::exception &e) {
        throw FormatError(e.what());
    }
}

std::optional<Json> tryParse(std::string_view body) {
    try {
        return parseLimited(body);
    } catch (const JsonTooDeep &) {
        return std::nullopt;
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
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
    }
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
        if (!item.is_string())
            throw TypeError(std::string(what) + " \"" + key + "\" must hold strings, not " +
                            typeName(item));
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace velto::json_decode
