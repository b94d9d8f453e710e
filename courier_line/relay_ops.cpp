/*
 * Runs single commands against a relay and turns the replies into plain results. Queries in the
 * token form go through one_line_exchange, while REPORT, META and NOTIFY go through the signed
 * exchanges of the protocol layer, which return an open socket that is closed here. A net::Error
 * is logged at debug level and becomes an empty result, null or false. Arguments are turned into
 * text before a connection is opened, so a value that cannot be written throws without any network
 * traffic. Only connect_via_relay leaves its connection open, for the caller.
 */
#include "courier_line/relay_ops.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "core/locale_manager.h"
#include "courier_line/relay_log.h"

namespace vesk::courier_line {

using vesk::locale::LocaleManager;

namespace {

// The address goes through relay_addr, so the deployment's own relay appears in the log as a label
// and not as its host name.
void log_unreachable(const std::string& relay_host, int relay_port, const std::exception& e) {
    logger()->debug(LocaleManager::tr("log_relay_unreachable",
                                      {{"addr", relay_addr(relay_host, relay_port)}, {"error", e.what()}}));
}

// Items are not escaped: one that contains a comma reaches the relay as two.
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        out.append(items[i]);
    }
    return out;
}

// Empty pieces are dropped, so "a,,b" gives a and b, and an empty text gives an empty list.
std::vector<std::string> split_non_empty(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::string_view trim_space(std::string_view s) {
    const auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

// A whole decimal number with an optional sign and surrounding white space.
std::optional<long long> parse_whole(std::string_view text) {
    text = trim_space(text);
    // std::from_chars accepts a leading minus but no plus, so one plus is removed by hand; the
    // next check refuses a second one.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    long long v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Both conditions are needed: the error code catches text without digits and values beyond
    // long long, the end pointer catches trailing characters, as in "12 days".
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// One connection, one line, one reply, the connection closed; nothing on a
// network error (logged).
std::optional<std::string> one_line_exchange(const std::string& relay_host, int relay_port, const std::string& line,
                                             double timeout) {
    net::SocketPtr sock;
    try {
        sock = _relay_connect(relay_host, relay_port, timeout);
    } catch (const net::Error& e) {
        log_unreachable(relay_host, relay_port, e);
        return std::nullopt;
    }
    try {
        _send_control_line(*sock, line);
        std::string reply = _recv_control_line(*sock, timeout);
        sock->close();
        return reply;
    } catch (const net::Error& e) {
        sock->close();
        log_unreachable(relay_host, relay_port, e);
        return std::nullopt;
    }
}

// REPORT and META: the control exchange, its connection closed; "OK" only.
bool control_ok(const std::string& relay_host, int relay_port, const std::string& token, const std::string& cmd,
                const std::string& node_id, const std::string& payload, double timeout) {
    ControlResult result;
    try {
        result = _control_request(relay_host, relay_port, token, cmd, node_id, payload, timeout);
    } catch (const net::Error& e) {
        log_unreachable(relay_host, relay_port, e);
        return false;
    }
    // The socket is empty when no connection was handed over, so it is tested before closing.
    if (result.sock) result.sock->close();
    return result.reply == "OK";
}

}  // namespace

// Without an indent argument dump writes everything on one line and escapes line feeds inside
// strings, so the result can travel in a protocol that ends each command at a line feed.
std::string compact_json(const nlohmann::ordered_json& value) { return value.dump(); }

net::SocketPtr connect_via_relay(const std::string& relay_host, int relay_port, const std::string& token,
                                 const std::string& target_node_id, double timeout) {
    net::SocketPtr sock;
    try {
        sock = _relay_connect(relay_host, relay_port, timeout);
    } catch (const net::Error& e) {
        log_unreachable(relay_host, relay_port, e);
        return nullptr;
    }
    std::string reply;
    try {
        _send_control_line(*sock, "CONNECT " + token + " " + target_node_id);
        reply = _recv_control_line(*sock, timeout);
    } catch (const net::Error& e) {
        sock->close();
        log_unreachable(relay_host, relay_port, e);
        return nullptr;
    }
    // Any reply but a bare "OK" means that no hub was paired, so the connection is of no use to
    // the caller and is closed here.
    if (reply != "OK") {
        sock->close();
        logger()->debug(
            LocaleManager::tr("log_relay_connect_rejected", {{"node_id", target_node_id}, {"reply", reply}}));
        return nullptr;
    }
    sock->set_timeout(timeout);
    return sock;
}

std::optional<std::vector<std::string>> list_relay_peers(const std::string& relay_host, int relay_port,
                                                         const std::string& token, double timeout) {
    const auto reply = one_line_exchange(relay_host, relay_port, "PEERS " + token, timeout);
    if (!reply) return std::nullopt;
    // Taking a prefix never throws on a short or empty reply; it simply compares unequal.
    if (reply->substr(0, 2) != "OK") {
        logger()->debug(LocaleManager::tr("log_relay_peers_rejected", {{"reply", *reply}}));
        return std::nullopt;
    }
    const std::size_t blank = reply->find(' ');
    // A bare "OK" means that no hub is registered, which is an empty list and not the missing
    // result of a failure. "OK a,b" gives a and b.
    if (blank == std::string::npos) return std::vector<std::string>{};
    return split_non_empty(std::string_view(*reply).substr(blank + 1));
}

std::optional<nlohmann::ordered_json> _fetch_relay_json(const std::string& relay_host, int relay_port,
                                                        const std::string& command, double timeout) {
    const auto reply = one_line_exchange(relay_host, relay_port, command, timeout);
    // The blank belongs to the prefix, so a bare "OK" without JSON counts as no answer.
    if (!reply || reply->substr(0, 3) != "OK ") return std::nullopt;
    // With exceptions off, malformed JSON comes back as a discarded value, which the next line
    // turns into nothing.
    auto value = nlohmann::ordered_json::parse(reply->substr(3), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || value.is_null()) return std::nullopt;
    return value;
}

std::optional<nlohmann::ordered_json> fetch_relay_census(const std::string& relay_host, int relay_port,
                                                         const std::string& token, double timeout) {
    return _fetch_relay_json(relay_host, relay_port, "CENSUS " + token, timeout);
}

HistoryDays::HistoryDays(double v) {
    // NaN and the infinities have no whole part, and the bound stays just below the largest long
    // long, about 9.223e18, because converting a larger double would be undefined.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) throw std::invalid_argument("days is not a whole number");
    // Truncation goes toward zero: 7.9 becomes 7 and -1.5 becomes -1.
    value = static_cast<long long>(std::trunc(v));
}

HistoryDays::HistoryDays(std::string_view text) {
    const auto v = parse_whole(text);
    if (!v) throw std::invalid_argument("days is not a whole number");
    value = *v;
}

std::optional<nlohmann::ordered_json> fetch_relay_history(const std::string& relay_host, int relay_port,
                                                          const std::string& token, double timeout, HistoryDays days) {
    // With the default of 7 days the command ends in " 7". The days were converted when the
    // argument was built, so a bad text has already thrown by now.
    return _fetch_relay_json(relay_host, relay_port, "HISTORY " + token + " " + std::to_string(days.value), timeout);
}

bool report_known_clients(const std::string& relay_host, int relay_port, const std::string& token,
                          const std::string& node_id, const std::vector<std::string>& known_node_ids, double timeout) {
    return control_ok(relay_host, relay_port, token, "REPORT", node_id, join(known_node_ids), timeout);
}

bool send_relay_meta(const std::string& relay_host, int relay_port, const std::string& token,
                     const std::string& node_id, const nlohmann::ordered_json& meta, double timeout) {
    const std::string payload = compact_json(meta);  // a value that cannot be written raises here
    return control_ok(relay_host, relay_port, token, "META", node_id, payload, timeout);
}

bool forward_stats_report(const std::string& relay_host, int relay_port, const std::string& token,
                          const nlohmann::ordered_json& report, double timeout) {
    // The line carries the token but no node id and no signature, unlike the reports a hub sends
    // about itself.
    const std::string line = "REPORT_FORWARDED " + token + " " + compact_json(report);
    const auto reply = one_line_exchange(relay_host, relay_port, line, timeout);
    return reply && *reply == "OK";
}

std::optional<long long> send_relay_notify(const std::string& relay_host, int relay_port, const std::string& token,
                                           const std::string& node_id, const std::vector<std::string>& areas,
                                           std::optional<double> timeout) {
    std::vector<std::string> names;
    // Empty names are left out before joining, since they would put empty entries between the
    // commas.
    for (const auto& a : areas) {
        if (!a.empty()) names.push_back(a);
    }
    // Without a name there is nothing to announce, so no connection is made.
    if (names.empty()) return std::nullopt;
    ControlResult result;
    try {
        result = _signed_only_request(relay_host, relay_port, token, "NOTIFY", node_id, join(names),
                                      timeout ? *timeout : CONTROL_TIMEOUT);
    } catch (const net::Error& e) {
        logger()->debug(LocaleManager::tr("log_notify_unreachable", {{"error", e.what()}}));
        return std::nullopt;
    }
    // Without an identity key the request returns "ERR no-identity" and no socket; that reply then
    // falls through to the rejection log below.
    if (result.sock) result.sock->close();
    if (result.reply.substr(0, 2) == "OK") {
        const std::size_t blank = result.reply.find(' ');
        if (blank == std::string::npos) return 0;
        // "OK 3" gives 3. A count that cannot be read gives 0 and not nothing, because the relay
        // did accept the notice.
        return parse_whole(std::string_view(result.reply).substr(blank + 1)).value_or(0);
    }
    logger()->debug(LocaleManager::tr("log_notify_rejected", {{"reply", result.reply}}));
    return std::nullopt;
}

}  // namespace vesk::courier_line
