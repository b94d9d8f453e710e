// Fixed Ed25519 keys for the census tests (RFC 8032, section 7.1, test 1 and 2).
#pragma once

#include "platform/clock/clock.h"

#include "census_rumor/census_rumor.h"
#include "platform/text/hex.h"

namespace vesk::census_rumor::testing {

inline Ed25519Key rfc_key_1() {
    return Ed25519Key::from_seed(*text::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
}
inline constexpr const char* kRfcPub1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

inline Ed25519Key rfc_key_2() {
    return Ed25519Key::from_seed(*text::from_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
}

// A clock whose wall time is `unix_seconds`.
inline clock::ManualClock wall_at(double unix_seconds) { return clock::ManualClock(1000.0, unix_seconds); }

}  // namespace vesk::census_rumor::testing
