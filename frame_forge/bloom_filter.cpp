/*
 * Turns a string into a series of bit positions and sets or tests those bits in a byte array. Both
 * add and might_contain go through _bit_positions, which takes two digests of the string modulo
 * the filter size and steps from the first by the second, so they always touch the same bits. The
 * factories end in the public constructor, which checks the dimensions and allocates zeroed bytes;
 * from_bytes then swaps in the given ones.
 */
#include "frame_forge/bloom_filter.h"

#include <openssl/evp.h>

#include <cmath>
#include <stdexcept>

namespace vesk::frame_forge {
namespace {

// 2^32 bits is 512 MiB of filter bytes.
constexpr std::int64_t kMaxBits = std::int64_t{1} << 32;

// digest(data) read as a big-endian integer, reduced mod m.
std::uint64_t digest_mod(const EVP_MD* md, std::string_view data, std::uint64_t m) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
        throw std::runtime_error("digest failed");
    }
    unsigned __int128 r = 0;
    // Reducing at every byte keeps r below m, so the shift cannot overflow. Bytes 01 02 with m =
    // 10 give 1, then 258 % 10 = 8.
    for (unsigned int i = 0; i < len; ++i) r = ((r << 8) | out[i]) % m;
    return static_cast<std::uint64_t>(r);
}

void check_byte(const Bytes& bits, std::uint64_t p) {
    if (p / 8 >= bits.size()) {
        throw std::out_of_range("bit position " + std::to_string(p) + " lies beyond the filter's " +
                                std::to_string(bits.size()) + " bytes");
    }
}

}  // namespace

BloomFilter::BloomFilter(std::int64_t size_bits, std::int64_t hash_count)
    : size_bits_(size_bits), hash_count_(hash_count) {
    if (size_bits <= 0 || hash_count <= 0) {
        throw std::invalid_argument("size_bits и hash_count должны быть положительными");
    }
    if (size_bits > kMaxBits) throw std::length_error("Bloom filter larger than 2^32 bits");
    // Rounds up to whole bytes: 10 bits take 2 bytes.
    bits_.assign(static_cast<std::size_t>((size_bits + 7) / 8), 0);
}

BloomFilter BloomFilter::sized_for(std::int64_t item_count, double p) {
    // Written as !(p > 0) so that NaN is refused too.
    if (!(p > 0) || !std::isfinite(p)) throw std::domain_error("math domain error");
    const double n = static_cast<double>(std::max<std::int64_t>(item_count, 1));
    const double ln2 = std::log(2.0);
    // For n = 1000 and p = 0.01 this gives 9585 bits, and 9.585 * ln2 = 6.64 rounds to 7 hashes.
    const double raw = -(n * std::log(p)) / (ln2 * ln2);
    if (raw > static_cast<double>(kMaxBits)) throw std::length_error("Bloom filter larger than 2^32 bits");
    auto size = std::max<std::int64_t>(static_cast<std::int64_t>(std::trunc(raw)), 8);
    // nearbyint rounds half to even in the default rounding mode.
    auto hashes =
        std::max<std::int64_t>(static_cast<std::int64_t>(std::nearbyint((static_cast<double>(size) / n) * ln2)), 1);
    return BloomFilter(size, hashes);
}

BloomFilter BloomFilter::from_items(const std::vector<std::string>& items, double p) {
    BloomFilter f = sized_for(static_cast<std::int64_t>(items.size()), p);
    for (const auto& item : items) f.add(item);
    return f;
}

BloomFilter BloomFilter::from_bytes(ByteView data, std::int64_t size_bits, std::int64_t hash_count) {
    BloomFilter f(size_bits, hash_count);
    f.bits_.assign(data.begin(), data.end());
    return f;
}

std::vector<std::uint64_t> BloomFilter::_bit_positions(std::string_view item) const {
    const auto m = static_cast<std::uint64_t>(size_bits_);
    const std::uint64_t h1 = digest_mod(EVP_sha1(), item, m);
    const std::uint64_t h2 = digest_mod(EVP_md5(), item, m);
    std::vector<std::uint64_t> out;
    out.reserve(static_cast<std::size_t>(hash_count_));
    std::uint64_t pos = h1;
    for (std::int64_t i = 0; i < hash_count_; ++i) {
        out.push_back(pos);
        // Adding h2 each round avoids multiplying by i: m = 10, h1 = 7, h2 = 4 gives 7, 1, 5.
        pos = (pos + h2) % m;
    }
    return out;
}

void BloomFilter::add(std::string_view item) {
    for (auto p : _bit_positions(item)) {
        check_byte(bits_, p);
        bits_[p / 8] = static_cast<std::uint8_t>(bits_[p / 8] | (1u << (p % 8)));
    }
}

bool BloomFilter::might_contain(std::string_view item) const {
    for (auto p : _bit_positions(item)) {
        check_byte(bits_, p);
        // One clear bit proves absence, so later positions are not looked at or range-checked.
        if ((bits_[p / 8] & (1u << (p % 8))) == 0) return false;
    }
    return true;
}

}  // namespace vesk::frame_forge
