/*
 * Measures text by decoding it into code points with their widths, then summing these or cutting
 * from the end. Measuring and padding share one decoder and one width rule, so they cannot
 * disagree.
 */
#include "platform/text/cells.h"

#include <unicode/uchar.h>

#include <vector>

#include "platform/text/utf8.h"

namespace vesk::text {

int code_point_cells(char32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    if (c == 0) return 0;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 1;
    if (c == 0x200B || (c >= 0x1160 && c <= 0x11FF)) return 0;
    // Must come before the category test: these controls are format characters and would otherwise
    // count 0.
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return 1;
    const auto gc = static_cast<UCharCategory>(u_charType(c));
    if (gc == U_NON_SPACING_MARK || gc == U_ENCLOSING_MARK) return 0;
    if (gc == U_FORMAT_CHAR) return c == 0x00AD ? 1 : 0;
    const int eaw = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    if (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) return 2;
    return 1;
}

namespace {

struct Cell {
    std::size_t offset;
    int cells;
};

std::vector<Cell> decode(std::string_view s) {
    std::vector<Cell> out;
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Step step = decode_utf8_step(s, i);
        out.push_back({i, code_point_cells(step.code_point)});
        // After a fault it moves on by a single byte, so each invalid byte becomes an entry of its
        // own.
        i += step.fault == Utf8Fault::none ? step.length : 1;
    }
    return out;
}

}  // namespace

int text_cells(std::string_view utf8) {
    int w = 0;
    for (const Cell& c : decode(utf8)) w += c.cells;
    return w;
}

std::string fit_to_cells(std::string_view utf8, int width) {
    const std::vector<Cell> cps = decode(utf8);
    int w = 0;
    for (const Cell& c : cps) w += c.cells;
    std::size_t keep = cps.size();
    // Cutting "日本" to 3 cells drops the second character, 4 to 2, and one blank fills the gap. A
    // negative width gives an empty text.
    while (w > width && keep > 0) {
        --keep;
        w -= cps[keep].cells;
    }
    std::string out(utf8.substr(0, keep == cps.size() ? utf8.size() : cps[keep].offset));
    if (width > w) out.append(static_cast<std::size_t>(width - w), ' ');
    return out;
}

}  // namespace vesk::text
