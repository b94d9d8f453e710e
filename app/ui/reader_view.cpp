/*
 * Builds the texts the reader shows for one message and works out where it can move next, as free
 * functions that keep no state between calls. The caller passes the message or the loaded list
 * with a zero-based position, and gets back a string or a new position. Every search and the
 * number parser answer nullopt when there is no target, so the caller decides what happens at the
 * end of a list or on bad input.
 */
#include "app/ui/reader_view.h"

#include <cctype>
#include <charconv>

#include "core/config.h"
#include "core/locale_manager.h"
#include "app/ui/message_rows.h"
#include "app/ui/ui_text.h"

namespace vesk::screens {

using locale::LocaleManager;

namespace {

// The order matters: control characters go before the width is measured, and escaping comes last,
// because escape characters added earlier would count as columns and pull the header out of line.
std::string padded(std::string_view outside, std::size_t width) {
    return escape_markup(ljust(sanitize_controls(outside, false), width));
}

}  // namespace

std::string reader_header(const Message& msg, std::size_t position, std::size_t count, bool retracted) {
    std::string rule;
    // U+2500 takes three bytes in UTF-8, so the rule is built by appending a string; the fill
    // constructor of std::string repeats a single byte only.
    for (int i = 0; i < 79; ++i) rule += "\u2500";
    // The position is zero-based and shown from one: position 0 with a count of 12 reads "1 of
    // 12".
    return " AREA: " + padded(msg.area_name, 30) + " MSG: " + std::to_string(position + 1) + " of " +
           std::to_string(count) + row_notes(msg, retracted, "  ") + "\n" + " FROM: " + padded(msg.display_from(), 30) +
           " DATE: " + literal(LocaleManager::format_datetime(msg.timestamp)) + "\n" +
           " TO  : " + padded(msg.display_to(), 30) + "\n" + " SUBJ: " + literal(msg.subject) + "\n" + rule;
}

std::string reader_body(const Message& msg, bool retracted) {
    if (retracted) return escape_markup(LocaleManager::tr("msg_retracted_body"));
    return literal(msg.body, true);
}

std::string reader_key_line() {
    auto t = [](const char* k) { return LocaleManager::tr(k); };
    return key_line({{"Space:", t("btn_next_msg")},
                     {"Enter:", t("binding_next")},
                     {"R:", t("btn_reply")},
                     {"P:", t("btn_reply_personal")},
                     {"Q:", t("btn_quote")},
                     {"F:", t("btn_forward")},
                     {"J:", t("btn_jump")},
                     {"Del:", t("btn_delete_msg")},
                     {"N/Shift+P:", t("btn_thread_nav")},
                     {"L/Esc:", t("btn_back_list")},
                     {"?:", t("btn_help")}});
}

// Follows replies, not siblings: if the messages at 3 and 5 both answer the one at 0, a call with
// 0 gives 3, and a call with 3 looks for replies to 3 and passes over 5.
std::optional<std::size_t> next_in_thread(const std::vector<Message>& msgs, std::size_t pos) {
    if (pos >= msgs.size()) return std::nullopt;
    const std::string& id = msgs[pos].msg_id;
    for (std::size_t i = pos + 1; i < msgs.size(); ++i) {
        if (msgs[i].reply_to_id && *msgs[i].reply_to_id == id) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> prev_in_thread(const std::vector<Message>& msgs, std::size_t pos) {
    if (pos >= msgs.size() || !msgs[pos].reply_to_id) return std::nullopt;
    // The search covers the whole list from the start, because a parent can stand after its reply.
    // A parent that is not in the list gives nullopt.
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        if (msgs[i].msg_id == *msgs[pos].reply_to_id) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> next_unread_after(const std::vector<Message>& msgs, std::size_t pos) {
    // From the last message the loop makes no pass; the search does not wrap round to earlier
    // unread ones.
    for (std::size_t i = pos + 1; i < msgs.size(); ++i) {
        if (!msgs[i].is_read) return i;
    }
    return std::nullopt;
}

// With max_msg 50, " +7 " gives 7, while "0", "-3", "51" and "7a" give nullopt.
std::optional<long long> parse_jump_number(std::string_view text, long long max_msg) {
    const std::string s = config::trim(text);
    if (s.empty()) return std::nullopt;
    // The sign is skipped by hand because from_chars does not accept a leading plus.
    std::size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (start == s.size()) return std::nullopt;
    for (std::size_t i = start; i < s.size(); ++i) {
        // from_chars stops at the first non-digit without an error, so "12x" would pass as 12
        // without this check. The cast is needed because isdigit is undefined for negative char
        // values.
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    }
    long long n = 0;
    const auto* first = s.data() + start;
    const auto res = std::from_chars(first, s.data() + s.size(), n);
    if (res.ec != std::errc()) return std::nullopt;  // too large for any list
    if (s[0] == '-') n = -n;
    if (n < 1 || n > max_msg) return std::nullopt;
    return n;
}

std::vector<std::pair<std::string, std::string>> forward_targets(const std::vector<database::AreaRecord>& areas,
                                                                 std::string_view own_area,
                                                                 const nlohmann::ordered_json& cfg, bool apply_hidden) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& rec : areas) {
        // The message's own area is left out even when apply_hidden is false.
        if (rec.name == own_area) continue;
        if (apply_hidden && config::area_hidden(rec.to_json(), cfg)) continue;
        out.emplace_back(rec.name, rec.description);
    }
    return out;
}

std::string forward_option_label(const std::pair<std::string, std::string>& area) {
    if (area.second.empty()) return area.first;
    return area.first + " \u2014 " + area.second;
}

}  // namespace vesk::screens
