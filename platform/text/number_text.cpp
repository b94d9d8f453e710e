/*
 * Lays out doubles by hand from the shortest round-trip digits that std::to_chars gives.
 * float_text takes the scientific form apart into sign, digits and exponent, and the exponent then
 * picks the layout. number_text edits the finished text of float_text, so the two agree on digits
 * and on when the exponent form begins. seconds_text shares none of this and leaves the rounding
 * to printf.
 */
#include "platform/text/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vesk::text {

std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

    // Shortest round-trip digits and the decimal exponent, from the scientific form.
    char buf[64];
    // 12345.678 comes back as "1.2345678e+04": digits "12345678" and exp10 4.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto epos = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, epos)) {
        if (c != '.') digits.push_back(c);
    }
    int exp10 = 0;
    const std::string_view exp_text = sci.substr(epos + 1);
    // std::from_chars takes a minus but no plus, so a '+' has to be stepped over or exp10 would
    // stay 0.
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exp10);

    if (exp10 < -4 || exp10 >= 16) {
        out.push_back(digits.front());
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
        out += ebuf;
    } else if (exp10 >= 0) {
        // For 12345.678 int_len is 5, giving "12345.678"; 100.0 has the one digit "1" and int_len
        // 3, so two zeros are added before ".0".
        const auto int_len = static_cast<std::size_t>(exp10) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, int_len);
            out.push_back('.');
            out.append(digits, int_len);
        }
    } else {
        out += "0.";
        // 0.001 has exp10 -3, so two zeros go between "0." and the digit.
        out.append(static_cast<std::size_t>(-exp10 - 1), '0');
        out += digits;
    }
    return out;
}

std::string number_text(double value) {
    std::string s = float_text(value);
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s;
}

std::string seconds_text(double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", seconds);
    // Trailing zeros go until one decimal is left: "2.500" ends as "2.5", "30.000" as "30.0".
    std::string s(buf);
    while (s.size() > 1 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
    return s;
}

}  // namespace vesk::text
