// The number of colours the terminal named by TERM has, by its terminfo
// description (kept apart: <term.h> defines macros that would clash with
// other code).
#include "platform/tui/term_colors.h"

#include <term.h>

namespace vesk::tui {

int terminfo_colors(const char* term) {
    if (term == nullptr || *term == '\0') return -1;
    TERMINAL* saved = cur_term;
    int err = 0;
    if (setupterm(term, -1, &err) != 0) {  // OK is 0 (curses.h, not included)
        set_curterm(saved);
        return -1;
    }
    const int n = tigetnum(const_cast<char*>("colors"));
    TERMINAL* mine = set_curterm(saved);
    if (mine != nullptr && mine != saved) del_curterm(mine);
    return n;
}

}  // namespace vesk::tui
