/*
 * Builds signed reports about known node ids and checks received ones. make_signed_report sorts,
 * deduplicates and caps the ids, signs the canonical bytes through the caller's function and puts
 * the same fields into the report. verify_report checks shape, sizes and time, then rebuilds those
 * bytes from the fields and tests the signature over them. Both sides must therefore derive the
 * bytes identically. Ed25519Key holds a key pair that can produce such signatures.
 */
#include "census_rumor/census_rumor.h"

#include "platform/text/canonical_json.h"
#include "platform/text/hex.h"
#include "store/crypto_utils.h"

#include <sodium.h>

#include <cmath>
#include <set>

namespace vesk::census_rumor {
namespace {

using nlohmann::ordered_json;

// The set both orders the ids and drops repeats: b, a, b becomes a, b.
std::vector<std::string> sorted_distinct(const std::vector<std::string>& ids) {
    const std::set<std::string> distinct(ids.begin(), ids.end());
    return {distinct.begin(), distinct.end()};
}

// Expects ids that are already sorted and distinct, and does not check it. The prefix is part of
// the signed bytes, so changing it invalidates existing signatures.
std::string canonical_for_sorted(std::string_view node_id, std::int64_t ts, std::vector<std::string> sorted_known,
                                 const ordered_json& meta) {
    ordered_json body = ordered_json::object();
    body["n"] = std::string(node_id);
    body["t"] = ts;
    body["k"] = std::move(sorted_known);
    body["m"] = meta;
    std::string out(_SIG_PREFIX);
    vesk::text::write_sorted_compact(body, out);
    return out;
}

// The span borrows the string's memory, so the string must outlive it.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string canonical_bytes(std::string_view node_id, std::int64_t ts, const std::vector<std::string>& known,
                            const ordered_json& meta) {
    return canonical_for_sorted(node_id, ts, sorted_distinct(known), meta);
}

ordered_json make_signed_report(std::string_view node_id, const std::vector<std::string>& known,
                                const ordered_json& meta, std::span<const std::uint8_t> public_key,
                                const SignFunction& sign, const clock::Clock& clock) {
    const double when = clock.wall();
    // Whole seconds, with the fraction dropped: a clock reading of 1700.9 gives 1700.
    const auto ts = static_cast<std::int64_t>(std::trunc(when));
    auto k = sorted_distinct(known);
    // The cut comes after sorting, so the smallest ids stay, and before signing, so the signed
    // list is the one sent. verify_report refuses longer lists.
    if (k.size() > MAX_KNOWN_IDS) k.resize(MAX_KNOWN_IDS);
    // k is copied here because the report still needs it below.
    const std::string signed_bytes = canonical_for_sorted(node_id, ts, k, meta);
    const auto sig = sign(as_bytes(signed_bytes));

    ordered_json report = ordered_json::object();
    report["n"] = std::string(node_id);
    report["t"] = ts;
    report["k"] = std::move(k);
    report["m"] = meta;
    // Must belong to the key behind sign, since verify_report checks the signature against this
    // field.
    report["pk"] = text::to_hex(public_key);
    report["sig"] = text::to_hex(sig);
    return report;
}

// Whatever is thrown inside, even by a failed allocation, becomes false; escaping a noexcept
// function would end the program.
bool verify_report(const ordered_json& report, const clock::Clock& clock) noexcept {
    try {
        if (!report.is_object()) return false;
        for (const char* key : {"n", "t", "k", "m", "pk", "sig"}) {
            if (!report.contains(key)) return false;
        }
        const auto& n = report.at("n");
        const auto& t = report.at("t");
        const auto& k = report.at("k");
        const auto& m = report.at("m");
        const auto& pk = report.at("pk");
        const auto& sig = report.at("sig");
        // is_number_integer holds for signed and unsigned integers but not for floats, so a t of
        // 5.0 is refused.
        if (!n.is_string() || !t.is_number_integer() || !k.is_array() || !m.is_object() || !pk.is_string() ||
            !sig.is_string()) {
            return false;
        }
        const auto& node_id = n.get_ref<const std::string&>();
        if (node_id.empty()) return false;
        if (k.size() > MAX_KNOWN_IDS) return false;
        std::vector<std::string> known;
        known.reserve(k.size());
        for (const auto& entry : k) {
            if (!entry.is_string()) return false;
            known.push_back(entry.get<std::string>());
        }
        // An unsigned value beyond int64 cannot be a sensible time: too far ahead.
        if (t.is_number_unsigned() && t.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return false;
        }
        const std::int64_t ts = t.get<std::int64_t>();
        const double t_now = clock.wall();
        // Subtracting as doubles avoids integer overflow for extreme ts values. A report exactly
        // at either limit is still accepted.
        if (t_now - static_cast<double>(ts) > MAX_REPORT_AGE) return false;
        if (static_cast<double>(ts) - t_now > MAX_FUTURE_SKEW) return false;

        // The report format reads its hexadecimal with ASCII white space around
        // the two-digit groups; the relay server reads it the same way.
        return crypto::verify_signature_hex(canonical_bytes(node_id, ts, known, m), sig.get_ref<const std::string&>(),
                                            pk.get_ref<const std::string&>(), text::HexSpaces::skip);
    } catch (...) {
        return false;
    }
}

Ed25519Key Ed25519Key::from_seed(std::span<const std::uint8_t> seed) {
    // libsodium reads a fixed number of bytes through the bare pointer, so a shorter seed would be
    // read past its end.
    if (seed.size() != crypto_sign_SEEDBYTES) {
        throw std::invalid_argument("an Ed25519 seed is 32 bytes");
    }
    crypto::ensure_sodium();
    Ed25519Key key;
    crypto_sign_seed_keypair(key.public_key_.data(), key.secret_.data(), seed.data());
    return key;
}

Ed25519Key Ed25519Key::generate() {
    crypto::ensure_sodium();
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    randombytes_buf(seed.data(), seed.size());
    auto key = from_seed(seed);
    // The seed alone is enough to recreate the key, so it is wiped once the pair is derived.
    sodium_memzero(seed.data(), seed.size());
    return key;
}

// sodium_memzero is used because a plain memset before destruction may be optimised away.
Ed25519Key::~Ed25519Key() { sodium_memzero(secret_.data(), secret_.size()); }

std::array<std::uint8_t, 64> Ed25519Key::sign(std::span<const std::uint8_t> bytes) const {
    std::array<std::uint8_t, 64> sig{};
    // The length output is not requested, as an Ed25519 signature has a fixed 64 bytes.
    crypto_sign_detached(sig.data(), nullptr, bytes.data(), bytes.size(), secret_.data());
    return sig;
}

}  // namespace vesk::census_rumor
