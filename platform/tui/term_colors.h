// How many colours a terminal has, from its terminfo description: the
// terminal the user named with TERM, not what a terminal emulator answers
// about itself (a vt100 session inside an xterm-like program has none).
// -1 when TERM names no terminal the database knows or has no colours entry.
// Any thread before the terminal driver starts.
#pragma once

namespace vesk::tui {

int terminfo_colors(const char* term);

}  // namespace vesk::tui
