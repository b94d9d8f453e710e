/*
 * Makes, encodes, parses and checks signed governance records. make_record fills the fields and
 * signs the bytes that canonical_bytes derives; encode_body then wraps the finished record for a
 * message, and parse_body unwraps one without judging it. verify_record runs the checks of form,
 * time and authority in order, with the signature last, and turns any exception into false. Signer
 * and verifier share canonical_bytes, so a change to its output makes the signatures of existing
 * records fail.
 */
#include "stewardry/governance.h"

#include "platform/text/canonical_json.h"
#include "platform/text/hex.h"
#include "frame_forge/deployment.h"
#include "stewardry/unicode_text.h"
#include "store/crypto_utils.h"

#include <cmath>

namespace vesk::stewardry {
namespace {

using nlohmann::ordered_json;

bool is_upper_ascii(char c) { return c >= 'A' && c <= 'Z'; }

// The wall time of an options' clock; a null clock is the system clock.
double wall_of(const std::shared_ptr<clock::Clock>& c) { return (c ? c : clock::system_clock())->wall(); }

bool contains_text(const std::vector<std::string>& set, const std::string& value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

// "*", a country of two ASCII capitals, or a country, "." and 1 to 32 of
// A-Z, 0-9, "_" and "-": the whole text, nothing before or after.
bool matches_ad_target(std::string_view target) {
    if (target == "*") return true;
    // The size test comes first, so both characters exist when they are read.
    if (target.size() < 2 || !is_upper_ascii(target[0]) || !is_upper_ascii(target[1])) return false;
    if (target.size() == 2) return true;
    // At least three characters are left here, so target[2] can be read. RU.MSK passes with the
    // city MSK; "RU." fails on an empty city and RU.msk on its small letters.
    if (target[2] != '.') return false;
    const auto city = target.substr(3);
    if (city.empty() || city.size() > 32) return false;
    return std::all_of(city.begin(), city.end(),
                       [](char c) { return is_upper_ascii(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

std::optional<Act> find_act(std::string_view name) {
    for (const auto& act : ACTS) {
        // The match is exact, so an act name in lower case is unknown.
        if (act.name == name) return act;
    }
    return std::nullopt;
}

std::vector<std::string> root_pubkeys() {
    try {
        std::vector<std::string> out;
        // Lower case is what signer_has_authority compares with, since it lower-cases the signer's
        // key too.
        for (const auto& key : frame_forge::ROOT_PUBKEYS()) out.push_back(text::to_lower(key));
        return out;
    } catch (...) {
        // With an empty list no key counts as root, so a failure to read the keys denies root
        // authority instead of granting it.
        return {};
    }
}

std::string canonical_bytes(const ordered_json& rec) {
    ordered_json fields = ordered_json::object();
    // The field set is fixed: a missing field is signed as null. sig is left out, as a signature
    // cannot cover itself.
    for (const char* key : {"v", "act", "area", "arg", "ts", "pk"}) {
        const auto it = rec.find(key);
        fields[key] = it == rec.end() ? ordered_json(nullptr) : *it;
    }
    // A null exp counts as absent, so both forms give the same bytes. An end that is set is
    // signed, and cannot be changed later without breaking the signature.
    const auto exp = rec.find("exp");
    if (exp != rec.end() && !exp->is_null()) fields["exp"] = *exp;
    // The purpose line in front keeps these signatures apart from others made with the same key
    // over other data.
    std::string out(SIG_PURPOSE);
    vesk::text::write_sorted_compact(fields, out);
    return out;
}

ordered_json make_record(std::string_view act, std::span<const std::uint8_t> public_key, const SignFunction& sign,
                         const RecordOptions& options) {
    if (!find_act(act)) {
        throw std::invalid_argument("unknown governance act: " + std::string(act));
    }
    const double now = wall_of(options.clock);
    ordered_json rec = ordered_json::object();
    rec["v"] = 1;
    rec["act"] = std::string(act);
    rec["area"] = options.area;
    rec["arg"] = options.arg;
    // Cuts toward zero, so a wall time of 1000.9 is recorded as 1000.
    rec["ts"] = static_cast<std::int64_t>(std::trunc(now));
    rec["pk"] = vesk::text::to_hex(public_key);
    if (options.exp) rec["exp"] = static_cast<std::int64_t>(std::trunc(*options.exp));
    // Runs before sig exists. As canonical_bytes picks its fields by name, a verifier holding the
    // finished record gets the same bytes.
    const std::string bytes = canonical_bytes(rec);
    rec["sig"] = vesk::text::to_hex(sign({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    return rec;
}

namespace {

// The fields of a record of format 1 naming a known act, each of its type.
struct RecordFields {
    Act act;
    // These references point into the record's own strings, so the struct must not outlive the
    // record given to read_fields.
    const std::string& area;
    const std::string& arg;
    const std::string& pk;
    const std::string& sig;
    std::int64_t ts;
};

// Steps 1-2: a map of format 1 naming a known act, with every field of its type.
std::optional<RecordFields> read_fields(const ordered_json& rec) {
    if (!rec.is_object()) return std::nullopt;
    const auto v = rec.find("v");
    // A v of 1.0 is a float in the JSON library and is refused, as is the string "1".
    if (v == rec.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) return std::nullopt;
    const auto act_it = rec.find("act");
    if (act_it == rec.end() || !act_it->is_string()) return std::nullopt;
    const auto act = find_act(act_it->get_ref<const std::string&>());
    if (!act) return std::nullopt;

    // Presence is settled here, so the at calls below find their keys.
    for (const char* key : {"area", "arg", "ts", "pk", "sig"}) {
        if (!rec.contains(key)) return std::nullopt;
    }
    const auto& area_v = rec.at("area");
    const auto& arg_v = rec.at("arg");
    const auto& ts_v = rec.at("ts");
    const auto& pk_v = rec.at("pk");
    const auto& sig_v = rec.at("sig");
    if (!area_v.is_string() || !arg_v.is_string() || !pk_v.is_string() || !sig_v.is_string() ||
        !ts_v.is_number_integer()) {
        return std::nullopt;
    }
    // The library parses numbers without a minus sign as unsigned. One above INT64_MAX would turn
    // negative when read as int64_t and then pass the check against future times.
    if (ts_v.is_number_unsigned() && ts_v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;  // beyond any clock: too far ahead
    }
    return RecordFields{*act,
                        area_v.get_ref<const std::string&>(),
                        arg_v.get_ref<const std::string&>(),
                        pk_v.get_ref<const std::string&>(),
                        sig_v.get_ref<const std::string&>(),
                        ts_v.get<std::int64_t>()};
}

// Steps 3-7: what each kind must name, advertisements and exemptions.
bool names_what_its_kind_needs(const ordered_json& rec, const RecordFields& f) {
    const std::string_view kind = f.act.kind;
    // The other kinds treat the area differently: for ad it holds the target, and an empty one
    // fails matches_ad_target below; adx demands an empty area; root leaves it free.
    const bool needs_area = kind == "area" || kind == "msg" || kind == "author" || kind == "warn" || kind == "mod";
    if (needs_area && f.area.empty()) return false;
    if (kind != "area" && f.arg.empty()) return false;

    if (kind == "ad") {
        if (!matches_ad_target(f.area)) return false;
        // The limit counts code points, not bytes: 160 Cyrillic letters fit though they take 320
        // bytes in UTF-8. A text without a count is refused.
        const auto length = text::code_points(f.arg);
        if (!length || *length > AD_TEXT_MAX) return false;
        // Refuses control characters, line breaks and tabs included. Without the cast, bytes of
        // non-ASCII letters would be negative where char is signed, and so fall below 0x20.
        if (std::any_of(f.arg.begin(), f.arg.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
            return false;
        }
        // Setting an ad needs an end, while AD_WITHDRAW may not carry one, because end_is_allowed
        // finds it missing from EXP_ACTS.
        if (f.act.name == "AD_SET") {
            const auto exp = rec.find("exp");
            if (exp == rec.end() || exp->is_null()) return false;
        }
    }
    if (kind == "adx" && (!f.area.empty() || !vesk::text::is_hex_digits(f.arg, 64, vesk::text::HexLetters::lower_only)))
        return false;
    return true;
}

// Step 8: an end, only where one may be set, and after the decision.
bool end_is_allowed(const ordered_json& rec, const RecordFields& f) {
    const auto exp = rec.find("exp");
    if (exp == rec.end() || exp->is_null()) return true;
    if (!exp->is_number_integer()) return false;
    // Unsigned values are compared apart, since one above INT64_MAX would turn negative as
    // int64_t. A negative ts counts as 0 here, as its cast to unsigned would be huge. With ts 100,
    // an exp of 100 fails and 101 passes the comparison.
    if (exp->is_number_unsigned()) {
        if (exp->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::max<std::int64_t>(f.ts, 0))) return false;
    } else if (exp->get<std::int64_t>() <= f.ts) {
        return false;
    }
    return contains(EXP_ACTS, f.act.name);
}

// Steps 12-13: a root key, or a moderator of the area for its acts (who may
// not act on a root key).
bool signer_has_authority(const RecordFields& f, const VerifyOptions& options) {
    // Keys in options.roots are compared as given, so the caller must pass them in lower case.
    const std::vector<std::string> roots = options.roots ? *options.roots : root_pubkeys();
    const std::string signer = text::to_lower(f.pk);
    if (contains_text(roots, signer)) return true;
    if (!contains(MODERATOR_ACTS, f.act.name)) return false;
    // The list is not matched with f.area here; the caller must pass the moderators of exactly
    // that area.
    const bool is_moderator = std::any_of(options.moderators.begin(), options.moderators.end(),
                                          [&](const std::string& key) { return text::to_lower(key) == signer; });
    if (!is_moderator) return false;
    const std::string_view kind = f.act.kind;
    // For these kinds arg is compared with the root keys, so a moderator's AUTHOR_BLOCK naming a
    // root key fails, while a root signer has already returned true above.
    return !((kind == "author" || kind == "warn") && contains_text(roots, text::to_lower(f.arg)));
}

// Step 14: the signature over the canonical bytes.
bool signature_holds(const ordered_json& rec, const RecordFields& f) {
    // The signed bytes hold pk as the record spells it, so changing its letter case breaks the
    // signature although the authority check ignores case.
    return crypto::verify_signature_hex(canonical_bytes(rec), f.sig, f.pk);
}

}  // namespace

bool verify_record(const ordered_json& rec, const VerifyOptions& options) noexcept {
    try {
        const auto fields = read_fields(rec);
        if (!fields) return false;
        if (!names_what_its_kind_needs(rec, *fields)) return false;
        if (!end_is_allowed(rec, *fields)) return false;

        // 9. A moderator is named by a whole public key.
        if (fields->act.kind == "mod" &&
            !vesk::text::is_hex_digits(fields->arg, 64, vesk::text::HexLetters::either_case))
            return false;

        // 10. Area names and targets are upper case.
        if (!fields->area.empty() && text::to_upper(fields->area) != fields->area) return false;

        // 11. Any age, but not more than a day ahead.
        const double reference = wall_of(options.clock);
        // With a reference of 1000, a ts of 87400 passes and 87401 fails. An older ts gives a
        // negative difference and passes.
        if (static_cast<double>(fields->ts) - reference > static_cast<double>(MAX_FUTURE_SKEW)) return false;

        // The signature is computed over only when the signer has authority; both must hold.
        return signer_has_authority(*fields, options) && signature_holds(rec, *fields);
    } catch (...) {
        // The function is noexcept, so an exception leaving it would end the program.
        return false;
    }
}

std::string encode_body(const ordered_json& rec) {
    std::string out(GOV_PREFIX);
    // The whole record is written, sig included, unlike in canonical_bytes.
    vesk::text::write_sorted_compact(rec, out);
    return out;
}

std::optional<ordered_json> parse_body(std::string_view body) {
    if (body.size() < GOV_PREFIX.size() || body.substr(0, GOV_PREFIX.size()) != GOV_PREFIX) {
        return std::nullopt;
    }
    // The last argument turns exceptions off, so malformed JSON comes back as discarded and is
    // caught by the next test.
    auto parsed = ordered_json::parse(body.substr(GOV_PREFIX.size()), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

}  // namespace vesk::stewardry
