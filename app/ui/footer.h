// The home screen's status footer and census line, built from the published
// status snapshot only (never from live network objects), and the constants
// of the mail-poll schedule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/network_status.h"
#include "app/ui/notice.h"
#include "nexus_caller/constants.h"

namespace vesk::screens {

// The watchdog's limit for an intent that shows no progress: the longest
// addressed wait of the hub client plus three heartbeats (480 s).
inline constexpr double MAIL_POLL_STUCK_TIMEOUT =
    nexus_caller::ADDRESSED_WAIT_SAFETY_CAP + 3 * config::HEARTBEAT_INTERVAL;
// The footer warns from this many seconds without radio activity.
inline constexpr double RADIO_SILENCE_WARNING = 300.0;

// Progress of a running mail poll as the footer shows it.
struct MailPollProgress {
    std::int64_t pulled = 0;
    std::int64_t expected = 0;
    std::string area;
    bool operator==(const MailPollProgress&) const = default;
};

// The board link's state as the footer and the neighbour list name it ("BOARD LOST: reason",
// "RECONNECTING (attempt N): reason"), as plain text (the reason is the link's error text: make
// it literal before it joins markup). Empty for a link that is up.
std::string board_link_text(const network_status::BoardLinkStatus& link);

// A time of day for the footer ("14:05"), local time, from seconds since the epoch.
std::string clock_time_text(double unix_seconds);

// The footer line (status block, link, internet, hub, channel, update,
// incompatibility, the radio's duty-cycle rest, silence and mail-poll tags, then the key hints).
std::string footer_line(const network_status::NetworkStatus& status, const std::optional<MailPollProgress>& progress,
                        bool dark_theme);

// The census line: " [dim]" parts joined by " · " "[/dim]", or "" when the
// value is no map or has no "c". `now_unix` dates the census's "t".
std::string census_line(const nlohmann::ordered_json& census, double now_unix);

// What the area list tells the user when a mail poll ends (`result` as the network service
// gives it), at most one notice: a cancel with its counts; a failure with its reason; fewer
// messages than the hubs offered; the count of new messages when there are any; "no hub
// answered" only when that state begins (`no_hub_said` carries it from poll to poll: set when
// it was said, cleared by a poll a hub answered). A poll that worked and brought nothing says
// nothing.
std::optional<Notice> mail_poll_notice(const nlohmann::ordered_json& result, bool cancelled, bool& no_hub_said);

}  // namespace vesk::screens
