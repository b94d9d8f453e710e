/*
 * Checks is_unicode_space with members and edges of its ranges, and with near misses that must be
 * refused.
 */
#include "platform/text/space.h"

#include <gtest/gtest.h>

namespace vesk::text {
namespace {

TEST(UnicodeSpace, TheOneRule) {
    for (char32_t c : {U'\t',     U'\n',     U'\v',     U'\f',     U'\r',     U'\x1c',   U'\x1d',
                       U'\x1e',   U'\x1f',   U' ',      U'\x85',   U'\u00a0', U'\u1680', U'\u2000',
                       U'\u2007', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
        EXPECT_TRUE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
    }
    // Many of these sit right beside a range, such as 0x08, 0x1B, 0x84, 0x86 and U+200B. The last
    // is one past the highest code point and needs a cast, since no character literal can spell
    // it.
    for (char32_t c : {U'\0', U'\x08', U'\x1b', U'!', U'a', U'\x7f', U'\x84', U'\x86', U'\u00ad', U'\u180e', U'\u200b',
                       U'\u200d', U'\u2060', U'\ufeff', U'\u3001', static_cast<char32_t>(0x110000)}) {
        EXPECT_FALSE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
    }
}

}  // namespace
}  // namespace vesk::text
