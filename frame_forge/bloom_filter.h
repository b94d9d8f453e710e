// A fixed-size Bloom filter over strings. It answers "possibly present" with the
// false-positive rate it was sized for and never "absent" for a string that was
// added, so it only narrows candidates ahead of an exact list.
//
// Bit p lives in byte p / 8 at bit p % 8 from the least significant bit. The
// serialised form is exactly the bit bytes; size_bits and hash_count travel
// beside it. Positions of a string: with h1 = SHA-1 and h2 = MD5 of its UTF-8
// bytes as big-endian integers, position i = (h1 + i * h2) mod size_bits.
//
// Not synchronised: one writer at a time; reading while nobody adds is safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame_forge/bytes.h"

namespace vesk::frame_forge {

class BloomFilter {
public:
    // Both positive, else std::invalid_argument.
    BloomFilter(std::int64_t size_bits, std::int64_t hash_count);

    // Sized for item_count strings (at least 1) at the given false-positive rate.
    // A rate that is not a positive finite number: std::domain_error. A size above
    // 2^32 bits: std::length_error.
    static BloomFilter sized_for(std::int64_t item_count, double false_positive_rate = 0.01);
    // Sized for items.size() (duplicates counted), every item added in order.
    static BloomFilter from_items(const std::vector<std::string>& items, double false_positive_rate = 0.01);
    // A filter whose bits are a copy of data (its length is not checked: a short
    // array makes add/might_contain throw std::out_of_range at the first position
    // beyond it, extra bytes are kept).
    static BloomFilter from_bytes(ByteView data, std::int64_t size_bits, std::int64_t hash_count);

    std::int64_t size_bits() const { return size_bits_; }
    std::int64_t hash_count() const { return hash_count_; }

    std::vector<std::uint64_t> _bit_positions(std::string_view item) const;
    void add(std::string_view item);
    bool might_contain(std::string_view item) const;
    Bytes to_bytes() const { return bits_; }

private:
    std::int64_t size_bits_;
    std::int64_t hash_count_;
    Bytes bits_;
};

}  // namespace vesk::frame_forge
