/*
 * Checks strict reading, the ways of repairing bad bytes, escaping, cutting and encoding of UTF-8.
 * The strict table names the first fault by kind and place. The lenient table runs one input
 * through three repairs side by side, because they differ in how many bytes one replacement stands
 * for. The closing tests go from code points back to bytes, and around again for valid text.
 */
#include "platform/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::text {
namespace {

// `at` is the byte the fault is reported on: the lead byte, except for invalid_continuation, where
// it is the offending byte. Rows without a fault leave it unchecked.
struct StrictCase {
    const char* name;
    std::string bytes;
    Utf8Fault fault;
    std::size_t at;
};

TEST(Utf8Strict, FirstFaultWithKindAndPlace) {
    // In E0 80 41 the second byte is already out of range after E0, yet the fault reported is the
    // 41 at 2, since it is no continuation byte at all. The last row puts the fault right after
    // two full blocks of eight ASCII bytes, where the fast skip has to stop.
    const StrictCase cases[] = {
        {"empty", "", Utf8Fault::none, 0},
        {"ascii", "plain text, longer than eight bytes", Utf8Fault::none, 0},
        {"two three four", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", Utf8Fault::none, 0},
        {"highest", "\xF4\x8F\xBF\xBF", Utf8Fault::none, 0},
        {"last before surrogates", "\xED\x9F\xBF", Utf8Fault::none, 0},
        {"first after surrogates", "\xEE\x80\x80", Utf8Fault::none, 0},
        {"stray continuation", "ab\x80", Utf8Fault::invalid_start, 2},
        {"overlong two-byte lead C0", "\xC0\xAF", Utf8Fault::invalid_start, 0},
        {"overlong two-byte lead C1", "x\xC1\xBF", Utf8Fault::invalid_start, 1},
        {"lead F5", "\xF5\x80\x80\x80", Utf8Fault::invalid_start, 0},
        {"lead FF", "\xFF", Utf8Fault::invalid_start, 0},
        {"overlong three bytes", "\xE0\x80\xAF", Utf8Fault::invalid_sequence, 0},
        {"overlong four bytes", "\xF0\x80\x80\xAF", Utf8Fault::invalid_sequence, 0},
        {"surrogate", "ok\xED\xA0\x80", Utf8Fault::invalid_sequence, 2},
        {"above U+10FFFF", "\xF4\x90\x80\x80", Utf8Fault::invalid_sequence, 0},
        {"truncated two", "\xC3", Utf8Fault::truncated, 0},
        {"truncated three", "abc\xE2\x82", Utf8Fault::truncated, 3},
        {"truncated four", "\xF0\x9F\x98", Utf8Fault::truncated, 0},
        {"bad second byte", "\xC3\x41", Utf8Fault::invalid_continuation, 1},
        {"bad third byte", "\xE2\x82\x41", Utf8Fault::invalid_continuation, 2},
        {"bad continuation wins over overlong", "\xE0\x80\x41", Utf8Fault::invalid_continuation, 2},
        {"after a long ascii run", "0123456789abcdef\x80", Utf8Fault::invalid_start, 16},
    };
    for (const StrictCase& c : cases) {
        const auto err = find_invalid_utf8(c.bytes);
        if (c.fault == Utf8Fault::none) {
            EXPECT_FALSE(err.has_value()) << c.name;
            EXPECT_TRUE(is_valid_utf8(c.bytes)) << c.name;
        } else {
            // An assertion that ends the test, because the next lines read through the optional.
            ASSERT_TRUE(err.has_value()) << c.name;
            EXPECT_EQ(err->fault, c.fault) << c.name;
            EXPECT_EQ(err->at, c.at) << c.name;
            EXPECT_FALSE(is_valid_utf8(c.bytes)) << c.name;
        }
    }
}

TEST(Utf8Strict, CountsCodePointsOfValidTextOnly) {
    EXPECT_EQ(count_code_points(""), 0u);
    // One, two, three and four bytes make four code points.
    EXPECT_EQ(count_code_points("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
    // A fault gives no count at all, not the count up to the fault.
    EXPECT_EQ(count_code_points("a\xED\xA0\x80"), std::nullopt);
    EXPECT_EQ(count_code_points("\xC3"), std::nullopt);
}

// The expected results of three repairs of the same bytes, which must agree where the input is
// valid.
struct LenientCase {
    const char* name;
    std::string bytes;
    std::u32string code_points;  // one U+FFFD per invalid byte
    std::string replaced;        // one U+FFFD per longest valid start
    std::string dropped;         // invalid bytes removed
};

TEST(Utf8Lenient, EachFormOfRepair) {
    const std::string R = "\xEF\xBF\xBD";
    // E2 82 at the end is the start of a valid sequence, so it gives two U+FFFD as code points but
    // one in `replaced`. E0 80 AF gives three in both, because 80 may not follow E0 and so each
    // byte stands alone.
    const LenientCase cases[] = {
        {"valid", "a\xC3\xA9\xF0\x9F\x98\x80", U"a\u00E9\U0001F600", "a\xC3\xA9\xF0\x9F\x98\x80",
         "a\xC3\xA9\xF0\x9F\x98\x80"},
        {"stray continuation", "a\x80z", U"a\uFFFDz", "a" + R + "z", "az"},
        {"truncated at end", "a\xE2\x82", U"a\uFFFD\uFFFD", "a" + R, "a"},
        {"truncated before ascii", "\xF0\x9F\x98x", U"\uFFFD\uFFFD\uFFFDx", R + "x", "x"},
        {"overlong", "\xC0\xAF", U"\uFFFD\uFFFD", R + R, ""},
        {"overlong three", "\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD", R + R + R, ""},
        {"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", R + R + R, ""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", R + R + R + R, ""},
        {"bad third byte", "\xE2\x82\x41", U"\uFFFD\uFFFDA", R + "A", "A"},
        {"lead FF", "\xFF\xFE", U"\uFFFD\uFFFD", R + R, ""},
    };
    for (const LenientCase& c : cases) {
        EXPECT_EQ(to_code_points(c.bytes), c.code_points) << c.name;
        EXPECT_EQ(replace_invalid_utf8(c.bytes), c.replaced) << c.name;
        EXPECT_EQ(drop_invalid_utf8(c.bytes), c.dropped) << c.name;
    }
}

TEST(Utf8Lenient, EscapesControlsAndInvalidBytes) {
    std::string out;
    // C2 85 is valid UTF-8 for the control U+0085 and is still escaped, byte by byte; C3 A9 is a
    // letter and passes through.
    append_escaped_controls("a\nb\r\t\x01\x7f\xC2\x85\xFF\xC3\xA9", out);
    EXPECT_EQ(out, "a\\nb\\r\\t\\x01\\x7f\\xc2\\x85\\xff\xC3\xA9");
    out.clear();
    // The first newline has two blanks after it and stays; the second is followed by "end" and is
    // escaped.
    append_escaped_controls("line\n  more\nend", out, true);
    EXPECT_EQ(out, "line\n  more\\nend");
}

TEST(Utf8Lenient, CutPointNeverSplitsASequence) {
    EXPECT_EQ(utf8_cut_point("abc", 5), 3u);
    // The three-byte sequence fills bytes 2 to 4. A limit of 4 would cut before its last byte, so
    // the cut moves back to 2; a limit of 5 takes it whole.
    EXPECT_EQ(utf8_cut_point("ab\xE2\x82\xAC", 4), 2u);
    EXPECT_EQ(utf8_cut_point("ab\xE2\x82\xAC", 5), 5u);
    // The result may be 0 when the first sequence alone is longer than the limit.
    EXPECT_EQ(utf8_cut_point("\xF0\x9F\x98\x80x", 1), 0u);
}

TEST(Utf8Encode, ScalarValuesAndReplacement) {
    EXPECT_EQ(to_utf8(U"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    std::string out;
    // A surrogate and a value past U+10FFFF have no UTF-8 form, so each is written as U+FFFD.
    append_utf8(out, 0xD800);
    append_utf8(out, 0x110000);
    EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
    const std::string round = "x\xC3\xA9\xF4\x8F\xBF\xBF";
    // This holds for valid text only, as invalid bytes come back as U+FFFD.
    EXPECT_EQ(to_utf8(to_code_points(round)), round);
}

}  // namespace
}  // namespace vesk::text
