// A grid of styled terminal cells that widgets draw into. The terminal
// driver copies the finished grid to the screen; tests read it back as text.
// UI thread only.
#pragma once

#include "platform/tui/markup.h"

#include <string>
#include <vector>

namespace vesk::tui {

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
    Rect intersect(const Rect& o) const;
    bool empty() const { return w <= 0 || h <= 0; }
    bool operator==(const Rect&) const = default;
};

struct Cell {
    std::string ch = " ";  // one character (UTF-8); empty for the right half of a wide one
    Style style;
    bool operator==(const Cell&) const = default;
};

class Canvas {
public:
    Canvas(int width = 0, int height = 0);
    int width() const { return w_; }
    int height() const { return h_; }
    const Cell& at(int x, int y) const { return cells_[static_cast<std::size_t>(y * w_ + x)]; }

    // Drawing is clipped to `clip` (the whole canvas by default).
    void set_clip(const Rect& clip);
    Rect clip() const { return clip_; }
    void fill(const Rect& r, const Style& style, std::string_view ch = " ");
    // Styles the cells of `r` with `style` layered over what they have.
    void overlay_style(const Rect& r, const Style& style);
    // One line of text at (x, y), at most `max_w` cells (-1: to the clip edge).
    // Tabs advance to the next multiple of 8 from `x`. Returns the cells used.
    int put_line(int x, int y, const Text& line, const Style& base = {}, int max_w = -1);
    void put(int x, int y, std::string_view ch, const Style& style);
    // Copies `src` to (x, y), showing src rows from `src_y` on.
    void blit(const Canvas& src, int x, int y, int src_y = 0);

    // Rows as plain text, trailing blanks removed.
    std::vector<std::string> lines() const;
    std::string to_string() const;

private:
    int w_, h_;
    std::vector<Cell> cells_;
    Rect clip_;
};

}  // namespace vesk::tui
