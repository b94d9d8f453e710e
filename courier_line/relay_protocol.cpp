/*
 * Speaks the relay's line protocol: it connects, sends a command, answers a signing challenge and
 * returns the reply. _control_request tries the signed form first and falls back to the plain one,
 * while _signed_only_request has no such fallback. Both take the key from _identity_key, connect
 * through _relay_connect and return the socket open, so the caller must close it. Two pieces of
 * state are shared by the process, each behind its own mutex: the identity provider and the set of
 * servers that get only plain commands. No network call is made while either lock is held.
 */
#include "courier_line/relay_protocol.h"

#include <sodium.h>

#include <cassert>
#include <chrono>
#include <mutex>
#include <vector>

#include "store/crypto_utils.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "courier_line/relay_log.h"
#include "frame_forge/deployment.h"
#include "platform/text/hex.h"
#include "platform/text/utf8.h"

namespace vesk::courier_line {

using vesk::locale::LocaleManager;

std::shared_ptr<spdlog::logger> logger() { return vesk::logging::get_logger("courier_line"); }

// ---- timing ---------------------------------------------------------------------

namespace {

// Guards the provider below and is held only to swap or copy it, never while it runs.
std::mutex g_identity_mutex;
IdentityProvider g_identity_provider;

std::mutex g_legacy_mutex;
// Keyed by the host text as the caller gave it, so one server reached under two names has two
// entries. Nothing removes an entry, so it lasts as long as the process.
std::set<std::pair<std::string, int>> g_legacy_only_servers;  // _legacy_only_servers

bool is_legacy(const std::string& host, int port) {
    std::lock_guard lock(g_legacy_mutex);
    return g_legacy_only_servers.count({host, port}) != 0;
}

void demote(const std::string& host, int port) {
    std::lock_guard lock(g_legacy_mutex);
    g_legacy_only_servers.insert({host, port});
}

std::shared_ptr<const RelayIdentity> default_identity() {
    auto key = vesk::crypto::load_or_create_identity();
    if (!key) return nullptr;
    auto id = std::make_shared<RelayIdentity>();
    const auto& pk = key->public_key();
    std::copy(pk.begin(), pk.end(), id->public_key.begin());
    // The lambda keeps its own copy of the key handle, so the identity can go on signing after
    // this function has returned.
    id->sign = [key](std::span<const std::uint8_t> bytes) {
        const auto sig = key->sign(bytes);
        std::array<std::uint8_t, 64> out{};
        std::copy(sig.begin(), sig.end(), out.begin());
        return out;
    };
    return id;
}

std::string sha256_hex(std::string_view data) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return text::to_hex(digest);
}

// The request line's payload tail: nothing for REGISTER, else " " and the payload.
std::string payload_tail(const std::string& cmd, const std::string& payload) {
    if (cmd == "REGISTER") return {};
    // An empty payload still leaves the separating blank at the end of the line.
    return " " + payload;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Answers a challenge when `reply` is one: sends AUTH and returns the next
// reply; otherwise returns `reply` unchanged.
std::string answer_challenge(net::Socket& sock, const RelayIdentity& key, const std::string& cmd,
                             const std::string& node_id, const std::string& payload, std::string reply, double timeout,
                             const Timing& timing) {
    // Relays that accept or refuse at once send no challenge, so their "OK" or "ERR" is already
    // the final reply.
    if (!starts_with(reply, "CHALLENGE ")) return reply;
    const std::string nonce = reply.substr(reply.find(' ') + 1);
    // The signed text names the bare command, for example REPORT, although the request line said
    // REPORT_SIGNED.
    const std::string text = relay_signed_text(cmd, node_id, nonce, payload);
    const auto sig =
        key.sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    const std::string sig_hex = text::to_hex(sig);
    // A signature of 64 bytes gives two hex digits for each byte.
    assert(sig_hex.size() == 128);  // AUTH carries 128 lower-case hex digits
    _send_control_line(sock, "AUTH " + sig_hex);
    return _recv_control_line(sock, timeout, timing);
}

// Runs `exchange` on `sock`; any failure closes the connection before it propagates.
template <class F>
std::string guarded(net::Socket& sock, F&& exchange) {
    try {
        return exchange();
    } catch (...) {
        sock.close();
        throw;
    }
}

}  // namespace

// ---- identity ---------------------------------------------------------------------

IdentityProvider set_identity_provider(IdentityProvider provider) {
    std::lock_guard lock(g_identity_mutex);
    // The swap leaves the former provider in the parameter, which is returned so that the caller
    // can put it back later. An empty provider brings back the default identity.
    std::swap(g_identity_provider, provider);
    return provider;
}

std::shared_ptr<const RelayIdentity> _identity_key() {
    IdentityProvider provider;
    {
        std::lock_guard lock(g_identity_mutex);
        // Copied so that it can be called without the lock: a provider that itself calls
        // set_identity_provider would otherwise deadlock.
        provider = g_identity_provider;
    }
    try {
        auto key = provider ? provider() : default_identity();
        // An identity without a signing function cannot answer a challenge, so it counts as no
        // identity. A provider that throws ends the same way, and _control_request then uses the
        // plain form.
        if (key && !key->sign) return nullptr;
        return key;
    } catch (...) {
        return nullptr;
    }
}

// ---- helpers ----------------------------------------------------------------------

std::string relay_host_label(const std::string& relay_host) {
    try {
        if (relay_host == vesk::frame_forge::RELAY_HOST()) return "<relay>";
        const std::string fallback = vesk::frame_forge::RELAY_HOST_FALLBACK_IP();
        // The test for an empty fallback matters: without it an empty host would be labelled as
        // the fallback.
        if (!fallback.empty() && relay_host == fallback) return "<relay fallback>";
    } catch (...) {
        // Unreadable deployment values: nothing to hide from the host text.
    }
    return relay_host;
}

std::string relay_addr(const std::string& relay_host, int relay_port) {
    return relay_host_label(relay_host) + ":" + std::to_string(relay_port);
}

std::string relay_signed_text(std::string_view cmd, std::string_view node_id, std::string_view nonce,
                              std::string_view payload) {
    std::string text(RELAY_SIGN_PURPOSE);
    // The line feeds separate the fields, and the payload enters as its SHA-256 in hex, so the
    // signed text stays short whatever the payload's size.
    text.append(cmd).append("\n").append(node_id).append("\n").append(nonce).append("\n");
    text.append(sha256_hex(payload));
    return text;
}

std::set<std::pair<std::string, int>> legacy_only_servers() {
    // Returns a copy, so the caller can walk it without the lock while other threads add servers.
    std::lock_guard lock(g_legacy_mutex);
    return g_legacy_only_servers;
}

// ---- transport ----------------------------------------------------------------------

void _send_control_line(net::Socket& sock, std::string_view line) {
    std::string data(line);
    data.push_back('\n');
    sock.write_all(data);
}

std::string _recv_control_line(net::Socket& sock, double timeout, const Timing& t) {
    sock.set_timeout(timeout);
    // Two limits apply: timeout bounds each silence and the deadline bounds the whole line. With a
    // timeout of 5 and a line_deadline of 10, a silent peer fails after 5 seconds, and one that
    // sends a byte every second without a line feed fails after 10.
    const double deadline_sec = timeout > t.line_deadline ? timeout : t.line_deadline;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadline_sec);
    std::string raw;
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        const double wait = left < timeout ? left : timeout;
        if (wait <= 0 || !sock.wait_readable(wait)) {
            throw net::Timeout(left <= 0 && !raw.empty() ? "receive: line not complete in time" : "receive: timed out");
        }
        std::uint8_t b = 0;
        // One byte at a time, so nothing after the line feed is taken from the socket; on a paired
        // connection those bytes already belong to the next user. A read of 0 ends the line too,
        // so a closed connection returns what had arrived, possibly an empty text.
        if (sock.read_some(&b, 1) == 0) break;
        if (b == '\n') break;
        // Checked after the line feed test, so a line of exactly max_line_bytes still passes and
        // only one more byte throws.
        if (raw.size() >= t.max_line_bytes) {
            logging::log_repeated(logger(), spdlog::level::warn, "log_relay_line_too_long",
                                  {{"limit", std::to_string(t.max_line_bytes)}});
            throw net::Error("receive: line longer than " + std::to_string(t.max_line_bytes) + " bytes");
        }
        raw.push_back(static_cast<char>(b));
    }
    assert(raw.size() <= t.max_line_bytes);
    // Cleaned once the line is complete, since a sequence of several bytes arrives in separate
    // reads.
    return vesk::text::replace_invalid_utf8(raw);
}

