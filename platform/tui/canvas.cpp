/*
 * Keeps a grid of styled cells in one row-major vector, where the cell at (x, y) has index y * w_
 * + x. Drawing is confined to clip_, which always lies inside the grid, so the clip test is also
 * the bounds check for writes. A wide character takes two cells: the left one holds the text and
 * the right one an empty string, a convention that put, put_line and lines rely on. Rows are read
 * back through lines and to_string.
 */
#include "platform/tui/canvas.h"

#include <algorithm>

namespace vesk::tui {

// Takes the larger of the starts and the smaller of the ends: {0,0,10,5} with {8,2,10,10} gives
// {8,2,2,3}. Rectangles that don't meet get a size of 0 rather than a negative one, so loops over
// the result do nothing.
Rect Rect::intersect(const Rect& o) const {
    int x0 = std::max(x, o.x), y0 = std::max(y, o.y);
    int x1 = std::min(x + w, o.x + o.w), y1 = std::min(y + h, o.y + o.h);
    return Rect{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

// The cell count uses the clamped w_ and h_, which must stay declared before cells_ because
// members are initialised in declaration order.
Canvas::Canvas(int width, int height)
    : w_(std::max(0, width)), h_(std::max(0, height)), cells_(static_cast<std::size_t>(w_ * h_)), clip_{0, 0, w_, h_} {}

// Replaces the former clip instead of narrowing it; a caller that nests clips must intersect and
// restore them itself.
void Canvas::set_clip(const Rect& clip) { clip_ = clip.intersect(Rect{0, 0, w_, h_}); }

void Canvas::put(int x, int y, std::string_view ch, const Style& style) {
    if (!clip_.contains(x, y)) return;
    auto& c = cells_[static_cast<std::size_t>(y * w_ + x)];
    // Overwriting half of a wide character blanks its other half.
    if (c.ch.empty() && x > 0) cells_[static_cast<std::size_t>(y * w_ + x - 1)].ch = " ";
    // An empty right neighbour means this cell held the left half of a wide character.
    if (x + 1 < w_) {
        auto& right = cells_[static_cast<std::size_t>(y * w_ + x + 1)];
        if (right.ch.empty()) right.ch = " ";
    }
    c.ch = std::string(ch);
    c.style = style;
}

void Canvas::fill(const Rect& r, const Style& style, std::string_view ch) {
    Rect a = r.intersect(clip_);
    for (int y = a.y; y < a.y + a.h; ++y)
        for (int x = a.x; x < a.x + a.w; ++x) {
            auto& c = cells_[static_cast<std::size_t>(y * w_ + x)];
            c.ch = std::string(ch);
            c.style = style;
        }
}

void Canvas::overlay_style(const Rect& r, const Style& style) {
    Rect a = r.intersect(clip_);
    for (int y = a.y; y < a.y + a.h; ++y)
        for (int x = a.x; x < a.x + a.w; ++x) {
            auto& c = cells_[static_cast<std::size_t>(y * w_ + x)];
            // Only the style changes, so the text underneath stays.
            c.style = c.style.merged(style);
        }
}

// The returned count includes cells that the clip hid, so a caller can place the next text after
// it.
int Canvas::put_line(int x, int y, const Text& line, const Style& base, int max_w) {
    int limit = max_w < 0 ? clip_.x + clip_.w - x : max_w;
    int used = 0;
    for (const auto& sp : line.spans()) {
        Style st = base.merged(sp.style);
        for (char32_t cp : text::to_code_points(sp.text)) {
            if (cp == U'\n') continue;
            if (cp == U'\t') {
                // With 3 cells used this gives 5 blanks, with 8 used it gives 8; the limit may cut
                // them short.
                int n = 8 - (used % 8);
                for (int k = 0; k < n && used < limit; ++k) put(x + used++, y, " ", st);
                continue;
            }
            int cw = text::code_point_cells(cp);
            if (cw == 0) {
                // Combining mark: join it to the previous cell.
                if (used > 0 && clip_.contains(x + used - 1, y)) {
                    auto& prev = cells_[static_cast<std::size_t>(y * w_ + x + used - 1)];
                    // An empty previous cell is the right half of a wide character, so the mark
                    // goes one cell further left, to its text.
                    if (prev.ch.empty() && x + used - 2 >= 0)
                        text::append_utf8(cells_[static_cast<std::size_t>(y * w_ + x + used - 2)].ch, cp);
                    else
                        text::append_utf8(prev.ch, cp);
                }
                continue;
            }
            if (used + cw > limit) return used;
            std::string s;
            text::append_utf8(s, cp);
            if (cw == 2 && !clip_.contains(x + used + 1, y)) {
                put(x + used, y, " ", st);
            } else {
                put(x + used, y, s, st);
                if (cw == 2 && clip_.contains(x + used + 1, y)) {
                    auto& right = cells_[static_cast<std::size_t>(y * w_ + x + used + 1)];
                    // Must follow put, which turns an empty right neighbour into a blank.
                    right.ch.clear();
                    right.style = st;
                }
            }
            used += cw;
        }
    }
    return used;
}

void Canvas::blit(const Canvas& src, int x, int y, int src_y) {
    for (int sy = src_y; sy < src.h_; ++sy) {
        // With y = 2 and src_y = 5, source row 5 lands on row 2 and row 6 on row 3.
        int ty = y + sy - src_y;
        if (ty < clip_.y) continue;
        if (ty >= clip_.y + clip_.h) break;
        for (int sx = 0; sx < src.w_; ++sx) {
            int tx = x + sx;
            if (!clip_.contains(tx, ty)) continue;
            cells_[static_cast<std::size_t>(ty * w_ + tx)] = src.at(sx, sy);
        }
    }
}

std::vector<std::string> Canvas::lines() const {
    std::vector<std::string> out;
    for (int y = 0; y < h_; ++y) {
        std::string s;
        // Right halves add nothing, so a string index is not a column once a row holds wide
        // characters.
        for (int x = 0; x < w_; ++x) s += at(x, y).ch;
        while (!s.empty() && s.back() == ' ') s.pop_back();
        out.push_back(std::move(s));
    }
    return out;
}

std::string Canvas::to_string() const {
    std::string s;
    for (const auto& l : lines()) s += l + "\n";
    return s;
}

}  // namespace vesk::tui
