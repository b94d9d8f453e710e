/*
 * Filters bytes in one forward pass: append_valid_utf8 copies each complete sequence and otherwise
 * advances a single byte, and drop_invalid_utf8 runs it into a fresh string.
 */
#include "app/core/utf8.h"

#include <cstddef>

namespace vesk::text {

void append_valid_utf8(std::string_view in, std::string& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c < 0x80) {
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // E0 A0 80 is U+0800, so a smaller second byte would be overlong; ED A0 would begin
            // the surrogates at U+D800.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // Tested before later bytes are read, so a truncated sequence cannot cause a read past the
        // end.
        bool ok = len > 0 && i + len <= n;
        if (ok && len > 1) {
            ok = s[i + 1] >= lo && s[i + 1] <= hi;
            for (std::size_t k = 2; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            // For E2 82 41, E2 and then 82 are dropped but 41 is kept.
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

}  // namespace vesk::text
