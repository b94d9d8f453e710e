// Terminal cells: the one rule that both pads text to a width and lays it out
// on the screen, so that a padded row takes exactly the cells it was padded to.
//
// A code point takes
//   0 cells: NUL, combining marks (Mn, Me), format characters (Cf) other than
//            the soft hyphen and the bidirectional controls, the zero width
//            space, Hangul medial vowels and final consonants (U+1160..U+11FF);
//   2 cells: East Asian wide and fullwidth characters (most emoji among them);
//   1 cell:  everything else, C0 and C1 controls and DEL too (the screens show
//            them as one-cell pictures), as do the bidirectional embeddings,
//            overrides and isolates (U+202A..U+202E, U+2066..U+2069), which the
//            screens show as U+FFFD.
// Text is decoded as to_code_points does: each invalid byte is one U+FFFD cell.
// Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace vesk::text {

// Cells of one code point (0, 1 or 2).
int code_point_cells(char32_t cp);
// Cells of a UTF-8 text (line breaks and tabs count as their code points do).
int text_cells(std::string_view utf8);
// The text cut at its end, code point by code point, until it is at most
// `width` cells wide, then padded with blanks to exactly `width` cells.
std::string fit_to_cells(std::string_view utf8, int width);

}  // namespace vesk::text
