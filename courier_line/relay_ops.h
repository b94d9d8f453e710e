// One-shot relay operations: connecting to a hub through the relay, the
// directory queries, a hub's reports and new-mail notices.
//
// Each call opens its own connection, sends one command and reads its reply;
// none keeps state between calls and any thread may call them. They are best
// effort: network trouble ends in one DEBUG line and none or false, never in
// an exception; only caller errors (a value that cannot be written) raise.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "courier_line/relay_protocol.h"

namespace vesk::courier_line {

// CONNECT: the socket paired by the relay with the hub registered as
// `target_node_id`, with `timeout` as its time-out, or nothing. Bytes the relay
// forwarded right after its "OK" stay unread in the socket. The socket
// belongs to the caller.
net::SocketPtr connect_via_relay(const std::string& relay_host, int relay_port, const std::string& token,
                                 const std::string& target_node_id, double timeout);

// PEERS: the node ids registered on the relay (possibly none), or nothing.
std::optional<std::vector<std::string>> list_relay_peers(const std::string& relay_host, int relay_port,
                                                         const std::string& token, double timeout);
// A command answered by "OK " and JSON: the decoded value, or nothing (also for null).
std::optional<nlohmann::ordered_json> _fetch_relay_json(const std::string& relay_host, int relay_port,
                                                        const std::string& command, double timeout);
std::optional<nlohmann::ordered_json> fetch_relay_census(const std::string& relay_host, int relay_port,
                                                         const std::string& token, double timeout);
// The number of days of HISTORY: a whole number stays, a real number loses
// its fraction toward zero, a text must spell a whole decimal number
// (std::invalid_argument otherwise, raised before any connection is made).
struct HistoryDays {
    template <std::integral T>
    HistoryDays(T v) : value(static_cast<long long>(v)) {}                         // NOLINT: implicit by design
    HistoryDays(double v);                                                         // NOLINT
    HistoryDays(std::string_view text);                                            // NOLINT
    HistoryDays(const char* text) : HistoryDays(std::string_view(text)) {}         // NOLINT
    HistoryDays(const std::string& text) : HistoryDays(std::string_view(text)) {}  // NOLINT
    long long value;
};
std::optional<nlohmann::ordered_json> fetch_relay_history(const std::string& relay_host, int relay_port,
                                                          const std::string& token, double timeout,
                                                          HistoryDays days = 7);

// REPORT: the known client ids joined by "," (as given); true only for "OK".
bool report_known_clients(const std::string& relay_host, int relay_port, const std::string& token,
                          const std::string& node_id, const std::vector<std::string>& known_node_ids, double timeout);
// META: the telemetry map as compact JSON; true only for "OK".
bool send_relay_meta(const std::string& relay_host, int relay_port, const std::string& token,
                     const std::string& node_id, const nlohmann::ordered_json& meta, double timeout);
// REPORT_FORWARDED: another hub's statistics report, unchanged, in the token
// form; true only for "OK".
bool forward_stats_report(const std::string& relay_host, int relay_port, const std::string& token,
                          const nlohmann::ordered_json& report, double timeout);

// NOTIFY (signed only): the number of watchers the relay reached, or nothing.
// `timeout` defaults to the control time-out in force.
std::optional<long long> send_relay_notify(const std::string& relay_host, int relay_port, const std::string& token,
                                           const std::string& node_id, const std::vector<std::string>& areas,
                                           std::optional<double> timeout = std::nullopt);

// Compact JSON as the relay reads it: no blanks outside strings, non-ASCII as
// UTF-8, keys in the map's order. Throws nlohmann's type_error for text that
// is not UTF-8.
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace vesk::courier_line
