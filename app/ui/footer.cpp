/*
 * Turns status data into short texts for the home screen: markup for the footer and census lines,
 * plain text for the clock and the board link, and a notice for the end of a mail poll.
 * footer_line() appends its parts in a fixed order, and a mock radio or a board link that is down
 * decides which of them appear. Link reasons, versions, area names and census values pass through
 * literal() before they join the markup of the two lines. The memory of the "no hub" message
 * belongs to the caller, who hands it to mail_poll_notice() each time.
 */
#include "app/ui/footer.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>
#include <vector>

#include "core/locale_manager.h"
#include "app/ui/ui_text.h"

namespace vesk::screens {

using locale::LocaleManager;

namespace {

std::string tr(std::string_view key, const locale::Vars& vars = {}) { return LocaleManager::tr(key, vars); }

// The text goes in as it is, so markup in it takes effect; callers wrap foreign text in literal()
// first.
std::string tag(const std::string& colour, const std::string& text) {
    return "[" + colour + "]" + text + "[/" + colour + "]";
}

// A JSON number or numeric text as a whole number; 0 for anything else.
std::int64_t count_of(const nlohmann::ordered_json& v) {
    // Works on JSON numbers; a string or a boolean gives 0. A float is cut toward zero, so 3.9
    // counts as 3.
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
    return 0;
}

// The text of a census value as Python would print it ("" counts as 0).
std::string value_text(const nlohmann::ordered_json* v) {
    // A missing key, null, an empty string and 0.0 all read "0", so callers can pass the result of
    // find() unchecked. A false still reads "False", and lists or maps come out as their JSON
    // text.
    if (v == nullptr || v->is_null()) return "0";
    if (v->is_string()) {
        const auto s = v->get<std::string>();
        return s.empty() ? "0" : s;
    }
    if (v->is_boolean()) return v->get<bool>() ? "True" : "False";
    if (v->is_number_integer()) {
        const auto n = v->get<std::int64_t>();
        return std::to_string(n);
    }
    if (v->is_number_float()) {
        const double d = v->get<double>();
        if (d == 0.0) return "0";
        return v->dump();
    }
    return v->dump();
}

// Gives null for a missing key. The pointer leads into m itself, so m must outlive its use.
const nlohmann::ordered_json* find(const nlohmann::ordered_json& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &*it;
}

}  // namespace

std::string clock_time_text(double unix_seconds) {
    // Drops the fraction of a second. A time that cannot be converted or formatted gives "?".
    const auto t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return "?";
    char buf[16];
    if (std::strftime(buf, sizeof buf, "%H:%M", &local) == 0) return "?";
    return buf;
}

std::string board_link_text(const network_status::BoardLinkStatus& link) {
    if (link.state == "up") return "";
    const std::string reason = link.reason.empty() ? "?" : link.reason;
    // A lost link names the cause in `dropped` first, then `reason`, then "?". Any state other
    // than "up" and "lost" is worded as reconnecting.
    if (link.state == "lost")
        return tr("lbl_board_link_lost", {{"reason", link.dropped.empty() ? reason : link.dropped}});
    return tr("lbl_board_link_reconnecting", {{"attempts", std::to_string(link.attempts)}, {"reason", reason}});
}

std::string footer_line(const network_status::NetworkStatus& s, const std::optional<MailPollProgress>& progress,
                        bool dark_theme) {
    const std::string cyan = dark_theme ? "cyan" : "#0072a3";
    const std::string amber = dark_theme ? "yellow" : "#9a6700";
    const bool hub_like = s.is_hub || s.is_base;
    const std::string role_colour = hub_like ? "bold green" : "bold " + cyan;
    const std::string role_letter = hub_like ? "H" : "C";

    std::string line = " ";
    line += "[" + role_colour + "][" + role_letter + "] C:" + std::to_string(s.nearby_clients) +
            " H:" + std::to_string(s.reachable_hubs) + "[/" + role_colour + "]";
    line += " ";
    // While the board link is down, nothing heard through the board counts (the published hub
    // count then holds the internet roads' hubs alone) and the channel's health, a radio
    // measure, is left out; the hub tick follows the count on every road.
    const bool link_down = !s.is_mock && s.board_link && s.board_link->state != "up";
    if (s.is_mock) {
        line += tag("red", "MOCK");
    } else if (link_down) {
        line +=
            tag(s.board_link->state == "lost" ? "bold red" : "bold " + amber, literal(board_link_text(*s.board_link)));
    } else {
        line += tag("bold " + cyan, "RADIO");
    }
    line += " ";
    // Either road is enough for the tick: an MQTT connection or an internet route.
    line += (s.mqtt_connected || s.has_internet_route) ? tag("green", tr("nbr_col_internet") + ": \u2713")
                                                       : tag("red", tr("nbr_col_internet") + ": \u2717");
    line += " ";
    line += s.reachable_hubs > 0 ? tag("green", tr("lbl_hub_footer") + ": \u2713")
                                 : tag("red", tr("lbl_hub_footer") + ": \u2717");
    const std::string health_label = tr("lbl_channel_health") + ": ";
    // This branch must come first, since channel_health may still hold a colour while the link is
    // down. A value other than the three colours adds nothing.
    if (link_down) {
        // left out: a measure of the radio from before the link dropped
    } else if (s.channel_health == "green") {
        line += " " + tag("green", health_label + tr("lbl_channel_health_green"));
    } else if (s.channel_health == "amber") {
        line += " " + tag(amber, health_label + tr("lbl_channel_health_amber"));
    } else if (s.channel_health == "red") {
        line += " " + tag("red", health_label + tr("lbl_channel_health_red"));
    }
    if (s.newer_version) {
        line += " " + tag(amber, tr("lbl_update_available", {{"version", literal(*s.newer_version)}}));
    }
    if (s.incompatible_reason) {
        line += " " + tag("red", tr("lbl_version_incompatible", {{"reason", literal(*s.incompatible_reason)}}));
    }
    // The rest time is a matter of the real radio, so it is left out for a mock one and while the
    // link is down.
    if (s.radio_resting_until && !link_down && !s.is_mock) {
        line += " " + tag(amber, tr("lbl_radio_resting", {{"until", clock_time_text(*s.radio_resting_until)}}));
    }
    // The limit itself already warns: 299.9 shows nothing, 300.7 shows 300 seconds. With no value
    // there is no warning.
    if (s.seconds_since_radio_activity && *s.seconds_since_radio_activity >= RADIO_SILENCE_WARNING) {
        const auto secs = static_cast<std::int64_t>(std::floor(*s.seconds_since_radio_activity));
        line += " " + tag("red", tr("lbl_radio_silence", {{"seconds", std::to_string(secs)}}));
    }
    if (progress) {
        const locale::Vars vars{{"pulled", std::to_string(progress->pulled)},
                                {"expected", std::to_string(progress->expected)},
                                {"area", literal(progress->area)}};
        // Without an expected count there is nothing to measure against, so the text says that the
        // poll is starting. In both cases the area is named if it is known.
        if (progress->expected > 0) {
            line += " [dim]" +
                    tr(progress->area.empty() ? "lbl_mail_poll_progress" : "lbl_mail_poll_progress_area", vars) +
                    "[/dim]";
        } else if (!progress->area.empty()) {
            line += " [dim]" + tr("lbl_mail_poll_starting_area", vars) + "[/dim]";
        } else {
            line += " [dim]" + tr("lbl_mail_poll_starting") + "[/dim]";
        }
    }
    // The table is built once but holds translation keys, not translated texts; tr() runs on every
    // call, so the hints follow the language in use. The key names are fixed text and must be kept
    // in step with the real bindings by hand.
    static const std::vector<std::pair<const char*, const char*>> hints = {
        {" [dim]Enter:[/dim] ", "btn_open_echo"},
        {"   [dim]Space:[/dim] ", "btn_next_unread"},
        {"   [dim]A:[/dim] ", "btn_search_area"},
        {"   [dim]R:[/dim] ", "btn_read_all"},
        {"   [dim]O:[/dim] ", "btn_open_all"},
        {"   [dim]S:[/dim] ", "btn_subscribe"},
        {"   [dim]D:[/dim] ", "btn_unsubscribe"},
        {"   [dim]F5:[/dim] ", "btn_rescan_device"},
        {"   [dim]F6:[/dim] ", "btn_show_neighbors"},
        {"   [dim]F9:[/dim] ", "btn_show_log"},
        {"   [dim]F8:[/dim] ", "btn_toggle_theme"},
        {"   [dim]F3:[/dim] ", "btn_taglines"},
        {"   [dim]C:[/dim] ", "btn_mail_poll_cancel_retry"},
        {"   [dim]?:[/dim] ", "btn_help"},
        {"   [dim]Q/Esc:[/dim] ", "btn_quit"},
    };
    for (const auto& [lit, key] : hints) line += std::string(lit) + tr(key);
    return line;
}

std::string census_line(const nlohmann::ordered_json& census, double now_unix) {
    if (!census.is_object() || !census.contains("c")) return "";
    std::vector<std::string> parts;
    // The key must exist, but its value may be null or empty, which shows as 0.
    parts.push_back(tr("net_summary_prefix") + ": " + literal(value_text(find(census, "c"))));

    const auto* cc = find(census, "cc");
    // A missing "cc" just adds no countries; one of another type is passed over, and the rest of
    // the line is still built.
    if (cc == nullptr || cc->is_object()) {
        std::vector<std::pair<std::string, std::int64_t>> countries;
        if (cc != nullptr) {
            for (auto it = cc->begin(); it != cc->end(); ++it) {
                countries.emplace_back(it.key(), count_of(it.value()));
            }
        }
        // Highest count first, equal counts by code: DE 3, AT 5, CH 3 becomes AT 5, CH 3, DE 3.
        // The sort has to come before the cut to six, or the largest counts could be lost.
        std::stable_sort(countries.begin(), countries.end(), [](const auto& a, const auto& b) {
            if (a.second != b.second) return a.second > b.second;
            return a.first < b.first;
        });
        if (countries.size() > 6) countries.resize(6);
        for (const auto& [code, n] : countries) parts.push_back(literal(code) + " " + std::to_string(n));
    }
    const auto* fw = find(census, "fw");
    // A missing "fw" still shows its part, with 0 for both values; one that is not a map leaves
    // the part out.
    if (fw == nullptr || fw->is_object()) {
        // Must live as long as f, which may refer to it.
        const nlohmann::ordered_json empty = nlohmann::ordered_json::object();
        const auto& f = fw != nullptr ? *fw : empty;
        parts.push_back(
            tr("net_summary_fw", {{"m", literal(value_text(find(f, "m")))}, {"c", literal(value_text(find(f, "c")))}}));
    }
    const auto* t = find(census, "t");
    if (t != nullptr && t->is_number()) {
        const double age_f = now_unix - t->get<double>();
        // A census dated ahead of this clock counts as age 0. Up to 89 seconds reads as now, 90 to
        // 3599 as whole minutes (90 gives 1, 3599 gives 59), and from 3600 as whole hours (7199
        // gives 1).
        const auto age = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(age_f)));
        if (age < 90) {
            parts.push_back(tr("net_summary_age_now"));
        } else if (age < 3600) {
            parts.push_back(tr("net_summary_age_min", {{"n", std::to_string(age / 60)}}));
        } else {
            parts.push_back(tr("net_summary_age_hr", {{"n", std::to_string(age / 3600)}}));
        }
    }
    std::string line = " [dim]";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) line += " \u00B7 ";
        line += parts[i];
    }
    return line + "[/dim]";
}

