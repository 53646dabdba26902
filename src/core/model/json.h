#pragma once

#include <nlohmann/json.hpp>

namespace velto {

// Every JSON-like map in the system keeps insertion order: wire envelopes, event data
// and reports are written in the order their keys were added.
using Json = nlohmann::ordered_json;

}  // namespace velto
