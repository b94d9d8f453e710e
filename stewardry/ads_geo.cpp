/*
 * Turns area names into the country and city sets that ad matching takes, keeping only names that
 * parse as a region with both parts filled.
 */
#include "stewardry/ads.h"

#include "core/settings_rules.h"

namespace vesk::stewardry {

std::pair<std::set<std::string>, std::set<std::string>> geo_from_areas(const std::vector<std::string>& area_names) {
    std::set<std::string> countries;
    std::set<std::string> cities;
    for (const auto& name : area_names) {
        const auto geo = config::parse_geo_from_name(name);
        if (geo.scope != "region" || !geo.country || !geo.region || geo.country->empty() || geo.region->empty()) {
            continue;
        }
        countries.insert(*geo.country);
        // Country RU with region MSK gives RU.MSK here beside RU in countries; the sets drop
        // repeats.
        cities.insert(*geo.country + "." + *geo.region);
    }
    return {std::move(countries), std::move(cities)};
}

}  // namespace vesk::stewardry
