/*
 * Prepares text for screens that read markup and align by terminal cells. Outside text goes
 * through two steps, control replacement and then markup escaping, which `literal` joins. The
 * padding helpers measure cells while code_points counts characters, so the two results must not
 * be mixed.
 */
#include "app/ui/ui_text.h"

#include <cstdio>
#include <ctime>

#include "core/config.h"
#include "platform/text/cells.h"
#include "platform/text/utf8.h"
#include "platform/text/time_text.h"

namespace vesk::screens {

std::string sanitize_controls(std::string_view text, bool keep_line_breaks) {
    const std::u32string cps = vesk::text::to_code_points(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i];
        if (keep_line_breaks && (cp == U'\n' || cp == U'\t')) {
            out.push_back(static_cast<char>(cp));
        } else if (keep_line_breaks && cp == U'\r') {
            if (i + 1 < cps.size() && cps[i + 1] == U'\n') continue;  // CR LF: the LF follows
            out.push_back('\n');
        } else if (cp < 0x20) {
            // The control pictures lie in the same order as the C0 codes, so adding the offset is
            // enough: ESC, 0x1B, becomes U+241B. DEL lies outside that run and has its own branch.
            vesk::text::append_utf8(out, 0x2400 + cp);
        } else if (cp == 0x7F) {
            vesk::text::append_utf8(out, 0x2421);
        } else if (cp >= 0x80 && cp <= 0x9F) {
            vesk::text::append_utf8(out, 0xFFFD);
        } else {
            vesk::text::append_utf8(out, cp);
        }
    }
    return out;
}

std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        // A backslash is escaped too, or one in the outside text would join with the character
        // after it. "[b]" becomes "\[b]"; the closing bracket stays as it is.
        if (c == '[' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string literal(std::string_view text, bool multiline) { return escape_markup(sanitize_controls(text, multiline)); }

std::string key_line(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out = "  ";
    bool first = true;
    for (const auto& [label, text] : items) {
        if (!first) out += "   ";
        first = false;
        if (label.empty()) {
            out += text;
        } else {
            out += "[dim]" + label + "[/dim] " + text;
        }
    }
    return out;
}

std::string time_stamp(double wall) {
    // The cast drops the fraction of a second, which the minute format would not show anyway.
    return vesk::text::local_time_text(static_cast<std::time_t>(wall), "%Y-%m-%d %H:%M");
}

std::size_t code_points(std::string_view text) { return vesk::text::to_code_points(text).size(); }

std::string ljust(std::string_view text, std::size_t width) {
    std::string out(text);
    const auto len = static_cast<std::size_t>(vesk::text::text_cells(text));
    // The comparison also guards the unsigned subtraction, which would wrap for a text wider than
    // the column. Two double-width characters take four cells, so a width of 6 adds two blanks.
    if (len < width) out.append(width - len, ' ');
    return out;
}

std::string rjust(std::string_view text, std::size_t width) {
    const auto len = static_cast<std::size_t>(vesk::text::text_cells(text));
    std::string out;
    if (len < width) out.append(width - len, ' ');
    out += text;
    return out;
}

}  // namespace vesk::screens
