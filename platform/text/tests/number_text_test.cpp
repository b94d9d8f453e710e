/*
 * Checks the three number forms against exact text. One table drives float_text and number_text
 * together, so each value shows both its long form and the form without ".0". seconds_text has its
 * own table, aimed at rounding and at how many decimals stay.
 */
#include "platform/text/number_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace vesk::text {
namespace {

// The two forms of a row differ just where float_form ends in ".0".
struct NumberCase {
    double value;
    const char* float_form;
    const char* number_form;
};

TEST(NumberText, PythonFloatTextAndItsWholeNumberForm) {
    // 1e-4 and 1e-5, and 1e15 and 1e16, stand on either side of the switches to exponent form.
    // 5e-324 and 1.7976931348623157e308 are the smallest and largest positive doubles, and 0.1 +
    // 0.2 needs all 17 digits to read back.
    const NumberCase cases[] = {
        {0.0, "0.0", "0"},
        {-0.0, "-0.0", "-0"},
        {1.0, "1.0", "1"},
        {5.0, "5.0", "5"},
        {0.25, "0.25", "0.25"},
        {-2.5, "-2.5", "-2.5"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        {1e-4, "0.0001", "0.0001"},
        {1e-5, "1e-05", "1e-05"},
        {2.5e-7, "2.5e-07", "2.5e-07"},
        {1e15, "1000000000000000.0", "1000000000000000"},
        {1e16, "1e+16", "1e+16"},
        {123456789012345678.0, "1.2345678901234568e+17", "1.2345678901234568e+17"},
        {5e-324, "5e-324", "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "nan", "nan"},
        {std::numeric_limits<double>::infinity(), "inf", "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
    };
    for (const NumberCase& c : cases) {
        EXPECT_EQ(float_text(c.value), c.float_form) << c.float_form;
        EXPECT_EQ(number_text(c.value), c.number_form) << c.float_form;
    }
}

TEST(NumberText, SecondsRoundedToTheMillisecond) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {30.0, "30.0"},  {2.5, "2.5"},    {0.0, "0.0"},        {0.1234, "0.123"}, {0.1 * 3, "0.3"},
        {1.9996, "2.0"}, {0.0004, "0.0"}, {12.3456, "12.346"}, {-1.5, "-1.5"},    {1e6, "1000000.0"},
    };
    // 1.9996 rounds to "2.000" and is cut to "2.0"; 0.0004 rounds down to "0.000" and still keeps
    // one decimal.
    for (const auto& c : cases) EXPECT_EQ(seconds_text(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace vesk::text
