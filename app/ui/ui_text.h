// Text helpers shared by the screens: outside text made safe for display,
// key lines, the sender name and the id and time stamp of a new message.
//
// Outside text (bodies, subjects, names, area titles, scan results) is shown
// literally: `literal` replaces terminal control characters (so an escape
// sequence can never reach the terminal) and escapes the interface markup
// (so "[bold]" in a subject stays the five characters it is). Every screen
// passes outside text through it before it joins composed markup.
//
// Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "store/crypto_utils.h"

namespace vesk::screens {

// Control characters made visible: C0 controls and DEL as their control
// pictures (U+2400..U+2421), C1 controls and invalid UTF-8 as U+FFFD.
// With `keep_line_breaks` LF (and TAB) stay as they are, CR LF becomes LF and
// a lone CR becomes LF, so a body keeps its lines; without it every control
// character is replaced (single-line fields).
std::string sanitize_controls(std::string_view text, bool keep_line_breaks);

// Markup characters escaped so that the markup reader shows them as written.
std::string escape_markup(std::string_view text);

// Outside text ready to join markup: controls replaced, markup escaped.
// Single line unless `multiline`.
std::string literal(std::string_view text, bool multiline = false);

// A key line: two blanks, then the items joined by three blanks; each item is
// "[dim]<label>[/dim] <text>", or the text alone when the label is empty.
// Labels and texts are the interface's own (not escaped).
std::string key_line(const std::vector<std::pair<std::string, std::string>>& items);
// Key lines wrap between their items (joined by three blanks), never inside one.
inline constexpr int kKeyLineGap = 2;

// The settings' first_name and last_name joined by one blank and trimmed;
// `fallback` ("Me") when that is empty (config::own_name).
using config::own_name;

// A fresh message id (crypto::new_message_id: throws when libsodium cannot be made ready).
using crypto::new_message_id;

// A message's time stamp: the local time of `wall` (seconds since the epoch, the program's
// wall clock at writing: tui::Application::wall) as "%Y-%m-%d %H:%M".
std::string time_stamp(double wall);

// Python-style left and right justification (never cuts a longer text);
// width in terminal cells (platform/text/cells.h), so that a column of CJK
// or emoji names lines up with one of Latin names. Columns that must also
// cut use vesk::text::fit_to_cells.
std::string ljust(std::string_view text, std::size_t width);
std::string rjust(std::string_view text, std::size_t width);

// Number of code points of UTF-8 text (invalid bytes count one each): for
// length rules, never for columns.
std::size_t code_points(std::string_view text);

}  // namespace vesk::screens
