/*
 * Fixes the exact bytes of the canonical JSON form, since two writers agree on it only if numbers,
 * escapes and key order match to the byte. The first test covers floats alone through
 * format_float. The others pass whole values to dump_sorted_compact and compare the complete text,
 * which has no blanks between tokens.
 */
#include "platform/text/canonical_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vesk::text {
namespace {

using nlohmann::ordered_json;

TEST(FormatFloat, ShortestRoundTripInTheReferenceForm) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {0.1 + 0.2, "0.30000000000000004"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
        {2.5e-7, "2.5e-07"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {100.0, "100.0"},
        {1.0, "1.0"},
        {12345.678, "12345.678"},
        {1e22, "1e+22"},
        {-2.5, "-2.5"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    // Unlike float_text, the values that are not finite are spelled "NaN", "Infinity" and
    // "-Infinity".
    for (const auto& c : cases) {
        EXPECT_EQ(format_float(c.value), c.text) << c.text;
    }
}

TEST(SortedCompact, EscapesOnlyWhatTheRulesName) {
    const ordered_json text = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f") + "Ж€😀";
    EXPECT_EQ(dump_sorted_compact(text),
              "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f"
              "Ж€😀\"");
}

TEST(SortedCompact, SortsKeysAtEveryDepthByCodePoint) {
    // ordered_json keeps insertion order, so the sorting has to come from the dump: b, a, ё, Z, é
    // goes in and Z, a, b, é, ё comes out.
    ordered_json v = ordered_json::object();
    v["b"] = 1;
    v["a"] = ordered_json::array({ordered_json{{"z", true}, {"y", nullptr}}, false});
    v["ё"] = -3;  // U+0451 sorts after ASCII
    // The largest unsigned 64-bit value would be changed by a detour through a double or a signed
    // integer.
    v["Z"] = 18446744073709551615ULL;
    v["é"] = 2;  // U+00E9 sorts before U+0451
    EXPECT_EQ(dump_sorted_compact(v),
              "{\"Z\":18446744073709551615,\"a\":[{\"y\":null,\"z\":true},false],"
              "\"b\":1,\"é\":2,\"ё\":-3}");
}

TEST(SortedCompact, EmptyContainers) {
    EXPECT_EQ(dump_sorted_compact(ordered_json::object()), "{}");
    EXPECT_EQ(dump_sorted_compact(ordered_json::array()), "[]");
}

}  // namespace
}  // namespace vesk::text
