/*
 * Turns a message list into markup rows, numbered flat rows or thread-tree rows, and maps a
 * display row back to a position in that list. build_list_view picks the mode and fills order and
 * rows in step, so order[r] names the message behind rows[r]. first_unread_row and reader_index
 * read that mapping and need the same message vector the view was built from. Nothing is kept
 * between calls.
 */
#include "app/ui/message_rows.h"

#include <cstdio>
#include <unordered_map>

#include "core/locale_manager.h"
#include "app/ui/ui_text.h"
#include "platform/text/cells.h"

namespace vesk::screens {

using locale::LocaleManager;

// The brackets of the unverified mark would otherwise be read as markup, so the notes are escaped
// once as a whole and callers append the result unchanged.
std::string row_notes(const Message& msg, bool retracted, std::string_view lead) {
    std::string notes;
    if (msg.is_verified != true) notes += std::string(lead) + "[UNVERIFIED]";
    if (retracted) notes += std::string(lead) + LocaleManager::tr("tag_retracted");
    return escape_markup(notes);
}

std::string flat_row(const Message& msg, std::size_t number, bool retracted) {
    char numbuf[32];
    // Pads to two digits without cutting: 7 gives "07", 123 stays "123".
    std::snprintf(numbuf, sizeof numbuf, "%02zu", number);
    // Fitted to the 22 cells before escaping: escape characters would count towards the width, and
    // a cut could fall inside an escape.
    const std::string sender = vesk::text::fit_to_cells(sanitize_controls(msg.display_from(), false), 22);
    return std::string(msg.is_read ? " " : "*") + " [" + numbuf + "] " +
           literal(LocaleManager::format_datetime(msg.timestamp)) + " | " + escape_markup(sender) + " | " +
           literal(msg.subject) + row_notes(msg, retracted);
}

std::vector<TreeRow> build_tree(const std::vector<Message>& messages) {
    const std::size_t n = messages.size();
    // The largest size_t serves as "no parent"; no list position can reach it.
    constexpr std::size_t none = static_cast<std::size_t>(-1);

    // Parent positions within this list (the first message with that id).
    std::unordered_map<std::string, std::size_t> by_id;
    // emplace leaves an existing key alone, which is what makes a repeated id resolve to its first
    // position; assigning through [] would keep the last.
    for (std::size_t i = 0; i < n; ++i) by_id.emplace(messages[i].msg_id, i);
    std::vector<std::size_t> parent(n, none);
    for (std::size_t i = 0; i < n; ++i) {
        if (!messages[i].reply_to_id) continue;
        auto it = by_id.find(*messages[i].reply_to_id);
        // A reply whose target is not in the list keeps none and is shown as a root.
        if (it != by_id.end()) parent[i] = it->second;
    }

    // Cut loops: follow each chain until it reaches a root or a message
    // already known to reach one; a chain that meets itself is a loop, whose
    // earliest message becomes a root.
    enum : char { unknown, on_path, resolved };
    std::vector<char> state(n, unknown);
    std::vector<std::size_t> path;
    for (std::size_t start = 0; start < n; ++start) {
        if (state[start] != unknown) continue;
        path.clear();
        std::size_t cur = start;
        // The walk ends at a root, at a resolved message of an earlier walk, or at an on_path
        // message. Every walk marks its whole path resolved at the end, so an on_path message can
        // only belong to the current walk.
        while (cur != none && state[cur] == unknown) {
            state[cur] = on_path;
            path.push_back(cur);
            cur = parent[cur];
        }
        if (cur != none && state[cur] == on_path) {
            std::size_t earliest = cur;
            // Goes back along the path only as far as cur, so messages leading into the loop are
            // left out. With parents 0->2, 1->2, 2->1 the walk from 0 gives path 0, 2, 1 and stops
            // at cur = 2; going back sees 1 and 2, so 1 becomes the root, 2 hangs below it and 0
            // below 2.
            for (std::size_t k = path.size(); k-- > 0;) {
                earliest = std::min(earliest, path[k]);
                if (path[k] == cur) break;
            }
            parent[earliest] = none;
        }
        for (std::size_t p : path) state[p] = resolved;
    }

    std::vector<std::vector<std::size_t>> children(n);
    std::vector<std::size_t> roots;
    // Going up through the positions keeps roots and siblings in list order.
    for (std::size_t i = 0; i < n; ++i) {
        if (parent[i] == none) {
            roots.push_back(i);
        } else {
            children[parent[i]].push_back(i);
        }
    }

    // Depth first, parent before children, with an explicit stack.
    struct Frame {
        std::size_t index;
        std::string prefix;
        std::string branch;
        // Prefix handed to this row's children. Each level below a root adds three cells: a
        // vertical line while later siblings follow, blanks under the last one.
        std::string child_prefix;
    };
    std::vector<TreeRow> out;
    out.reserve(n);
    std::vector<Frame> stack;
    // Pushed in reverse because the stack pops the last entry first.
    for (std::size_t r = roots.size(); r-- > 0;) {
        stack.push_back({roots[r], "", "\u2500 ", " "});
    }
    while (!stack.empty()) {
        // Moved out before the pop: the pushes below may reallocate the stack, so a reference into
        // it would not hold.
        Frame f = std::move(stack.back());
        stack.pop_back();
        out.push_back({f.index, f.prefix, f.branch});
        const auto& kids = children[f.index];
        for (std::size_t k = kids.size(); k-- > 0;) {
            const bool last = k + 1 == kids.size();
            stack.push_back({kids[k], f.child_prefix, last ? "\u2514\u2500 " : "\u251C\u2500 ",
                             f.child_prefix + (last ? "   " : "\u2502  ")});
        }
    }
    return out;
}

std::string tree_row_text(const Message& msg, const TreeRow& row, bool retracted) {
    return std::string(msg.is_read ? " " : "*") + " " + row.prefix + row.branch + literal(msg.display_from()) + ": " +
           literal(msg.subject) + " (" + literal(LocaleManager::format_datetime(msg.timestamp)) + ")" +
           row_notes(msg, retracted);
}

ListView build_list_view(const std::vector<Message>& messages, bool tree_mode, const std::set<std::string>& retracted) {
    ListView view;
    auto is_retracted = [&](const Message& m) { return retracted.count(m.msg_id) > 0; };
    if (tree_mode) {
        for (const auto& row : build_tree(messages)) {
            const auto& m = messages[row.index];
            view.order.push_back(row.index);
            view.rows.push_back(tree_row_text(m, row, is_retracted(m)));
        }
    } else {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            view.order.push_back(i);
            view.rows.push_back(flat_row(messages[i], i + 1, is_retracted(messages[i])));
        }
    }
    return view;
}

