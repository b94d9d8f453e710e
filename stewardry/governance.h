// Governance records: signed decisions about echo areas.
//
// A record {v, act, area, arg, ts, pk, [exp], sig} is made and signed on the
// deciding node, travels as the body "GOV1 " + sorted compact JSON of a
// message in "SYS.ANNOUNCE", and is applied by the message store of every
// node. Its authority comes only from its own signature: a root key for every
// act, or a moderator key of the record's area for the acts in
// MODERATOR_ACTS. The signature of the carrying message gives none.
//
// The signed bytes are the purpose line "tvesk-gov-v1\n" followed by the
// sorted compact JSON of {act, area, arg, [exp], pk, ts, v} exactly as the
// record holds them; every node recomputes them, so they are byte-exact.
//
// Pure functions without state; any thread may call them. The root public keys
// are the deployment's, read at each use.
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

#include "store/database.h"
#include "platform/clock/clock.h"

namespace vesk::stewardry {

using database::GOV_PREFIX;
inline constexpr std::string_view REQUEST_PREFIX = "ECHO_REQ1 ";
inline constexpr std::array<std::string_view, 3> BASE_AREAS = {"RU.TALK", "EN.TALK", "ZH.TALK"};
using database::GOV_AREA;
inline constexpr std::array<std::string_view, 2> EXEMPT_AREAS = {GOV_AREA, database::NETMAIL_AREA};
inline constexpr std::int64_t MAX_FUTURE_SKEW = 86400;  // seconds a record may lie ahead
inline constexpr std::size_t AD_TEXT_MAX = 160;         // code points
inline constexpr std::string_view AD_TARGET_RE = R"(^(\*|[A-Z]{2}|[A-Z]{2}\.[A-Z0-9_-]{1,32})$)";
// Salt of the advertisement-exemption hash; the same on every node.
inline constexpr std::string_view AD_SALT = "tvesk-ad-exempt-v1:";
inline constexpr int WARN_LIMIT = 2;
inline constexpr std::string_view SIG_PURPOSE = "tvesk-gov-v1\n";

using area_names::AREA_APPROVED;
using area_names::AREA_FROZEN;
using area_names::AREA_REJECTED;
using area_names::AREA_RETIRED;
inline constexpr std::array<std::string_view, 3> AREA_STATES_NO_POSTING = {AREA_FROZEN, AREA_RETIRED, AREA_REJECTED};
inline constexpr std::array<std::string_view, 2> AREA_STATES_ALLOWED = {AREA_APPROVED, AREA_FROZEN};
inline constexpr std::array<std::string_view, 2> AREA_STATES_HIDDEN = {AREA_RETIRED, AREA_REJECTED};

// One act: its kind (the scope it decides) and the state it sets; no state
// means the act takes back what the other acts of its kind set.
struct Act {
    std::string_view name;
    std::string_view kind;
    std::optional<std::string_view> state;
};

inline constexpr std::array<Act, 17> ACTS = {{
    {"AREA_APPROVE", "area", AREA_APPROVED},
    {"AREA_REJECT", "area", AREA_REJECTED},
    {"AREA_FREEZE", "area", AREA_FROZEN},
    {"AREA_UNFREEZE", "area", AREA_APPROVED},
    {"AREA_RETIRE", "area", AREA_RETIRED},
    {"MSG_RETRACT", "msg", "retracted"},
    {"MSG_RESTORE", "msg", std::nullopt},
    {"AUTHOR_BLOCK", "author", "blocked"},
    {"AUTHOR_UNBLOCK", "author", std::nullopt},
    {"AUTHOR_WARN", "warn", "warned"},
    {"ROOT_NODE", "root", "root_node"},
    {"MOD_ADD", "mod", "moderator"},
    {"MOD_REMOVE", "mod", std::nullopt},
    {"AD_SET", "ad", "active"},
    {"AD_WITHDRAW", "ad", std::nullopt},
    {"AD_EXEMPT", "adx", "exempt"},
    {"AD_RESTORE", "adx", std::nullopt},
}};

inline constexpr std::array<std::string_view, 4> EXP_ACTS = {"AUTHOR_WARN", "AUTHOR_BLOCK", "AD_SET", "AD_EXEMPT"};
inline constexpr std::array<std::string_view, 5> MODERATOR_ACTS = {"MSG_RETRACT", "MSG_RESTORE", "AUTHOR_BLOCK",
                                                                   "AUTHOR_UNBLOCK", "AUTHOR_WARN"};

// Whether `target` has the form of AD_TARGET_RE, matched against the whole text.
bool matches_ad_target(std::string_view target);

// The act of that name; nothing for a name that is no act.
std::optional<Act> find_act(std::string_view name);

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// The deployment's root public keys, lower-cased; empty when they cannot be read.
std::vector<std::string> root_pubkeys();

// The bytes a record's signature covers.
std::string canonical_bytes(const nlohmann::ordered_json& rec);

using SignFunction = std::function<std::array<std::uint8_t, 64>(std::span<const std::uint8_t>)>;

struct RecordOptions {
    std::string area;
    std::string arg;
    // Its wall time (Unix seconds, cut to whole ones) is the record's "ts".
    std::shared_ptr<clock::Clock> clock = clock::system_clock();
    std::optional<double> exp;  // Unix seconds; absent: no end
};

// Makes and signs a record. Throws std::invalid_argument
// "unknown governance act: <act>" for a name that is no act; checks nothing else.
nlohmann::ordered_json make_record(std::string_view act, std::span<const std::uint8_t> public_key,
                                   const SignFunction& sign, const RecordOptions& options = {});

// Any Ed25519 signing key that gives its 32-byte public key and signs bytes.
template <class Key>
concept RecordSigningKey = requires(const Key& key, std::span<const std::uint8_t> bytes) {
    {key.public_key()};
    {key.sign(bytes)};
};

template <RecordSigningKey Key>
nlohmann::ordered_json make_record(std::string_view act, const Key& root_key, const RecordOptions& options = {}) {
    const auto pub = root_key.public_key();
    const std::vector<std::uint8_t> pub_bytes(std::begin(pub), std::end(pub));
    const SignFunction sign = [&root_key](std::span<const std::uint8_t> bytes) {
        const auto sig = root_key.sign(bytes);
        std::array<std::uint8_t, 64> out{};
        if (std::size(sig) != out.size()) throw std::length_error("signature is not 64 bytes");
        std::copy(std::begin(sig), std::end(sig), out.begin());
        return out;
    };
    return make_record(act, pub_bytes, sign, options);
}

struct VerifyOptions {
    // Its wall time is the reference of the "not more than a day ahead" check.
    std::shared_ptr<clock::Clock> clock = clock::system_clock();
    std::optional<std::vector<std::string>> roots;  // absent: root_pubkeys(); used unchanged
    std::vector<std::string> moderators;            // the record's area's moderator keys
};

// Every check of a record's form, time and authority, then its signature.
// Never throws: any problem answers false.
bool verify_record(const nlohmann::ordered_json& rec, const VerifyOptions& options = {}) noexcept;

// "GOV1 " followed by the sorted compact JSON of the whole record.
std::string encode_body(const nlohmann::ordered_json& rec);

// The record a message body carries, unverified; nothing when the body does
// not begin with "GOV1 " or its remainder is no JSON object.
std::optional<nlohmann::ordered_json> parse_body(std::string_view body);

}  // namespace vesk::stewardry
