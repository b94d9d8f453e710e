/*
 * Edits a message text as a list of rows: each operation decodes the UTF-8 to code points, splits
 * it with lines_of(), changes the rows and encodes the result again. Since a row carries the break
 * that ended it, the two delete operations put the untouched rows back with their own breaks.
 * Reformatting takes a longer path: it joins the rows around the cursor, cuts them up with
 * chunks_of(), fills lines greedily in wrap_text() and joins the whole text with LF. Nothing is
 * kept between calls, and a cursor row past the last row gives no result.
 */
#include "app/ui/editor_ops.h"

#include <algorithm>

#include <unicode/uchar.h>

#include "platform/text/utf8.h"

namespace vesk::screens {

namespace {

using U32 = std::u32string;

// Joining content and brk of all rows in order rebuilds the decoded text, so one row can be
// dropped or rewritten without disturbing its neighbours' breaks.
struct Line {
    U32 content;
    U32 brk;  // the line break that ended it ("" for the last line without one)
};

// Cuts a row at each break: "a", CR LF, LF, "b" gives "a" with CR LF, an empty row with LF, and
// "b" without a break. An empty text gives no rows at all.
std::vector<Line> lines_of(const U32& text) {
    std::vector<Line> out;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        std::size_t j = i;
        while (j < n && !vesk::text::is_line_break(text[j])) ++j;
        Line line{text.substr(i, j - i), U""};
        if (j < n) {
            std::size_t k = j + 1;
            // CR followed by LF must be taken as one break; split apart, the pair would add an
            // empty row.
            if (text[j] == U'\r' && k < n && text[k] == U'\n') ++k;
            line.brk = text.substr(j, k - j);
            j = k;
        }
        out.push_back(std::move(line));
        i = j;
    }
    return out;
}

// Word characters: letters, digits (any numeric) and the underscore.
bool is_word(char32_t c) {
    if (c == U'_') return true;
    const auto gc = u_charType(static_cast<UChar32>(c));
    switch (gc) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

bool is_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }
// The underscore and numerics other than decimal digits count as letters here. So "ab-cd" may
// break after its hyphen, but "ab-12" may not.
bool is_letter(char32_t c) { return is_word(c) && !is_digit(c); }

// The wrap's own white space: tab, LF, VT, FF, CR and the blank.
bool is_wrap_space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == 0x0B || c == 0x0C || c == U'\r'; }

// Characters after which a run of hyphens splits off as a dash of its own: "wait!--no" gives
// "wait!", "--" and "no".
bool is_word_punct(char32_t c) {
    return is_word(c) || c == U'!' || c == U'"' || c == U'\'' || c == U'&' || c == U'.' || c == U',' || c == U'?';
}

bool blank(const U32& s) {
    // An empty string is blank too. The paragraph search relies on this for empty rows, and
    // wrap_text() for empty pieces.
    return std::all_of(s.begin(), s.end(), [](char32_t c) { return is_unicode_space(c); });
}

U32 strip(const U32& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_unicode_space(s[b])) ++b;
    while (e > b && is_unicode_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// At `j`: a run of two or more hyphens followed by a word character.
bool dash_run_at(const U32& t, std::size_t j) {
    std::size_t k = j;
    while (k < t.size() && t[k] == U'-') ++k;
    return k - j >= 2 && k < t.size() && is_word(t[k]);
}

// The chunks of the text: white-space runs, dashes between words, and words
// (broken after a hyphen between two letter runs).
std::vector<U32> chunks_of(const U32& t) {
    std::vector<U32> out;
    const std::size_t n = t.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t end = i;
        if (is_wrap_space(t[i])) {
            end = i;
            while (end < n && is_wrap_space(t[end])) ++end;
        } else if (i > 0 && is_word_punct(t[i - 1]) && t[i] == U'-' && dash_run_at(t, i)) {
            // In "foo--bar" the word loop below stops before the hyphens, so the next pass starts
            // on them and takes the whole run as one chunk.
            end = i;
            while (end < n && t[end] == U'-') ++end;
        } else {
            // The shortest run of non-space characters that ends at one of the
            // word's possible ends.
            std::size_t j = i + 1;
            // Starting one past i gives every chunk at least one character, so the outer loop
            // always advances.
            for (;; ++j) {
                // Broken after a hyphen: letters before and after it.
                if (j < n && t[j] == U'-') {
                    // "well-known" breaks into "well-" and "known"; "e-mail" has a single letter
                    // before its hyphen and stays whole.
                    const bool two_letters = j >= 2 && is_letter(t[j - 2]) && is_letter(t[j - 1]);
                    // The other accepted left side: in "a-b-cd" the second hyphen follows "a-b",
                    // so the chunks are "a-b-" and "cd".
                    const bool letter_hyphen_letter =
                        j >= 3 && is_letter(t[j - 3]) && t[j - 2] == U'-' && is_letter(t[j - 1]);
                    bool after = false;
                    if (j + 1 < n && is_letter(t[j + 1])) {
                        // The right side mirrors the left: two letters, or letter, hyphen, letter.
                        // "ab-c-de" may break after "ab-", while "ab-c" stays whole.
                        if (j + 2 < n && is_letter(t[j + 2])) {
                            after = true;
                        } else if (j + 3 < n && t[j + 2] == U'-' && is_letter(t[j + 3])) {
                            after = true;
                        }
                    }
                    if ((two_letters || letter_hyphen_letter) && after) {
                        end = j + 1;
                        break;
                    }
                }
                if (j >= n || is_wrap_space(t[j])) {
                    end = j;
                    break;
                }
                if (is_word_punct(t[j - 1]) && dash_run_at(t, j)) {
                    end = j;
                    break;
                }
            }
        }
        // The chunks joined in order give t again; dropping blanks at line edges is left to
        // wrap_text().
        out.push_back(t.substr(i, end - i));
        i = end;
    }
    return out;
}

}  // namespace