std::optional<std::string> _relay_fallback_ip(const std::string& relay_host) {
    std::string host, ip;
    try {
        host = vesk::frame_forge::RELAY_HOST();
        ip = vesk::frame_forge::RELAY_HOST_FALLBACK_IP();
    } catch (...) {
        return std::nullopt;
    }
    // The fallback belongs to the deployment's own relay, so other hosts get none. An address
    // equal to the host is left out because the second try would only repeat the first.
    if (relay_host != host || ip.empty() || ip == relay_host) return std::nullopt;
    return ip;
}

net::SocketPtr _relay_connect(const std::string& relay_host, int relay_port, double timeout) {
    try {
        return net::connect(relay_host, relay_port, timeout);
    } catch (const net::Error&) {
        const auto ip = _relay_fallback_ip(relay_host);
        // Without a fallback the first error goes on to the caller unchanged; with one, the caller
        // sees the error of the second try.
        if (!ip) throw;
        logger()->info(LocaleManager::tr("log_relay_fallback_ip",
                                         {{"host", relay_host_label(relay_host)}, {"ip", relay_host_label(*ip)}}));
        // The second try gets the full timeout again, so the call can wait longer than timeout in
        // all.
        return net::connect(*ip, relay_port, timeout);
    }
}

// ---- exchanges ----------------------------------------------------------------------

