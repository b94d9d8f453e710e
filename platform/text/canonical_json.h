// Sorted compact JSON: the one text form of every JSON value whose bytes are
// signed or compared across nodes (statistics reports, governance records,
// area-creation requests).
//
// Rules, fixed because peers and the relay recompute the same bytes:
//   - object members in ascending code-point order of their keys, at every depth
//     (for UTF-8 text that is plain byte order);
//   - no white space: "," between members and elements, ":" after a key;
//   - text in double quotes; only '"', '\\' and the characters below U+0020 are
//     escaped (\b \f \n \r \t, else \u00xx in lower-case hex); every other
//     character, the solidus, U+007F and everything outside ASCII, is written
//     as its own UTF-8 bytes;
//   - integers in plain decimal; floating numbers as the shortest text that reads
//     back as the same double, exponent form when the decimal exponent is below
//     -4 or at least 16 ("1e-05", "1e+16"), otherwise fixed form with at least one
//     digit after the point ("100.0"); NaN, Infinity, -Infinity;
//   - true, false, null; lists keep their order.
//
// Pure functions, no state: callable from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vesk::text {

// Appends the sorted compact form of `value` to `out`.
void write_sorted_compact(const nlohmann::ordered_json& value, std::string& out);

// The sorted compact form of `value` as UTF-8 text.
std::string dump_sorted_compact(const nlohmann::ordered_json& value);

// One floating number in the form described above: float_text, with NaN,
// Infinity and -Infinity for the values that have no digits.
std::string format_float(double value);

}  // namespace vesk::text