// 0 also comes back when everything is read or the view is empty, so the result alone does not
// prove an unread row exists.
std::size_t first_unread_row(const std::vector<Message>& messages, const ListView& view) {
    for (std::size_t r = 0; r < view.order.size(); ++r) {
        if (!messages[view.order[r]].is_read) return r;
    }
    return 0;
}

// Matches by id, so a repeated id leads to its first copy: if positions 0 and 2 share an id, the
// row showing 2 gives 0. An out-of-range row is returned as it is and may lie past the end of
// messages.
std::size_t reader_index(const std::vector<Message>& messages, const ListView& view, std::size_t row) {
    if (row >= view.order.size()) return row;
    const std::string& id = messages[view.order[row]].msg_id;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].msg_id == id) return i;
    }
    return row;
}

std::string list_title_line(std::string_view area_name, std::string_view area_desc, bool tree_mode) {
    // Already markup, so it is joined below without literal(), unlike the area name and
    // description.
    const std::string state = tree_mode ? "[bold green]" + LocaleManager::tr("tree_on") + "[/bold green]"
                                        : "[dim]" + LocaleManager::tr("tree_off") + "[/dim]";
    return " " + LocaleManager::tr("hdr_area") + ": [bold]" + literal(area_name) + "[/bold] \u2014 " +
           literal(area_desc) + "  ([dim]" + LocaleManager::tr("tree_title") + ":[/dim] " + state + ")";
}

std::string list_key_line() {
    auto t = [](const char* k) { return LocaleManager::tr(k); };
    return key_line({{"Esc:", t("btn_back_echoes")},
                     {"Enter:", t("btn_open_msg")},
                     {"C:", t("btn_new_msg")},
                     {"F4:", t("btn_toggle_tree")},
                     {"Del:", t("btn_delete_msg")},
                     {"X:", t("btn_purge_read")},
                     {"?:", t("btn_help")}});
}

}  // namespace vesk::screens
