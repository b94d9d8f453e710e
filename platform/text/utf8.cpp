/*
 * Reads, checks, repairs, escapes and writes UTF-8. The readers walk the text with
 * decode_utf8_step, which judges the bytes at one place and returns a code point or a fault. What
 * differs between them is how they go on after a fault: stop, move one byte, or move past the
 * whole broken start. append_utf8 is the way back from code points and also writes the replacement
 * character. Nothing is kept between calls.
 */
#include "platform/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace vesk::text {

// `at` must be below s.size(), as the lead byte is read unchecked. On a fault code_point keeps the
// default of Utf8Step, which to_code_points pushes as it is. A bad lead byte leaves the default
// length too, so that must not be zero or replace_invalid_utf8 would never advance.
Utf8Step decode_utf8_step(std::string_view s, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    const unsigned char c = p[at];
    Utf8Step step;
    step.fault_at = at;
    if (c < 0x80) {
        step.code_point = c;
        return step;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte of a valid sequence
    // C0 and C1 are left out because they could only spell code points below U+0080, which have a
    // one-byte form.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0Fu;
        // E0 with a second byte below A0 would be an overlong form of something below U+0800; ED
        // with one above 9F would be a surrogate.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07u;
        // F0 with a second byte below 90 would be overlong, below U+10000; F4 with one above 8F
        // would pass U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        step.fault = Utf8Fault::invalid_start;
        return step;
    }
    // The longest start of a valid sequence: what one replacement stands for.
    std::size_t got = 0;
    while (got + 1 < len && at + 1 + got < n) {
        const unsigned char b = p[at + 1 + got];
        const unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
        if (b < l || b > h) break;
        ++got;
    }
    // Set before the fault checks, so a broken sequence also carries its length: E2 82 at the end
    // of the text gives 2.
    step.length = got + 1;
    // Has to come before the next loop, which reads all len bytes without looking at n.
    if (at + len > n) {
        step.fault = Utf8Fault::truncated;
        return step;
    }
    // Looks just at the top two bits of each byte, so a byte that is no continuation is reported
    // before a second byte that is merely out of range.
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = p[at + k];
        if ((b & 0xC0) != 0x80) {
            step.fault = Utf8Fault::invalid_continuation;
            step.fault_at = at + k;
            return step;
        }
        // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    if (got + 1 < len) {  // second byte out of bounds: overlong, surrogate or above U+10FFFF
        step.fault = Utf8Fault::invalid_sequence;
        return step;
    }
    step.code_point = cp;
    step.length = len;
    return step;
}

// Reports the first fault and stops. The place is that of the offending byte, which can lie after
// the start of its sequence.
std::optional<Utf8Error> find_invalid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // Most text that travels is ASCII: skip it eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            // Copied with memcpy because p + i need not be aligned for a 64-bit read.
            std::memcpy(&w, p + i, 8);
            // True if any of the eight bytes has its high bit set; the byte order of the machine
            // does not matter.
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        // Reached with fewer than eight bytes left or a non-ASCII byte within the next eight, so
        // ASCII goes one at a time here until the decoder is needed.
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const Utf8Step step = decode_utf8_step(s, i);
        if (step.fault != Utf8Fault::none) return Utf8Error{step.fault_at, step.fault};
        i += step.length;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !find_invalid_utf8(s).has_value(); }

std::optional<std::size_t> count_code_points(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        const Utf8Step step = decode_utf8_step(s, i);
        if (step.fault != Utf8Fault::none) return std::nullopt;
        i += step.length;
    }
    return count;
}

std::u32string to_code_points(std::string_view s) {
    std::u32string out;
    // Each step uses at least one byte, so the result never holds more code points than s has
    // bytes.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Step step = decode_utf8_step(s, i);
        out.push_back(step.code_point);
        // A fault moves one byte and not step.length, which gives one replacement for each invalid
        // byte.
        i += step.fault == Utf8Fault::none ? step.length : 1;
    }
    return out;
}

std::string replace_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Step step = decode_utf8_step(s, i);
        if (step.fault == Utf8Fault::none) {
            out.append(s.substr(i, step.length));
        } else {
            append_utf8(out, REPLACEMENT_CHARACTER);
        }
        // On a fault the length covers the longest valid start, so a sequence cut short becomes
        // one replacement, however many bytes it had.
        i += step.length;
    }
    return out;
}

// Adds to what `out` already holds. `in` must not view the buffer of `out`, since appending can
// move it.
void append_valid_utf8(std::string_view in, std::string& out) {
    for (std::size_t i = 0; i < in.size();) {
        const Utf8Step step = decode_utf8_step(in, i);
        if (step.fault == Utf8Fault::none) {
            out.append(in.substr(i, step.length));
            i += step.length;
        } else {
            ++i;  // drop the lead byte; stray continuation bytes follow the same way
        }
    }
}

std::string drop_invalid_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    append_valid_utf8(in, out);
    return out;
}

namespace {

// Byte 0x85 becomes the four characters \x85. The parameter is unsigned so that c >> 4 stays
// within 0 to 15 as an index.
void append_hex_escape(unsigned char c, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

}  // namespace

// Appends to `out`, which must not own the bytes `in` views. Valid text passes unchanged apart
// from control characters, and a backslash already in the input is not doubled.
void append_escaped_controls(std::string_view in, std::string& out, bool keep_continuations) {
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        const Utf8Step step = decode_utf8_step(in, i);
        if (step.fault != Utf8Fault::none) {
            // Escapes one byte and tries again at the next, so each invalid byte shows up by
            // itself.
            append_hex_escape(c, out);
            ++i;
            continue;
        }
        const std::size_t len = step.length;
        if (len == 1 && (c < 0x20 || c == 0x7F)) {
            // A newline stays if two blanks follow it, the mark of a continuation line. i + 1 is
            // at most n, so substr cannot throw, even for a newline at the very end.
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
        // The second byte can be read without a bounds check because the decoder has accepted a
        // sequence of two.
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

// Gives the largest cut within max_bytes that does not fall inside a sequence, for text that is
// valid UTF-8.
std::size_t utf8_cut_point(std::string_view in, std::size_t max_bytes) {
    // Also keeps in[cut] below within bounds, as cut starts at max_bytes.
    if (in.size() <= max_bytes) return in.size();
    std::size_t cut = max_bytes;
    // Back off continuation bytes so that no sequence is split.
    while (cut > 0 && (static_cast<unsigned char>(in[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

void append_utf8(std::string& out, char32_t cp) {
    // Done before the length is chosen, so the replacement goes through the three-byte branch as
    // EF BF BD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT_CHARACTER;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC splits into 0x2, 0x02 and 0x2C, written as E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    // A first guess of one byte per code point, exact for ASCII; other text makes the string grow.
    out.reserve(s.size());
    for (char32_t cp : s) append_utf8(out, cp);
    return out;
}

// Judges one code point at a time, so both halves of a CR LF pair answer true. U+001F is not a
// break here, though is_unicode_space counts it as white space.
bool is_line_break(char32_t c) {
    switch (c) {
        case U'\n':
        case U'\r':
        case 0x0B:
        case 0x0C:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x85:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

}  // namespace vesk::text
