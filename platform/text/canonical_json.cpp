/*
 * Turns a JSON tree into one fixed byte sequence by walking it recursively and appending to a
 * single output string. Containers recurse through write_sorted_compact, while keys and strings go
 * through write_text and numbers through write_integer or format_float. Objects are sorted on the
 * way out and the input is not changed. Since the bytes are compared between nodes, a change to
 * any branch here changes the result for peers as well.
 */
#include "platform/text/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "platform/text/number_text.h"

namespace vesk::text {
namespace {

using nlohmann::ordered_json;

// Copies bytes from 0x20 upwards unchanged apart from the quote and the backslash, so UTF-8
// sequences pass through whole; nothing here checks that they are well formed.
void write_text(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test
        // below.
        const auto byte = static_cast<unsigned char>(ch);
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[byte >> 4]);
                    out.push_back(kHex[byte & 0x0F]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

template <class Int>
void write_integer(Int value, std::string& out) {
    // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
    // room.
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

}  // namespace

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    return float_text(value);
}

void write_sorted_compact(const ordered_json& value, std::string& out) {
    switch (value.type()) {
        case ordered_json::value_t::object: {
            // ordered_json keeps insertion order, so the order has to be made here. Sorting
            // pointers avoids copying the keys; they stay valid because `value` is not modified
            // meanwhile.
            std::vector<const std::string*> keys;
            keys.reserve(value.size());
            for (const auto& item : value.items()) keys.push_back(&item.key());
            // std::string compares as unsigned bytes, which for UTF-8 is code-point order.
            std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
            out.push_back('{');
            bool first = true;
            for (const std::string* key : keys) {
                if (!first) out.push_back(',');
                first = false;
                write_text(*key, out);
                out.push_back(':');
                write_sorted_compact(value.at(*key), out);
            }
            out.push_back('}');
            return;
        }
        case ordered_json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                write_sorted_compact(element, out);
            }
            out.push_back(']');
            return;
        }
        case ordered_json::value_t::string:
            write_text(value.get_ref<const std::string&>(), out);
            return;
        case ordered_json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case ordered_json::value_t::number_integer:
            write_integer(value.get<std::int64_t>(), out);
            return;
        // Unsigned values have their own branch because those above the signed 64-bit maximum
        // would not survive a conversion to int64_t.
        case ordered_json::value_t::number_unsigned:
            write_integer(value.get<std::uint64_t>(), out);
            return;
        case ordered_json::value_t::number_float:
            out += format_float(value.get<double>());
            return;
        // Discarded and binary values have no JSON text, so they are written as null too.
        case ordered_json::value_t::null:
        case ordered_json::value_t::discarded:
        case ordered_json::value_t::binary:
            out += "null";
            return;
    }
}

std::string dump_sorted_compact(const ordered_json& value) {
    std::string out;
    write_sorted_compact(value, out);
    return out;
}

}  // namespace vesk::text
