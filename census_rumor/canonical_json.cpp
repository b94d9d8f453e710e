/*
 * Turns a JSON value into text with one fixed spelling: object keys sorted, no white space, a set
 * form for numbers and strings. dump_sorted_compact hands an empty string to write_sorted_compact,
 * which recurses through objects and arrays and appends each piece to that same string. Values
 * that differ only in the order of their object keys therefore give the same bytes.
 */
#include "census_rumor/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

namespace vesk::census_rumor {
namespace {

using nlohmann::ordered_json;

// Only the quote, the backslash and bytes below 0x20 are escaped. Bytes from 0x7F up are copied as
// they are, so UTF-8 text stays UTF-8.
void write_text(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and wrongly count as below
    // 0x20 without this cast.
    const auto byte = static_cast<unsigned char>(ch);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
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
  // A 64-bit integer needs at most 20 characters, sign included, so to_chars cannot run out of
  // room. It writes no terminating zero; res.ptr marks the end.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

}  // namespace

std::string format_float(double value) {
  // NaN and the infinities must leave here, since their text has no exponent for the parsing below
  // to find.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";

  // Shortest round-trip digits, read back out of the scientific form.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string result;
  if (!sci.empty() && sci.front() == '-') {
    result.push_back('-');
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  const auto exp_text = sci.substr(epos + 1);
  // from_chars accepts a leading minus but not a plus, so the plus of "e+03" is stepped over.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exp10);

  // Exponent form applies below 1e-4 and from 1e16 up, with at least two exponent digits: 1e16
  // gives 1e+16 and 0.00001 gives 1e-05, while 0.0001 stays positional.
  if (exp10 < -4 || exp10 >= 16) {
    result.push_back(digits.front());
    if (digits.size() > 1) {
      result.push_back('.');
      result.append(digits, 1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    result += ebuf;
    return result;
  }
  if (exp10 >= 0) {
    const auto int_len = static_cast<std::size_t>(exp10) + 1;
    // 1500.0 has digits "15" and exp10 3, so two zeros fill up to int_len 4. The ".0" keeps it
    // distinct from the integer 1500. With digits "12345" the other branch gives 1234.5.
    if (digits.size() <= int_len) {
      result += digits;
      result.append(int_len - digits.size(), '0');
      result += ".0";
    } else {
      result.append(digits, 0, int_len);
      result.push_back('.');
      result.append(digits, int_len);
    }
    return result;
  }
  // Here exp10 is -4 to -1. For 0.0012 it is -3 with digits "12", so two zeros go in front.
  result += "0.";
  result.append(static_cast<std::size_t>(-exp10 - 1), '0');
  result += digits;
  return result;
}

void write_sorted_compact(const ordered_json& value, std::string& out) {
  switch (value.type()) {
    case ordered_json::value_t::object: {
      // The pointers refer to the keys inside value, so sorting copies no strings and leaves value
      // in its own order.
      std::vector<const std::string*> keys;
      keys.reserve(value.size());
      for (const auto& item : value.items()) keys.push_back(&item.key());
      // std::string compares as unsigned bytes, which for UTF-8 is code-point order.
      std::sort(keys.begin(), keys.end(),
                [](const std::string* a, const std::string* b) { return *a < *b; });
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
    // Kept apart from the signed case because a value above INT64_MAX would turn negative if read
    // as int64.
    case ordered_json::value_t::number_unsigned:
      write_integer(value.get<std::uint64_t>(), out);
      return;
    case ordered_json::value_t::number_float:
      out += format_float(value.get<double>());
      return;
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

}  // namespace vesk::census_rumor