std::vector<std::string> split_lines(std::string_view text, bool keep_breaks) {
    std::vector<std::string> out;
    for (const auto& line : lines_of(vesk::text::to_code_points(text))) {
        out.push_back(vesk::text::to_utf8(keep_breaks ? line.content + line.brk : line.content));
    }
    return out;
}

std::optional<EditResult> delete_line(std::string_view text, Cursor cursor) {
    auto lines = lines_of(vesk::text::to_code_points(text));
    if (lines.empty() || cursor.row >= lines.size()) return std::nullopt;
    // The row goes together with its break. Deleting row 1 of "a", LF, "b" therefore leaves "a"
    // and its LF.
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(cursor.row));
    U32 out;
    for (const auto& l : lines) out += l.content + l.brk;
    const std::size_t remaining = lines.size();
    // Deleting the last row moves the cursor up one; deleting the sole row leaves an empty text
    // with the cursor at row 0.
    const std::size_t row = std::min(cursor.row, remaining > 0 ? remaining - 1 : 0);
    return EditResult{vesk::text::to_utf8(out), {row, 0}};
}

std::optional<EditResult> delete_word_right(std::string_view text, Cursor cursor) {
    auto lines = lines_of(vesk::text::to_code_points(text));
    if (lines.empty() || cursor.row >= lines.size()) return std::nullopt;
    const Line& line = lines[cursor.row];
    // The break belongs to the searched text, so at the end of a row it counts as white space and
    // deleting it joins the next row on. The search goes no further than this break.
    const U32 whole = line.content + line.brk;
    const std::size_t col = std::min(cursor.column, whole.size());
    // First place of a word run with the white space after it, or a white-space run.
    std::optional<std::size_t> cut_end;
    // Other characters are stepped over and deleted with what follows them: in "foo, bar" from
    // column 3 the comma is skipped, the blank is found, and "foobar" remains. From column 0 the
    // cut ends before the comma.
    for (std::size_t p = col; p < whole.size() && !cut_end; ++p) {
        if (is_word(whole[p])) {
            std::size_t e = p;
            while (e < whole.size() && is_word(whole[e])) ++e;
            while (e < whole.size() && is_unicode_space(whole[e])) ++e;
            cut_end = e;
        } else if (is_unicode_space(whole[p])) {
            std::size_t e = p;
            while (e < whole.size() && is_unicode_space(whole[e])) ++e;
            cut_end = e;
        }
    }
    if (!cut_end) return std::nullopt;
    U32 out;
    for (std::size_t r = 0; r < lines.size(); ++r) {
        if (r == cursor.row) {
            out += whole.substr(0, col) + whole.substr(*cut_end);
        } else {
            out += lines[r].content + lines[r].brk;
        }
    }
    // The cut starts at the cursor, so what lies to its left, and the cursor itself, stay as they
    // were.
    return EditResult{vesk::text::to_utf8(out), cursor};
}

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
    // Tabs to the next multiple of 8, then every wrap space to a blank.
    const U32 src = vesk::text::to_code_points(text);
    U32 t;
    std::size_t col = 0;
    for (char32_t c : src) {
        if (c == U'\t') {
            // A tab at column 2 becomes 6 blanks and one at column 8 becomes 8. LF and CR start
            // the count again.
            const std::size_t spaces = 8 - (col % 8);
            t.append(spaces, U' ');
            col += spaces;
        } else {
            if (c == U'\n' || c == U'\r') {
                col = 0;
            } else {
                ++col;
            }
            t.push_back(is_wrap_space(c) ? U' ' : c);
        }
    }
    std::vector<U32> chunks = chunks_of(t);
    // Reversed so that the next chunk is at the back, where it can be popped or shortened cheaply.
    std::reverse(chunks.begin(), chunks.end());

    std::vector<std::string> lines;
    while (!chunks.empty()) {
        std::vector<U32> cur;
        std::size_t cur_len = 0;
        // White space at a wrap point is dropped. While no line has been stored yet it is kept, so
        // a leading indent survives.
        if (blank(chunks.back()) && !lines.empty()) chunks.pop_back();
        while (!chunks.empty()) {
            const std::size_t l = chunks.back().size();
            if (cur_len + l <= width) {
                cur.push_back(std::move(chunks.back()));
                chunks.pop_back();
                cur_len += l;
            } else {
                break;
            }
        }
        if (!chunks.empty() && chunks.back().size() > width) {
            // A chunk too long for any line: fill the room left, preferably
            // just after a hyphen.
            const std::size_t space_left = width < 1 ? 1 : width - cur_len;
            U32& chunk = chunks.back();
            std::size_t end = space_left;
            if (chunk.size() > space_left) {
                const U32 head = chunk.substr(0, space_left);
                const auto hyphen = head.rfind(U'-');
                // With width 10 and an empty line, "abc-12345678" is cut to "abc-" and "12345678"
                // rather than after ten characters. A head with nothing but hyphens before the
                // last one is cut at the full room.
                if (hyphen != U32::npos && hyphen > 0 &&
                    std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(hyphen),
                                [](char32_t c) { return c != U'-'; })) {
                    end = hyphen + 1;
                }
            }
            cur.push_back(chunk.substr(0, end));
            // The rest stays on the stack through the reference and is the first chunk of the next
            // line.
            chunk = chunk.substr(end);
        }
        if (!cur.empty() && blank(cur.back())) cur.pop_back();
        if (!cur.empty()) {
            U32 line;
            for (const auto& c : cur) line += c;
            lines.push_back(vesk::text::to_utf8(line));
        }
    }
    return lines;
}

