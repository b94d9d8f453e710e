// The message editor's own operations on the whole text and the cursor:
// delete the cursor's line, delete the word to the right, and reformat the
// paragraph around the cursor to lines of at most 79 characters.
//
// Positions are (row, column) from 0, the column in code points of its row.
// Every line break counts where the text is split into lines (LF, CR, CR LF,
// VT, FF, FS, GS, RS, NEL, LS, PS); a break at the very end of the text starts
// no further line. Each operation returns the new text and cursor, or nothing
// when it does nothing. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/space.h"

namespace vesk::screens {

struct Cursor {
    std::size_t row = 0;
    std::size_t column = 0;
    bool operator==(const Cursor&) const = default;
};

struct EditResult {
    std::string text;
    Cursor cursor;
    bool operator==(const EditResult&) const = default;
};

// Unicode white space (what the editor's word and paragraph rules count).
using vesk::text::is_unicode_space;

// The lines of `text`, with or without their line breaks.
std::vector<std::string> split_lines(std::string_view text, bool keep_breaks);

std::optional<EditResult> delete_line(std::string_view text, Cursor cursor);
std::optional<EditResult> delete_word_right(std::string_view text, Cursor cursor);
std::optional<EditResult> reformat_paragraph(std::string_view text, Cursor cursor);

// The greedy wrap of one paragraph's joined text to `width` code points:
// tabs expanded, white space made blanks, words broken after hyphens and
// words longer than the width cut. No line exceeds the width; an empty or
// all-blank text gives no line.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width = 79);

}  // namespace vesk::screens
