// The message reader as text and its moves: the header block, the shown
// body, thread moves, the jump entry and the forward targets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/database.h"
#include "store/models.h"

namespace vesk::screens {

using models::Message;

// Five lines joined by LF: AREA/MSG with notes, FROM/DATE, TO, SUBJ, a rule
// of 79 box-drawing characters. Outside text is made literal.
std::string reader_header(const Message& msg, std::size_t position, std::size_t count, bool retracted);
// The body as shown (markup line, literal): the retracted text, or the body.
std::string reader_body(const Message& msg, bool retracted);
std::string reader_key_line();

// The earliest direct reply after `pos`; the parent of the message at `pos`.
std::optional<std::size_t> next_in_thread(const std::vector<Message>& msgs, std::size_t pos);
std::optional<std::size_t> prev_in_thread(const std::vector<Message>& msgs, std::size_t pos);
// The first unread message after `pos`.
std::optional<std::size_t> next_unread_after(const std::vector<Message>& msgs, std::size_t pos);

// The jump entry: trimmed whole decimal number from 1 to `max_msg`, else none.
std::optional<long long> parse_jump_number(std::string_view text, long long max_msg);

// Forward targets: (name, description) of every area of the store in order,
// without `own_area` and without hidden ones.
std::vector<std::pair<std::string, std::string>> forward_targets(const std::vector<database::AreaRecord>& areas,
                                                                 std::string_view own_area,
                                                                 const nlohmann::ordered_json& cfg,
                                                                 bool apply_hidden = true);
// "name — desc", or the name alone for an empty description (plain text).
std::string forward_option_label(const std::pair<std::string, std::string>& area);

}  // namespace vesk::screens
