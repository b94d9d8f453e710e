/*
 * Pins down the Bloom filter's sizing, bit layout and failure behaviour with fixed numbers. Sizes
 * come from an item count and an error rate, and the expected hex strings fix both the hash
 * positions and the byte order, so a filter's bytes can be rebuilt with from_bytes and still
 * answer the same. Each test builds its own filters, and no state passes between them.
 */
#include "frame_forge/bloom_filter.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace ff = vesk::frame_forge;
using ff::BloomFilter;
using fftest::hex;

TEST(BloomFilter, Sizing) {
    struct Case {
        std::int64_t n;
        double p;
        std::int64_t bits, hashes;
    };
    // The bit count is -n ln p / (ln 2)^2 cut down to a whole number, at least 8; the hash count
    // is bits / n * ln 2 rounded, at least 1. For n = 2, p = 0.01 that is 19.17 -> 19 bits and
    // 6.58 -> 7 hashes. n = 0 sizes like n = 1, and p of 1 or more falls to the 8-bit floor.
    const Case cases[] = {{0, 0.01, 9, 6},     {1, 0.01, 9, 6},       {2, 0.01, 19, 7},       {10, 0.01, 95, 7},
                          {100, 0.01, 958, 7}, {1000, 0.01, 9585, 7}, {100, 0.001, 1437, 10}, {1, 0.5, 8, 6},
                          {1000, 0.9, 219, 1}, {1, 1.0, 8, 6},        {3, 2.0, 8, 2}};
    for (const auto& c : cases) {
        auto f = BloomFilter::sized_for(c.n, c.p);
        EXPECT_EQ(f.size_bits(), c.bits) << c.n << " " << c.p;
        EXPECT_EQ(f.hash_count(), c.hashes) << c.n << " " << c.p;
        EXPECT_EQ(f.to_bytes().size(), static_cast<std::size_t>((c.bits + 7) / 8));
    }
    EXPECT_EQ(BloomFilter::sized_for(100).to_bytes().size(), 120u);
    EXPECT_EQ(BloomFilter::sized_for(1000).to_bytes().size(), 1199u);
    // A rate of zero or below is refused, while the table above shows that rates of 1 and more are
    // accepted.
    EXPECT_THROW(BloomFilter::sized_for(10, 0.0), std::domain_error);
    EXPECT_THROW(BloomFilter::sized_for(10, -0.5), std::domain_error);
    EXPECT_THROW(BloomFilter::sized_for(std::int64_t{1} << 40, 1e-9), std::length_error);
}

TEST(BloomFilter, PositionsAndBytes) {
    BloomFilter f(16, 3);
    EXPECT_EQ(f._bit_positions("abc"), (std::vector<std::uint64_t>{13, 15, 1}));
    EXPECT_EQ(hex(f.to_bytes()), "0000");
    EXPECT_FALSE(f.might_contain("abc"));
    f.add("abc");
    // Bits are numbered from the lowest bit of each byte: position 1 gives 0x02 in byte 0, and 13
    // and 15 are bits 5 and 7 of byte 1, 0xa0.
    EXPECT_EQ(hex(f.to_bytes()), "02a0");
    EXPECT_TRUE(f.might_contain("abc"));

    auto g = BloomFilter::sized_for(1);
    // Nine bits do not fill the second byte: position 8 is its lowest bit, hence 01 after d5 (bits
    // 0, 2, 4, 6, 7).
    EXPECT_EQ(g._bit_positions("abc"), (std::vector<std::uint64_t>{8, 6, 4, 2, 0, 7}));
    g.add("abc");
    EXPECT_EQ(hex(g.to_bytes()), "d501");

    auto h = BloomFilter::from_bytes(fftest::unhex("02a0"), 16, 3);
    EXPECT_TRUE(h.might_contain("abc"));
    // Duplicates count towards the size: two equal items give the 19 bits of n = 2, not the 9 of n
    // = 1.
    EXPECT_EQ(BloomFilter::from_items({"abc", "abc"}).size_bits(), 19);
    EXPECT_EQ(BloomFilter::from_items({"abc", "abc"}).hash_count(), 7);

    BloomFilter one(1, 1);
    EXPECT_EQ(one.to_bytes().size(), 1u);
    EXPECT_EQ(one._bit_positions("anything"), std::vector<std::uint64_t>{0});
}

TEST(BloomFilter, NoFalseNegativesAndUtf8) {
    std::vector<std::string> items;
    for (int i = 0; i < 500; ++i) items.push_back("msg-" + std::to_string(i) + "-Привет");
    auto f = BloomFilter::from_items(items);
    for (const auto& s : items) EXPECT_TRUE(f.might_contain(s));
    int false_positives = 0;
    for (int i = 0; i < 2000; ++i) false_positives += f.might_contain("other-" + std::to_string(i));
    EXPECT_LT(false_positives, 100);  // sized for 1 %
    // Non-ASCII text hashes as its UTF-8 bytes.
    BloomFilter a(64, 4), b(64, 4);
    a.add("Ёж");
    b.add(std::string("\xd0\x81\xd0\xb6"));
    EXPECT_EQ(a.to_bytes(), b.to_bytes());
}

TEST(BloomFilter, Misuse) {
    for (auto [bits, hashes] : {std::pair{0, 3}, std::pair{16, 0}, std::pair{-8, 2}}) {
        try {
            BloomFilter f(bits, hashes);
            ADD_FAILURE() << bits << " " << hashes;
        } catch (const std::invalid_argument& e) {
            // The message is compared byte for byte, so rewording or translating it breaks this
            // test.
            EXPECT_STREQ(e.what(), "size_bits и hash_count должны быть положительными");
        }
    }
    EXPECT_THROW(BloomFilter::from_bytes(ff::Bytes{}, 0, 1), std::invalid_argument);
    // A short array fails at the first position beyond it; earlier bits stay set.
    auto short_filter = BloomFilter::from_bytes(ff::Bytes{0x00}, 16, 3);  // "abc" -> 13, 15, 1
    EXPECT_THROW(short_filter.add("abc"), std::out_of_range);
    // A lookup beyond the array throws too, rather than answering false: position 13 lies in byte
    // 1 and the array has only byte 0.
    EXPECT_THROW(short_filter.might_contain("abc"), std::out_of_range);
    // Extra bytes are carried along.
    auto longer = BloomFilter::from_bytes(ff::Bytes{0, 0, 7}, 16, 3);
    longer.add("abc");
    EXPECT_EQ(hex(longer.to_bytes()), "02a007");
}
