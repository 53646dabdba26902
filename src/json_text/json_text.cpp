#include "json_text.h"

namespace velto::json_text {

using Json = nlohmann::ordered_json;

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
            throw TooDeep{};
        return true;
    };
}

}  // namespace

std::string tooDeepReason(int maxDepth) { return "nested deeper than " + std::to_string(maxDepth) + " levels"; }

std::optional<Json> parseLimited(std::string_view text, int maxDepth) {
    Json value = opensDeeperThan(text, maxDepth)
                     ? Json::parse(text.begin(), text.end(), depthLimit(maxDepth), /*allow_exceptions=*/false)
                     : Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

Json parseOrDiscarded(std::string_view text, int maxDepth) {
    try {
        return parseLimited(text, maxDepth).value_or(Json(Json::value_t::discarded));
    } catch (const TooDeep &) {
        return Json(Json::value_t::discarded);
    }
}

Json parseOrThrow(std::string_view text, int maxDepth) {
    try {
        if (opensDeeperThan(text, maxDepth)) return Json::parse(text.begin(), text.end(), depthLimit(maxDepth));
        return Json::parse(text.begin(), text.end());
    } catch (const TooDeep &) {
        throw ParseError(tooDeepReason(maxDepth));
    } catch (const Json::parse_error &e) {
        // The parser's text starts with "[json.exception.parse_error.101] "; keep the readable part.
        std::string reason = e.what();
        const auto pos = reason.find("] ");
        if (pos != std::string::npos) reason = reason.substr(pos + 2);
        throw ParseError(reason);
    } catch (const Json::exception &e) {
        throw ParseError(e.what());
    }
}

}  // namespace velto::json_text
