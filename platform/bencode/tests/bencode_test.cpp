#include "platform/bencode/bencode.h"

#include <gtest/gtest.h>

#include <random>

namespace vesk::bencode {
namespace {

using namespace std::string_literals;

TEST(Bencode, EncodesEveryKind) {
    struct Case {
        Value v;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {Value(0), "i0e"},
        {Value(-42), "i-42e"},
        {Value(std::numeric_limits<Integer>::max()), "i9223372036854775807e"},
        {Value(std::numeric_limits<Integer>::min()), "i-9223372036854775808e"},
        {Value(""), "0:"},
        {Value("spam"), "4:spam"},
        {Value("\x00\xff"s), "2:\x00\xff"s},
        {Value(List{}), "le"},
        {Value(List{Value("a"), Value(1), Value(List{})}), "l1:ai1elee"},
        {Value(Dict{}), "de"},
        // Keys in byte order, whatever order they were given in; 0xff sorts after ASCII.
        {Value(Dict{{"\xff"s, Value(1)}, {"b", Value(2)}, {"a", Value(Dict{{"x", Value("y")}})}}),
         "d1:ad1:x1:ye1:bi2e1:\xffi1ee"s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.v), c.wire);
        EXPECT_EQ(decode(c.wire), c.v) << c.wire;
    }
}

TEST(Bencode, DecodedStringsAreBytes) {
    Value v = decode(
        "d1:t2:\x00\x01"s
        "1:y1:re"s);
    ASSERT_TRUE(v.is_dict());
    ASSERT_NE(v.get("t"), nullptr);
    EXPECT_EQ(*v.get("t")->string(), "\x00\x01"s);
    EXPECT_EQ(v.get("missing"), nullptr);
    EXPECT_EQ(v.get("y")->integer(), std::nullopt);  // wrong kind counts as absent
    EXPECT_EQ(Value(5).get("t"), nullptr);
}

TEST(Bencode, AcceptsKeysOutOfOrder) {
    Value v = decode("d1:bi2e1:ai1ee");
    EXPECT_EQ(v.get("a")->integer(), 1);
    EXPECT_EQ(encode(v), "d1:ai1e1:bi2ee");
}

TEST(Bencode, RefusesMalformedInput) {
    const std::vector<std::string> bad = {
        "",
        "x",
        "i",
        "ie",
        "i-e",
        "i-0e",
        "i03e",
        "i1x2e",
        "i12",
        "i9223372036854775808e",   // one past the largest
        "i-9223372036854775809e",  // one past the smallest
        "i99999999999999999999999e",
        "5:abc",  // string runs past the end
        "4294967296:a",
        "01:a",
        "1a",
        ":",
        "-1:a",
        "l",
        "li1e",
        "d",
        "d1:a",
        "d1:ai1e",
        "di1ei2ee",        // integer key
        "dl1:ae1:be",      // list key
        "d1:ai1e1:ai2ee",  // duplicate key
        "i1ei2e",          // bytes after the value
        "4:spamx",
        "le ",
        "e",
        "1:\x80\x81"s,  // length says 1, two bytes follow
    };
    for (const auto& in : bad) {
        EXPECT_THROW(decode(in), DecodeError) << in;
        EXPECT_EQ(try_decode(in), std::nullopt) << in;
    }
}

TEST(Bencode, LimitsNesting) {
    auto nested = [](int depth) { return std::string(depth, 'l') + std::string(depth, 'e'); };
    EXPECT_NO_THROW(decode(nested(32)));
    EXPECT_THROW(decode(nested(33)), DecodeError);
    EXPECT_NO_THROW(decode(nested(3), {.max_depth = 3}));
    EXPECT_THROW(decode(nested(4), {.max_depth = 3}), DecodeError);
    // Far deeper than any stack could take if it were followed.
    EXPECT_THROW(decode(std::string(1'000'000, 'l')), DecodeError);
    EXPECT_THROW(decode(std::string(1'000'000, 'd')), DecodeError);
}

TEST(Bencode, EveryTruncationOfAValidMessageFails) {
    const std::string wire = encode(Value(Dict{
        {"t", Value("\x00\x07"s)},
        {"y", Value("r")},
        {"r", Value(Dict{
                  {"id", Value(std::string(20, 'a'))}, {"values", Value(List{Value("abcdef")})}, {"n", Value(-7)}})}}));
    ASSERT_NO_THROW(decode(wire));
    for (std::size_t n = 0; n < wire.size(); ++n) EXPECT_EQ(try_decode(wire.substr(0, n)), std::nullopt) << n;
}

TEST(Bencode, RandomBytesNeverCrash) {
    // Mutations of a real message: flipped, dropped and inserted bytes. Each must decode to a
    // value that encodes back to an input the decoder accepts, or be refused.
    const std::string seed = "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:xy1:y1:qe";
    std::mt19937 rng(12345);
    const std::string alphabet = "0123456789ilde:-x\xff";
    int decoded = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string s = seed;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            std::size_t at = rng() % (s.size() + 1);
            char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
                case 0:
                    if (at < s.size()) s[at] = c;
                    break;
                case 1:
                    if (at < s.size()) s.erase(at, 1);
                    break;
                default:
                    s.insert(at, 1, c);
            }
        }
        if (auto v = try_decode(s)) {
            ++decoded;
            EXPECT_EQ(decode(encode(*v)), *v);
        }
    }
    EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace vesk::bencode