ControlResult _control_request(const std::string& relay_host, int relay_port, const std::string& token,
                               const std::string& cmd, const std::string& node_id, const std::string& payload,
                               double timeout, const Timing& timing) {
    const auto key = _identity_key();
    // Without a key, or for a server already known to take plain commands only, the signed attempt
    // is skipped and a single connection is made.
    if (key && !is_legacy(relay_host, relay_port)) {
        auto sock = _relay_connect(relay_host, relay_port, timeout);
        std::string reply = guarded(*sock, [&] {
            _send_control_line(*sock, cmd + "_SIGNED " + token + " " + node_id + " " + text::to_hex(key->public_key) +
                                          payload_tail(cmd, payload));
            return answer_challenge(*sock, *key, cmd, node_id, payload, _recv_control_line(*sock, timeout, timing),
                                    timeout, timing);
        });
        // These two replies are taken to mean that the relay does not know signed commands. Every
        // other reply, errors included, goes back to the caller with the socket still open.
        if (reply != "ERR bad-request" && reply != "ERR sig-unsupported") {
            assert(sock->is_open());  // handed over open
            return {std::move(sock), std::move(reply)};
        }
        sock->close();
        // Recorded under the host the caller asked for, even when the fallback address was used,
        // so the next call finds it. The plain command then starts on a new connection.
        demote(relay_host, relay_port);
    }
    auto sock = _relay_connect(relay_host, relay_port, timeout);
    std::string reply = guarded(*sock, [&] {
        _send_control_line(*sock, cmd + " " + token + " " + node_id + payload_tail(cmd, payload));
        return _recv_control_line(*sock, timeout, timing);
    });
    assert(sock->is_open());
    return {std::move(sock), std::move(reply)};
}

ControlResult _signed_only_request(const std::string& relay_host, int relay_port, const std::string& token,
                                   const std::string& cmd, const std::string& node_id, const std::string& payload,
                                   double timeout, const Timing& timing) {
    const auto key = _identity_key();
    // Returned before any connection is made; callers must therefore expect an empty socket
    // together with this reply.
    if (!key) return {nullptr, "ERR no-identity"};
    auto sock = _relay_connect(relay_host, relay_port, timeout);
    std::string reply = guarded(*sock, [&] {
        std::string line = cmd + "_SIGNED " + token + " " + node_id + " " + text::to_hex(key->public_key);
        // Only NOTIFY puts its payload on the request line here.
        if (cmd == "NOTIFY") line += " " + payload;
        _send_control_line(*sock, line);
        return answer_challenge(*sock, *key, cmd, node_id, payload, _recv_control_line(*sock, timeout, timing), timeout,
                                timing);
    });
    assert(sock->is_open());  // the socket is empty only for "ERR no-identity"
    return {std::move(sock), std::move(reply)};
}

}  // namespace vesk::courier_line
