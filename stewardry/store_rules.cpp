/*
 * Adapts the free governance and ads functions to the rules interface that the message store
 * calls. One stateless instance, shared by the whole process, is handed to the store.
 */
#include "stewardry/store_rules.h"

#include "stewardry/ads.h"
#include "stewardry/governance.h"

namespace vesk::stewardry {
namespace {

class StewardryRules final : public database::GovernanceRules {
public:
    std::optional<nlohmann::ordered_json> parse_body(std::string_view body) const override {
        return stewardry::parse_body(body);
    }

    bool verify_record(const nlohmann::ordered_json& record,
                       const std::vector<std::string>& moderators) const override {
        // No roots are given, so root signatures are judged by the deployment's own list.
        return stewardry::verify_record(record, {.clock = database::clock(), .moderators = moderators});
    }

    std::optional<database::GovernanceEffect> effect_of(std::string_view act) const override {
        const auto found = find_act(act);
        if (!found) return std::nullopt;
        // A known act without a state yields an empty string, whereas an unknown act yields
        // nothing.
        return database::GovernanceEffect{std::string(found->kind), std::string(found->state.value_or(""))};
    }

    std::string ad_exempt_hash(std::string_view pubkey_hex) const override {
        return stewardry::ad_exempt_hash(pubkey_hex);
    }

    int warn_limit() const override { return WARN_LIMIT; }
};

}  // namespace

std::shared_ptr<const database::GovernanceRules> store_rules() {
    static const auto rules = std::make_shared<const StewardryRules>();
    return rules;
}

void install_store_rules() {
    // Comparing pointers suffices because store_rules() returns the same instance each time, so a
    // repeated call installs nothing.
    if (database::governance_rules() != store_rules()) {
        database::install_governance_rules(store_rules());
    }
}

}  // namespace vesk::stewardry
