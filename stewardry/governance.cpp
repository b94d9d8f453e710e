#include "stewardry/governance.h"

#include "platform/text/canonical_json.h"
#include "census_rumor/census_rumor.h"
#include "frame_forge/deployment.h"
#include "stewardry/unicode_text.h"

#include <sodium.h>

#include <chrono>
#include <cmath>

namespace vesk::stewardry {
namespace {

using nlohmann::ordered_json;

bool is_upper_ascii(char c) { return c >= 'A' && c <= 'Z'; }

bool is_hex_of(std::string_view s, std::size_t length, bool lower_only) {
  if (s.size() != length) return false;
  for (const char c : s) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!(digit || lower || (upper && !lower_only))) return false;
  }
  return true;
}

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool contains_text(const std::vector<std::string>& set, const std::string& value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

// "*", a country of two ASCII capitals, or a country, "." and 1 to 32 of
// A-Z, 0-9, "_" and "-": the whole text, nothing before or after.
bool matches_ad_target(std::string_view target) {
  if (target == "*") return true;
  if (target.size() < 2 || !is_upper_ascii(target[0]) || !is_upper_ascii(target[1])) return false;
  if (target.size() == 2) return true;
  if (target[2] != '.') return false;
  const auto city = target.substr(3);
  if (city.empty() || city.size() > 32) return false;
  return std::all_of(city.begin(), city.end(), [](char c) {
    return is_upper_ascii(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::optional<Act> find_act(std::string_view name) {
  for (const auto& act : ACTS) {
    if (act.name == name) return act;
  }
  return std::nullopt;
}

std::vector<std::string> root_pubkeys() {
  try {
    std::vector<std::string> out;
    for (const auto& key : frame_forge::ROOT_PUBKEYS()) out.push_back(text::to_lower(key));
    return out;
  } catch (...) {
    return {};
  }
}

std::string canonical_bytes(const ordered_json& rec) {
  ordered_json fields = ordered_json::object();
  for (const char* key : {"v", "act", "area", "arg", "ts", "pk"}) {
    const auto it = rec.find(key);
    fields[key] = it == rec.end() ? ordered_json(nullptr) : *it;
  }
  const auto exp = rec.find("exp");
  if (exp != rec.end() && !exp->is_null()) fields["exp"] = *exp;
  std::string out(SIG_PURPOSE);
  vesk::text::write_sorted_compact(fields, out);
  return out;
}

ordered_json make_record(std::string_view act, std::span<const std::uint8_t> public_key,
                         const SignFunction& sign, const RecordOptions& options) {
  if (!find_act(act)) {
    throw std::invalid_argument("unknown governance act: " + std::string(act));
  }
  const double now = options.now ? *options.now : wall_clock();
  ordered_json rec = ordered_json::object();
  rec["v"] = 1;
  rec["act"] = std::string(act);
  rec["area"] = options.area;
  rec["arg"] = options.arg;
  rec["ts"] = static_cast<std::int64_t>(std::trunc(now));
  rec["pk"] = census_rumor::to_hex(public_key);
  if (options.exp) rec["exp"] = static_cast<std::int64_t>(std::trunc(*options.exp));
  const std::string bytes = canonical_bytes(rec);
  rec["sig"] = census_rumor::to_hex(
      sign({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  return rec;
}

bool verify_record(const ordered_json& rec, const VerifyOptions& options) noexcept {
  try {
    // 1. A map of format 1 naming a known act.
    if (!rec.is_object()) return false;
    const auto v = rec.find("v");
    if (v == rec.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) return false;
    const auto act_it = rec.find("act");
    if (act_it == rec.end() || !act_it->is_string()) return false;
    const auto act = find_act(act_it->get_ref<const std::string&>());
    if (!act) return false;

    // 2. The fields and their types.
    for (const char* key : {"area", "arg", "ts", "pk", "sig"}) {
      if (!rec.contains(key)) return false;
    }
    const auto& area_v = rec.at("area");
    const auto& arg_v = rec.at("arg");
    const auto& ts_v = rec.at("ts");
    const auto& pk_v = rec.at("pk");
    const auto& sig_v = rec.at("sig");
    if (!area_v.is_string() || !arg_v.is_string() || !pk_v.is_string() || !sig_v.is_string() ||
        !ts_v.is_number_integer()) {
      return false;
    }
    const auto& area = area_v.get_ref<const std::string&>();
    const auto& arg = arg_v.get_ref<const std::string&>();
    const auto& pk = pk_v.get_ref<const std::string&>();
    const auto& sig = sig_v.get_ref<const std::string&>();
    if (ts_v.is_number_unsigned() &&
        ts_v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return false;  // beyond any clock: too far ahead
    }
    const std::int64_t ts = ts_v.get<std::int64_t>();

    // 3.-5. What each kind must name.
    const std::string_view kind = act->kind;
    const bool needs_area =
        kind == "area" || kind == "msg" || kind == "author" || kind == "warn" || kind == "mod";
    if (needs_area && area.empty()) return false;
    if (kind != "area" && arg.empty()) return false;

    // 6. Advertisements.
    if (kind == "ad") {
      if (!matches_ad_target(area)) return false;
      const auto length = text::code_points(arg);
      if (!length || *length > AD_TEXT_MAX) return false;
      if (std::any_of(arg.begin(), arg.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        return false;
      }
      if (act->name == "AD_SET") {
        const auto exp = rec.find("exp");
        if (exp == rec.end() || exp->is_null()) return false;
      }
    }
    // 7. Exemptions.
    if (kind == "adx" && (!area.empty() || !is_hex_of(arg, 64, true))) return false;

    // 8. An end, only where one may be set, and after the decision.
    const auto exp = rec.find("exp");
    if (exp != rec.end() && !exp->is_null()) {
      if (!exp->is_number_integer()) return false;
      if (exp->is_number_unsigned()) {
        if (exp->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::max<std::int64_t>(ts, 0)))
          return false;
      } else if (exp->get<std::int64_t>() <= ts) {
        return false;
      }
      if (!contains(EXP_ACTS, act->name)) return false;
    }

    // 9. A moderator is named by a whole public key.
    if (kind == "mod" && !is_hex_of(arg, 64, false)) return false;

    // 10. Area names and targets are upper case.
    if (!area.empty() && text::to_upper(area) != area) return false;

    // 11. Any age, but not more than a day ahead.
    const double reference = options.now ? *options.now : wall_clock();
    if (static_cast<double>(ts) - reference > static_cast<double>(MAX_FUTURE_SKEW)) return false;

    // 12.-13. Authority: a root key, or a moderator of the area for its acts.
    const std::vector<std::string> roots = options.roots ? *options.roots : root_pubkeys();
    const std::string signer = text::to_lower(pk);
    if (!contains_text(roots, signer)) {
      if (!contains(MODERATOR_ACTS, act->name)) return false;
      bool is_moderator = false;
      for (const auto& key : options.moderators) {
        if (text::to_lower(key) == signer) {
          is_moderator = true;
          break;
        }
      }
      if (!is_moderator) return false;
      if ((kind == "author" || kind == "warn") && contains_text(roots, text::to_lower(arg))) {
        return false;
      }
    }

    // 14. The signature over the canonical bytes.
    const auto pk_bytes = census_rumor::from_hex(pk);
    const auto sig_bytes = census_rumor::from_hex(sig);
    if (!pk_bytes || pk_bytes->size() != crypto_sign_PUBLICKEYBYTES) return false;
    if (!sig_bytes || sig_bytes->size() != crypto_sign_BYTES) return false;
    if (sodium_init() < 0) return false;
    const std::string bytes = canonical_bytes(rec);
    return crypto_sign_verify_detached(sig_bytes->data(),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       bytes.size(), pk_bytes->data()) == 0;
  } catch (...) {
    return false;
  }
}

std::string encode_body(const ordered_json& rec) {
  std::string out(GOV_PREFIX);
  vesk::text::write_sorted_compact(rec, out);
  return out;
}

std::optional<ordered_json> parse_body(std::string_view body) {
  if (body.size() < GOV_PREFIX.size() || body.substr(0, GOV_PREFIX.size()) != GOV_PREFIX) {
    return std::nullopt;
  }
  auto parsed = ordered_json::parse(body.substr(GOV_PREFIX.size()), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace vesk::stewardry
