#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.h"
#include "model/json.h"

namespace velto::json_decode {

// The depth limit and the text reader are the shared ones (json_text.h): these names keep the
// core's callers reading as before.
inline constexpr int kMaxJsonDepth = json_text::kMaxDepth;
using JsonTooDeep = json_text::TooDeep;
using json_text::parseLimited;

// Decodes a reply body. Throws FormatError when the bytes are not JSON text (empty bodies
// included) or are nested deeper than kMaxJsonDepth, and TypeError when the top-level value
// is not an object.
Json parse(std::string_view body);
Json parseObject(std::string_view body);

// Readers of one key of an object. "Required" throws TypeError when the key is missing or has
// another type; "optional" answers nullopt for a missing key or a null value and throws
// TypeError for another type. `what` names the object in the error text.
std::string requiredString(const Json &object, const char *key, const char *what);
std::optional<std::string> optionalString(const Json &object, const char *key, const char *what);
// The lenient reader for data that is shown or logged, never trusted: the text at `key`;
// nullopt when `object` is no object, the key is missing or its value is not a text.
std::optional<std::string> textAt(const Json &object, const char *key);
std::optional<bool> optionalBool(const Json &object, const char *key, const char *what);
std::optional<std::int64_t> optionalInt(const Json &object, const char *key, const char *what);
const Json *optionalObject(const Json &object, const char *key, const char *what);
const Json *optionalList(const Json &object, const char *key, const char *what);
std::optional<std::vector<std::string>> optionalStringList(const Json &object, const char *key,
                                                           const char *what);

// Name of a JSON value's type for error texts ("string", "number", ...).
std::string typeName(const Json &value);

}  // namespace velto::json_decode
