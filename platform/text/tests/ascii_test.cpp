#include "platform/text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::text {
namespace {

TEST(Ascii, SpaceAndHexDigits) {
    for (char c : std::string(" \t\n\v\f\r")) EXPECT_TRUE(is_ascii_space(c)) << int(c);
    for (char c : std::string("a0_\x1c\x85")) EXPECT_FALSE(is_ascii_space(c)) << int(c);
    const struct {
        char c;
        int value;
    } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
                 {'F', 15}, {'g', -1}, {'G', -1}, {' ', -1}, {'x', -1}};
    for (const auto& c : cases) EXPECT_EQ(hex_digit_value(c.c), c.value) << c.c;
}

}  // namespace
}  // namespace vesk::text
