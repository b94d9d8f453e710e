#include "core/utf8.h"

#include <cstddef>

namespace vesk::text {

namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when the byte there
// starts none (overlong forms, surrogates, values above U+10FFFF, stray
// continuation bytes, truncated sequences).
std::size_t sequence_length(const unsigned char* s, std::size_t n, std::size_t i) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) {
        len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    }
    bool ok = len > 0 && i + len <= n;
    if (ok && len > 1) {
        ok = s[i + 1] >= lo && s[i + 1] <= hi;
        for (std::size_t k = 2; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    }
    return ok ? len : 0;
}

void append_hex_escape(unsigned char c, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

}  // namespace

void append_valid_utf8(std::string_view in, std::string& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        if (const std::size_t len = sequence_length(s, n, i); len > 0) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            ++i;  // drop the lead byte; stray continuation bytes follow the same way
        }
    }
}

void append_escaped_controls(std::string_view in, std::string& out, bool keep_continuations) {
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        const std::size_t len = sequence_length(s, n, i);
        if (len == 0) {
            append_hex_escape(c, out);
            ++i;
            continue;
        }
        if (len == 1 && (c < 0x20 || c == 0x7F)) {
            if (c == '\n' && keep_continuations && in.substr(i + 1, 2) == "  ") {
                out += '\n';
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                append_hex_escape(c, out);
            }
            ++i;
            continue;
        }
        if (len == 2 && c == 0xC2 && s[i + 1] < 0xA0) {
            // C1 controls (U+0080..U+009F): terminals read some as escapes.
            append_hex_escape(c, out);
            append_hex_escape(s[i + 1], out);
            i += 2;
            continue;
        }
        out.append(in.substr(i, len));
        i += len;
    }
}

std::size_t utf8_cut_point(std::string_view in, std::size_t max_bytes) {
    if (in.size() <= max_bytes) return in.size();
    std::size_t cut = max_bytes;
    // Back off continuation bytes so that no sequence is split.
    while (cut > 0 && (static_cast<unsigned char>(in[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

std::string drop_invalid_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    append_valid_utf8(in, out);
    return out;
}

}  // namespace vesk::text
