// Advertisement targeting, rotation and exemption: the small pure rules the
// banner and the root's advertisement dialog share. The store lists the ads
// and exemptions in force; these functions classify, match and pick.
// No state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::stewardry {

// "global" for "*", "city" for a target with a dot, "country" otherwise.
std::string ad_target_kind(std::string_view target);

// The countries and cities ("RU.MSK") that regional area names stand for.
std::pair<std::set<std::string>, std::set<std::string>> geo_from_areas(const std::vector<std::string>& area_names);

// Whether an ad for `target` shows in that geography (exact, case-sensitive).
bool ad_matches(std::string_view target, const std::set<std::string>& countries, const std::set<std::string>& cities);

// The ad text of rotation slot `slot`: globals and locals alternate when both
// exist, each list moving on every two slots; nothing when both are empty.
std::optional<std::string> pick_ad(const std::vector<std::string>& globals_, const std::vector<std::string>& locals_,
                                   std::int64_t slot);

// SHA-256 of AD_SALT followed by the key (trimmed, lower case, ASCII only),
// as 64 lower-case hex digits.
std::string ad_exempt_hash(std::string_view pubkey_hex);

}  // namespace vesk::stewardry
