/*
 * Sorts ad targets by form, matches them against sets of countries and cities, picks an ad for a
 * slot and hashes a salted public key. The pick depends only on the slot and the two lists, so
 * equal inputs give the same ad.
 */
#include "stewardry/ads.h"

#include "platform/text/hex.h"
#include "stewardry/governance.h"
#include "stewardry/unicode_text.h"

#include <sodium.h>

#include <array>

namespace vesk::stewardry {
namespace {

// Floor division and a non-negative remainder, for any sign of `a`.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // C++ division truncates toward zero: -1 / 2 is 0 with a remainder, so q drops to -1.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::size_t floor_mod(std::int64_t a, std::size_t n) {
    const auto b = static_cast<std::int64_t>(n);
    const std::int64_t r = a % b;
    return static_cast<std::size_t>(r < 0 ? r + b : r);
}

}  // namespace

std::string ad_target_kind(std::string_view target) {
    if (target == "*") return "global";
    if (target.find('.') != std::string_view::npos) return "city";
    return "country";
}

bool ad_matches(std::string_view target, const std::set<std::string>& countries, const std::set<std::string>& cities) {
    const auto kind = ad_target_kind(target);
    if (kind == "global") return true;
    const std::string key(target);
    if (kind == "city") return cities.contains(key);
    return countries.contains(key);
}

std::optional<std::string> pick_ad(const std::vector<std::string>& globals_, const std::vector<std::string>& locals_,
                                   std::int64_t slot) {
    if (!globals_.empty() && !locals_.empty()) {
        // Even slots take globals, odd ones locals, and q moves once per pair: globals A, B and
        // local C give A, C, B, C for slots 0 to 3.
        const std::int64_t q = floor_div(slot, 2);
        if (floor_mod(slot, 2) == 0) return globals_[floor_mod(q, globals_.size())];
        return locals_[floor_mod(q, locals_.size())];
    }
    const auto& pool = globals_.empty() ? locals_ : globals_;
    // Must precede floor_mod, which would divide by zero here.
    if (pool.empty()) return std::nullopt;
    return pool[floor_mod(slot, pool.size())];
}

std::string ad_exempt_hash(std::string_view pubkey_hex) {
    const std::string key = text::to_lower(text::strip(pubkey_hex));
    std::string input(AD_SALT);
    // Bytes from 0x80 up are left out of the hash.
    for (const char c : key) {
        if (static_cast<unsigned char>(c) < 0x80) input.push_back(c);
    }
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(input.data()), input.size());
    return vesk::text::to_hex(digest);
}

}  // namespace vesk::stewardry