std::optional<Notice> mail_poll_notice(const nlohmann::ordered_json& result, bool cancelled, bool& no_hub_said) {
    const auto pulled = config::get_int(result, "pulled").value_or(0);
    const auto expected = config::get_int(result, "expected").value_or(0);
    const locale::Vars vars{{"pulled", std::to_string(pulled)}, {"expected", std::to_string(expected)}};
    // The order of the checks is the order of importance, as one notice at most comes back. A
    // cancel or an error returns before no_hub_said is touched, so such a poll neither sets nor
    // clears it.
    if (cancelled) return Notice{tr("msg_sync_cancelled", vars)};
    if (const auto error = config::get_string(result, "error")) {
        // A failed poll is no count of new mail, and says nothing of the hubs.
        return Notice{tr("msg_mail_poll_failed", {{"reason", *error}}), Severity::error, std::nullopt, 15.0};
    }
    const bool no_hub = config::get_bool(result, "no_hub").value_or(false);
    // Compared before the flag is overwritten on the next line. For polls that bring nothing,
    // no_hub of true, true, false, true gives the warning on the first and the fourth.
    const bool say_no_hub = no_hub && !no_hub_said;
    no_hub_said = no_hub;
    // Fewer than expected, such as 3 of 5, warns with both counts and comes ahead of the plain
    // count of new messages.
    if (pulled < expected) return Notice{tr("msg_sync_partial", vars), Severity::warning};
    if (pulled > 0) return Notice{tr("msg_sync_pulled", {{"count", std::to_string(pulled)}})};
    if (say_no_hub) return Notice{tr("msg_mail_poll_no_hub"), Severity::warning};
    return std::nullopt;
}

}  // namespace vesk::screens
