// Signed statistics reports of hubs.
//
// A report is the map {n, t, k, m, pk, sig}: the hub's node id, its time of
// making (whole Unix seconds), the sorted distinct node ids of the clients it
// knows, its relay telemetry map, its Ed25519 public key and the signature.
// The signature covers canonical_bytes(): the purpose line "tvesk-stats-v1\n"
// followed by {k, m, n, t} in sorted compact JSON. The relay server checks
// forwarded reports against the same bytes, so they are a wire contract.
//
// Everything here is a pure function: no state, no lock, no log line; any
// thread may call it. Time is the wall time of the clock passed (by default the
// system clock).
// The process-wide report store is in report_store.h.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/clock.h"

namespace vesk::census_rumor {

inline constexpr double MAX_REPORT_AGE = 1800.0;  // seconds
inline constexpr double MAX_FUTURE_SKEW = 300.0;  // seconds
inline constexpr std::size_t MAX_KNOWN_IDS = 1500;
inline constexpr std::size_t MAX_REPORTS_HELD = 200;
inline constexpr std::size_t MAX_REPORTS_PER_EXCHANGE = 50;
// Of the held reports, those of hubs this node does not know (strangers).
inline constexpr std::size_t MAX_STRANGER_REPORTS = MAX_REPORTS_HELD / 2;
// New strangers one requester may bring in per interval (seconds).
inline constexpr std::size_t MAX_NEW_STRANGERS_PER_REQUESTER = 8;
inline constexpr double REQUESTER_INTERVAL = 600.0;
// Requesters whose intake is counted at once.
inline constexpr std::size_t MAX_REQUESTERS_TRACKED = 256;
// The census part of one exchange: the reports' bytes as JSON text, together.
inline constexpr std::size_t MAX_CENSUS_BYTES = 6144;
inline constexpr std::string_view _SIG_PREFIX = "tvesk-stats-v1\n";

// The bytes a report signature covers (a floating time stamp is cut toward
// zero by the caller); `known` is reduced to its sorted distinct members.
std::string canonical_bytes(std::string_view node_id, std::int64_t ts, const std::vector<std::string>& known,
                            const nlohmann::ordered_json& meta);

// Makes the detached Ed25519 signature (64 bytes) of a byte string.
using SignFunction = std::function<std::array<std::uint8_t, 64>(std::span<const std::uint8_t>)>;

// Builds and signs a new report with the public key `public_key` (32 bytes) and
// the signing function `sign`. The result holds n, t, k, m, pk, sig in this
// order. A failure of `sign` reaches the caller; nothing else is checked.
nlohmann::ordered_json make_signed_report(std::string_view node_id, const std::vector<std::string>& known,
                                          const nlohmann::ordered_json& meta, std::span<const std::uint8_t> public_key,
                                          const SignFunction& sign, const clock::Clock& clock = *clock::system_clock());

// Any Ed25519 signing key that gives its 32-byte public key and signs bytes
// (the node's identity key, or Ed25519Key below).
template <class Key>
concept ReportSigningKey = requires(const Key& key, std::span<const std::uint8_t> bytes) {
    {key.public_key()};
    {key.sign(bytes)};
};

template <ReportSigningKey Key>
nlohmann::ordered_json make_signed_report(std::string_view node_id, const std::vector<std::string>& known,
                                          const nlohmann::ordered_json& meta, const Key& signing_key,
                                          const clock::Clock& clock = *clock::system_clock()) {
    const auto pub = signing_key.public_key();
    const std::vector<std::uint8_t> pub_bytes(std::begin(pub), std::end(pub));
    const SignFunction sign = [&signing_key](std::span<const std::uint8_t> bytes) {
        const auto sig = signing_key.sign(bytes);
        std::array<std::uint8_t, 64> out{};
        if (std::size(sig) != out.size()) throw std::length_error("signature is not 64 bytes");
        std::copy(std::begin(sig), std::end(sig), out.begin());
        return out;
    };
    return make_signed_report(node_id, known, meta, pub_bytes, sign, clock);
}

// True when `report` is well formed, at most MAX_REPORT_AGE old, at most
// MAX_FUTURE_SKEW ahead of the clock's wall time and correctly
// signed by the key it names. Never throws; says nothing about why it failed.
bool verify_report(const nlohmann::ordered_json& report, const clock::Clock& clock = *clock::system_clock()) noexcept;

// A plain Ed25519 signing key made from a 32-byte seed (libsodium).
class Ed25519Key {
public:
    // Throws std::invalid_argument unless `seed` is exactly 32 bytes.
    static Ed25519Key from_seed(std::span<const std::uint8_t> seed);
    static Ed25519Key generate();

    std::array<std::uint8_t, 32> public_key() const { return public_key_; }
    std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> bytes) const;

    Ed25519Key(const Ed25519Key&) = default;
    Ed25519Key& operator=(const Ed25519Key&) = default;
    ~Ed25519Key();

private:
    Ed25519Key() = default;
    std::array<std::uint8_t, 64> secret_{};
    std::array<std::uint8_t, 32> public_key_{};
};

}  // namespace vesk::census_rumor
