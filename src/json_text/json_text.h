#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The one reader of JSON text that comes from outside: requests and replies, tool and workload
// output, event lines, stored rows. Every reader in the system goes through it, so the depth
// limit and the error texts are the same everywhere.
namespace velto::json_text {

// The deepest nesting of arrays and objects that any reader of outside input accepts. Deeper
// text is refused before its value is built: building, copying and writing a value are
// recursive, so a value nested tens of thousands deep would overflow the stack.
inline constexpr int kMaxDepth = 64;

// Thrown by parseLimited for text nested deeper than its limit.
struct TooDeep {};

// Thrown by parseOrThrow; what() is the reason alone ("nested deeper than 64 levels", or the
// parser's message without its "[json.exception...] " prefix).
struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The value, nullopt for text that is not JSON; throws TooDeep (before the value is built)
// for text nested deeper than maxDepth. Linear in the length of the text.
std::optional<nlohmann::ordered_json> parseLimited(std::string_view text, int maxDepth = kMaxDepth);

// For output that is only read, never answered: a discarded value (is_discarded()) for text
// that is not JSON or is nested too deep.
nlohmann::ordered_json parseOrDiscarded(std::string_view text, int maxDepth = kMaxDepth);

// The value; throws ParseError with the reason for text that is not JSON (empty text
// included) or is nested too deep.
nlohmann::ordered_json parseOrThrow(std::string_view text, int maxDepth = kMaxDepth);

// "nested deeper than 64 levels": the reason every reader gives for text that is too deep.
std::string tooDeepReason(int maxDepth = kMaxDepth);

}  // namespace velto::json_text
