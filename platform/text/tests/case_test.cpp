/*
 * Checks case mapping that can change the length of the text: "ß" becomes "SS" going up, and "İ"
 * becomes "i" with a combining dot above going down, while a plain "i" still gives "I".
 */
#include "platform/text/case.h"

#include <gtest/gtest.h>

namespace vesk::text {
namespace {

TEST(Case, FullMappingInTheRootLocale) {
    const struct {
        const char* in;
        const char* upper;
        const char* lower;
    } cases[] = {
        {"abc XYZ", "ABC XYZ", "abc xyz"},
        {"straße", "STRASSE", "straße"},
        {"Привет", "ПРИВЕТ", "привет"},
        {"İi", "İI", "i̇i"},  // root locale, not Turkish
        {"", "", ""},
        {"0x5a1d", "0X5A1D", "0x5a1d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
        EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    }
}

}  // namespace
}  // namespace vesk::text
