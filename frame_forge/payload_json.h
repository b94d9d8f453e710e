// The payload text of a frame: a JSON object written compactly (no white space,
// members in insertion order) and as pure ASCII: '"' and '\\' escaped with a
// backslash, \b \f \n \r \t as two-character escapes, every other character
// outside 0x20-0x7E as \u with four lower-case hexadecimal digits (a surrogate
// pair above U+FFFF). Floats are written in their shortest round-trip form with
// ".0" for whole values, switching to an exponent below 1e-4 and from 1e16.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frame_forge/constants.h"

namespace vesk::frame_forge {

// Appends the payload text of `value` to `out`. Throws std::invalid_argument for
// what JSON cannot represent: NaN or an infinity, text that is not UTF-8, binary.
void write_payload_json(const nlohmann::ordered_json& value, std::string& out);

// Parses JSON text (RFC 8259, UTF-8 already checked) into an ordered map that
// keeps member order; a repeated key keeps its first place and its last value.
// Non-negative integers become unsigned, negative ones signed, integers too wide
// for 64 bits floats. Throws std::runtime_error naming the offset of the fault;
// nesting deeper than max_depth and more than max_values values in all (every
// scalar, array and object counts one) are refused, where the structure shows
// it before any tree is built (a text of too many items or too deep builds
// none). Time is linear in the text
// (up to a logarithmic factor for objects with many members) and the tree holds
// no spare room per container.
nlohmann::ordered_json parse_payload_json(std::string_view text, int max_depth = 512,
                                          std::size_t max_values = MAX_PAYLOAD_VALUES);

inline std::string payload_json(const nlohmann::ordered_json& value) {
    std::string out;
    write_payload_json(value, out);
    return out;
}

}  // namespace vesk::frame_forge