std::optional<EditResult> reformat_paragraph(std::string_view text, Cursor cursor) {
    const auto lines = lines_of(vesk::text::to_code_points(text));
    if (lines.empty() || cursor.row >= lines.size()) return std::nullopt;
    std::size_t first = cursor.row;
    while (first > 0 && !blank(lines[first - 1].content)) --first;
    std::size_t last = cursor.row;
    while (last + 1 < lines.size() && !blank(lines[last + 1].content)) ++last;
    // The rows added by the loops above are not blank, so this stays true just for a blank cursor
    // row with no text directly beside it.
    bool all_blank = true;
    for (std::size_t r = first; r <= last; ++r) all_blank = all_blank && blank(lines[r].content);
    if (all_blank) return std::nullopt;

    U32 joined;
    for (std::size_t r = first; r <= last; ++r) {
        if (r > first) joined += U' ';
        // Stripping drops each row's indent and trailing blanks, so two rows of text meet with a
        // single blank. White space inside a row is kept.
        joined += strip(lines[r].content);
    }
    std::vector<std::string> wrapped = wrap_text(vesk::text::to_utf8(joined), 79);
    // At least one row is needed, as the cursor row below subtracts 1 from an unsigned size.
    if (wrapped.empty()) wrapped.emplace_back();

    std::vector<std::string> all;
    for (std::size_t r = 0; r < first; ++r) all.push_back(vesk::text::to_utf8(lines[r].content));
    for (auto& w : wrapped) all.push_back(std::move(w));
    for (std::size_t r = last + 1; r < lines.size(); ++r) all.push_back(vesk::text::to_utf8(lines[r].content));
    std::string out;
    // Every break in the text becomes LF here, also outside the paragraph, and none follows the
    // last row.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i) out += '\n';
        out += all[i];
    }
    // The cursor lands on the paragraph's last new row: first 2 with 3 wrapped lines gives row 4.
    // Moving the strings out above left wrapped.size() unchanged.
    return EditResult{out, {first + wrapped.size() - 1, 0}};
}

}  // namespace vesk::screens
