// The message list as text: flat rows, the thread tree and its rows, the
// reader index of a row, the title and key lines.
//
// The tree shows every message. A message whose reply chain loops back on
// itself (a message naming itself, or two naming each other) is made a root:
// of each loop the message that comes first in store order is cut from its
// parent, and the rest of the loop hangs below it. All walks are iterative,
// so a reply chain of any length is listed without deep recursion.
//
// Row texts are markup lines with every outside text made literal.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/models.h"

namespace vesk::screens {

using models::Message;

// " [UNVERIFIED]" unless verified, then " <retracted tag>" when retracted.
std::string row_notes(const Message& msg, bool retracted, std::string_view lead = " ");

// "*" or " ", " [", number (two digits at least), "] ", date, " | ",
// sender (22 characters), " | ", subject, notes.
std::string flat_row(const Message& msg, std::size_t number, bool retracted);

// One row of the tree: the message's position in the store's list, its prefix
// and its branch mark.
struct TreeRow {
    std::size_t index;  // position in the chronological list
    std::string prefix;
    std::string branch;
    bool operator==(const TreeRow&) const = default;
};

// The tree's walk order over `messages` (store order), parent before children.
std::vector<TreeRow> build_tree(const std::vector<Message>& messages);

std::string tree_row_text(const Message& msg, const TreeRow& row, bool retracted);

// Row order and row texts for one view mode.
struct ListView {
    std::vector<std::size_t> order;  // display row -> position in the store's list
    std::vector<std::string> rows;
};
ListView build_list_view(const std::vector<Message>& messages, bool tree_mode, const std::set<std::string>& retracted);

// The first row (in row order) whose message is unread, else 0.
std::size_t first_unread_row(const std::vector<Message>& messages, const ListView& view);

// The reader's index of a highlighted row: the message's position in the
// store's list; the row number itself when out of range or not found.
std::size_t reader_index(const std::vector<Message>& messages, const ListView& view, std::size_t row);

// " hdr_area: [bold]name[/bold] — desc  ([dim]tree_title:[/dim] state)".
std::string list_title_line(std::string_view area_name, std::string_view area_desc, bool tree_mode);
std::string list_key_line();

}  // namespace vesk::screens
