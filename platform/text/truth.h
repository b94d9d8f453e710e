// The truth of a value read from settings or from a peer's JSON, by the one
// rule the whole system follows (Python's truth of a value): false, zero (0 and
// 0.0), empty text, an empty list or map, empty binary data and null are false;
// every other value is true, so a hand-edited "1" or 1 switches a flag on.
// Pure function, any thread.
#pragma once

#include <nlohmann/json.hpp>

namespace vesk::text {

bool truth(const nlohmann::ordered_json& value);

}  // namespace vesk::text
