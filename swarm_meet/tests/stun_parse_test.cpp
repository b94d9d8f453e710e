// The Binding Request as written and Binding Success Responses as read.
#include <gtest/gtest.h>

#include <random>

#include "swarm_meet/stun.h"

namespace vesk::swarm_meet {
namespace {

using namespace std::string_literals;

// Twelve bytes, the length of a STUN transaction id; the parser is handed the same id to match
// against the response.
const std::string TID = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"s;
// Zero byte, family 1, port bytes, then the address XORed with the magic cookie 21 12 a4 42:
// c0^21=e1, 00^12=12, 02^a4=a6, 01^42=43. The `s` suffix keeps the leading NUL, where a plain
// literal would end as a C string.
const std::string XOR_192_0_2_1 = "\x00\x01\x12\x34\xe1\x12\xa6\x43"s;
const std::string MAPPED_192_0_2_1 = "\x00\x01\x12\x34\xc0\x00\x02\x01"s;

// The length field holds the size without the fill, as STUN asks. A 5-byte value gets (4 - 1) % 4
// = 3 fill bytes; for an 8-byte value the outer `% 4` turns 4 into 0. With `pad` false nothing is
// appended.
std::string attr(std::uint16_t type, const std::string& value, bool pad = true) {
    std::string a;
    a += static_cast<char>(type >> 8);
    a += static_cast<char>(type & 0xff);
    a += static_cast<char>(value.size() >> 8);
    a += static_cast<char>(value.size() & 0xff);
    a += value;
    if (pad) a.append((4 - value.size() % 4) % 4, '\0');
    return a;
}

// A response of `type` with these attributes; `msg_len` defaults to their length.
std::string response(const std::string& attrs, std::optional<std::uint16_t> msg_len = {}, std::uint16_t type = 0x0101,
                     const std::string& tid = TID, const std::string& cookie = "\x21\x12\xa4\x42"s) {
    // An explicit `msg_len` lets the header disagree with the bytes that follow, which the length
    // cases below depend on.
    std::uint16_t len = msg_len.value_or(static_cast<std::uint16_t>(attrs.size()));
    std::string r;
    r += static_cast<char>(type >> 8);
    r += static_cast<char>(type & 0xff);
    r += static_cast<char>(len >> 8);
    r += static_cast<char>(len & 0xff);
    r += cookie + tid + attrs;
    return r;
}

// `ip4` is copied at whatever length it has, so family 2 with 16 bytes builds an IPv6 value.
std::string mapped_value(std::uint8_t family, const std::string& ip4) {
    return "\x00"s + static_cast<char>(family) + "\x1f\x90"s + ip4;
}

TEST(StunRequest, IsTwentyBytes) {
    std::string zero(12, '\0');
    EXPECT_EQ(_build_stun_binding_request(zero), "\x00\x01\x00\x00\x21\x12\xa4\x42"s + zero);
    EXPECT_EQ(_build_stun_binding_request(TID).substr(8), TID);
}

TEST(StunResponse, Table) {
    struct Case {
        const char* name;
        std::string data;
        std::optional<std::string> expect;
    };
    // x1 and m1 carry the same address in the two encodings, while m2 and x2 differ, so in a mixed
    // case the result tells which attribute was used.
    const std::string x1 = attr(0x0020, XOR_192_0_2_1);
    const std::string m1 = attr(0x0001, MAPPED_192_0_2_1);
    const std::string m2 = attr(0x0001, mapped_value(1, "\xc6\x33\x64\x07"s));  // 198.51.100.7
    // XOR of 203.0.113.9 with the cookie.
    const std::string x2 = attr(0x0020, "\x00\x01\x00\x00"s + "\xea\x12\xd5\x4b"s);
    // Offsets count from the 20-byte header. With `msg_len` 3 the end is 23, one short of the 24
    // that the first attribute header needs. In the 14-byte case m1 ends at 32 and the end is 34,
    // so the two bytes left cannot form another header.
    std::vector<Case> cases = {
        {"19 bytes", response("").substr(0, 19), std::nullopt},
        {"no attributes", response(""), std::nullopt},
        {"xor mapped", response(x1), "192.0.2.1"},
        {"mapped", response(m1), "192.0.2.1"},
        {"error response type", response(x1, {}, 0x0111), std::nullopt},
        {"request type", response(x1, {}, 0x0001), std::nullopt},
        {"wrong cookie", response(x1, {}, 0x0101, TID, "\x21\x12\xa4\x43"s), std::nullopt},
        {"wrong transaction id", response(x1, {}, 0x0101, "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0d"s),
         std::nullopt},
        {"xor wins when first", response(x2 + m2), "203.0.113.9"},
        {"xor wins when last", response(m2 + x2), "203.0.113.9"},
        {"ipv6 xor ignored, mapped used", response(attr(0x0020, mapped_value(2, std::string(16, '\x01'))) + m2),
         "198.51.100.7"},
        {"second valid xor wins", response(x1 + x2), "203.0.113.9"},
        {"only ipv6", response(attr(0x0020, mapped_value(2, std::string(16, '\x01')))), std::nullopt},
        {"value shorter than 8", response(attr(0x0020, XOR_192_0_2_1.substr(0, 7))), std::nullopt},
        {"unknown attribute of odd length skipped with fill", response(attr(0x8022, "abcde") + x1), "192.0.2.1"},
        {"msg_len past the end, cut value ignored", response(x1.substr(0, 4 + 6), 200), std::nullopt},
        {"msg_len past the end, whole value read", response(x1, 200), "192.0.2.1"},
        // The header lies before `end` (24 <= 24); its value is read from beyond it.
        {"msg_len 4 with a whole attribute", response(x1, 4), "192.0.2.1"},
        {"msg_len 3 stops before the header", response(x1, 3), std::nullopt},
        {"msg_len 0 ignores attributes", response(x1, 0), std::nullopt},
        // The value is what the datagram still holds; 8 bytes of it are enough.
        {"attribute length runs far past the end",
         response(attr(0x0020, XOR_192_0_2_1, false).replace(2, 2, "\xff\xff"s)), "192.0.2.1"},
        {"msg_len not a multiple of 4", response(m1 + "\x00\x00"s, 14), "192.0.2.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(_parse_stun_binding_response(c.data, TID), c.expect) << c.name;
}

TEST(StunResponse, HostileBytesNeverCrash) {
    // The fixed seed gives the same inputs on every run, so a failing round can be repeated.
    std::mt19937 rng(7);
    const std::string base = response(attr(0x8022, "abcde") + attr(0x0020, XOR_192_0_2_1));
    for (int round = 0; round < 20000; ++round) {
        // `base` is 20 + 12 + 12 = 44 bytes; the `+ 1` lets the cut length run from 0 to 44, so
        // the whole message occurs too.
        std::string d = base.substr(0, rng() % (base.size() + 1));
        // Bytes before 20 are left alone here, so type, cookie and transaction id still match and
        // the damage reaches the attribute loop.
        for (std::size_t i = 20; i < d.size(); ++i)
            if (rng() % 4 == 0) d[i] = static_cast<char>(rng());
        // Bytes 2 and 3 are the message length; random values there make it disagree with the real
        // size.
        if (d.size() >= 4 && rng() % 2) {
            d[2] = static_cast<char>(rng());
            d[3] = static_cast<char>(rng());
        }
        auto r = _parse_stun_binding_response(d, TID);
        if (r) {
            EXPECT_LE(r->size(), 15u);
        }
    }
}

}  // namespace
}  // namespace vesk::swarm_meet
