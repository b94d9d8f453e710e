// The payload text of a frame: a JSON object written compactly (no white space,
// members in insertion order) and as pure ASCII: '"' and '\\' escaped with a
// backslash, \b \f \n \r \t as two-character escapes, every other character
// outside 0x20-0x7E as \u with four lower-case hexadecimal digits (a surrogate
// pair above U+FFFF). Floats are written in their shortest round-trip form with
// ".0" for whole values, switching to an exponent below 1e-4 and from 1e16.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vesk::frame_forge {

// Appends the payload text of `value` to `out`. Throws std::invalid_argument for
// what JSON cannot represent: NaN or an infinity, text that is not UTF-8, binary.
void write_payload_json(const nlohmann::ordered_json& value, std::string& out);

inline std::string payload_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_payload_json(value, out);
  return out;
}

}  // namespace vesk::frame_forge
