// Fixed keys for the governance tests (RFC 8032 section 7.1, tests 1 to 3).
#pragma once

#include "platform/text/hex.h"
#include "census_rumor/census_rumor.h"
#include "platform/clock/clock.h"

#include <memory>
#include <string>

namespace vesk::stewardry::testing {

// A clock whose wall time is `unix_seconds`: the "ts" of a record made with it, or the
// reference time of a verification.
inline std::shared_ptr<clock::Clock> wall_at(double unix_seconds) {
    return std::make_shared<clock::ManualClock>(1000.0, unix_seconds);
}

using census_rumor::Ed25519Key;

inline Ed25519Key root_key() {
    return Ed25519Key::from_seed(
        *vesk::text::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
}
inline const std::string kRootPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

inline Ed25519Key mod_key() {
    return Ed25519Key::from_seed(
        *vesk::text::from_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
}
inline Ed25519Key other_key() {
    return Ed25519Key::from_seed(
        *vesk::text::from_hex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"));
}

inline std::string pub_hex(const Ed25519Key& key) { return vesk::text::to_hex(key.public_key()); }

}  // namespace vesk::stewardry::testing
