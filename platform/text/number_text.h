// Numbers as text, in the forms the system's log lines and wire text use.
// Pure functions, any thread.
#pragma once

#include <string>

namespace vesk::text {

// Python's float text (repr): the shortest digits that read back as the same
// double; exponent form when the decimal exponent is below -4 or at least 16
// ("1e-05", "1.5e+16"), otherwise fixed form with at least one digit after the
// point ("100.0", "0.001"); "nan", "inf", "-inf".
std::string float_text(double value);

// float_text without the ".0" of a whole number ("5", "0.25", "1e+16").
std::string number_text(double value);

// A duration in seconds for log lines: rounded to the millisecond, then written
// with at least one and at most three decimals ("30.0", "2.5", "0.123").
std::string seconds_text(double seconds);

}  // namespace vesk::text
