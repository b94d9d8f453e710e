#include "frame_forge/payload_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace vesk::frame_forge {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void write_u_escape(std::uint32_t unit, std::string& out) {
  out += '\\';
  out += 'u';
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; advances i. Strict: no overlong forms,
// no surrogates, nothing above U+10FFFF.
std::uint32_t decode_utf8(const std::string& s, std::size_t& i) {
  auto bad = [] { throw std::invalid_argument("payload text is not valid UTF-8"); };
  auto byte = [&](std::size_t k) -> std::uint32_t {
    if (k >= s.size()) bad();
    auto b = static_cast<std::uint8_t>(s[k]);
    if ((b & 0xC0) != 0x80) bad();
    return b & 0x3F;
  };
  auto b0 = static_cast<std::uint8_t>(s[i]);
  std::uint32_t cp;
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    cp = ((b0 & 0x1Fu) << 6) | byte(i + 1);
    i += 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    cp = ((b0 & 0x0Fu) << 12) | (byte(i + 1) << 6) | byte(i + 2);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) bad();
    i += 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    cp = ((b0 & 0x07u) << 18) | (byte(i + 1) << 12) | (byte(i + 2) << 6) | byte(i + 3);
    if (cp < 0x10000 || cp > 0x10FFFF) bad();
    i += 4;
  } else {
    bad();
    return 0;
  }
  return cp;
}

void write_string(const std::string& s, std::string& out) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      // Copy a run of printable ASCII at once.
      std::size_t j = i;
      while (j < s.size()) {
        auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
        ++j;
      }
      if (j > i) {
        out.append(s, i, j - i);
        i = j;
        continue;
      }
      out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    switch (c) {
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    std::uint32_t cp = decode_utf8(s, i);
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      write_u_escape(0xD800 + (cp >> 10), out);
      write_u_escape(0xDC00 + (cp & 0x3FF), out);
    } else {
      write_u_escape(cp, out);
    }
  }
  out += '"';
}

void write_float(double v, std::string& out) {
  if (!std::isfinite(v)) {
    throw std::invalid_argument("payload holds a number JSON cannot represent (NaN or infinity)");
  }
  // Shortest round-trip digits and the decimal exponent, from the scientific form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto epos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, epos)) {
    if (ch != '.') digits += ch;
  }
  int exponent = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (negative) out += '-';
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int mag = exponent < 0 ? -exponent : exponent;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  } else if (exponent >= 0) {
    auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len, std::string::npos);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
}

}  // namespace

void write_payload_json(const nlohmann::ordered_json& value, std::string& out) {
  using value_t = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_string(it.key(), out);
        out += ':';
        write_payload_json(it.value(), out);
      }
      out += '}';
      return;
    }
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        write_payload_json(item, out);
      }
      out += ']';
      return;
    }
    case value_t::string:
      write_string(value.get_ref<const std::string&>(), out);
      return;
    case value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case value_t::number_float:
      write_float(value.get<double>(), out);
      return;
    case value_t::null:
      out += "null";
      return;
    case value_t::binary:
    case value_t::discarded:
      break;
  }
  throw std::invalid_argument("payload holds a value JSON cannot represent");
}

}  // namespace vesk::frame_forge
