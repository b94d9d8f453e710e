/*
 * Passes the screens' reads and small changes on to the message store through one shared object
 * that implements five interfaces. A screen takes its interface from an accessor at the end, and
 * each call goes straight to DatabaseManager, with results handed back unchanged and exceptions
 * uncaught. Since nothing is cached, two calls in a row can see different data. Choosing a query
 * by kind of list and deriving an area's geography from its name are the two pieces of logic added
 * on the way.
 */
#include "app/ui/store_views.h"

#include <utility>

#include "core/settings_rules.h"

namespace vesk::screens {

namespace {

using database::DatabaseManager;

// Has no data members, which is why every method can be const, even those that change the store,
// and why one instance can serve all callers. A field added here would be shared by all threads
// that call the views.
class StoreViews final : public AreaListView,
                         public MessageListView,
                         public AddressView,
                         public GovernanceView,
                         public CatalogView {
public:
    // ---- AreaListView ----
    std::vector<database::AreaRecord> areas() const override { return DatabaseManager::get_areas_with_counts(); }
    database::FolderStats folder_stats(std::string_view folder,
                                       std::optional<std::string_view> own_node_id) const override {
        return DatabaseManager::get_virtual_folder_stats(folder, own_node_id);
    }
    void join_area(std::string_view name, std::string_view title, std::optional<std::string> scope,
                   std::optional<std::string> country, std::optional<std::string> region,
                   std::optional<std::string> replication_period) const override {
        // The optional texts are taken by value and moved on, while name and title are views that
        // must stay valid until the call returns. The geography is the caller's choice here,
        // unlike in create_area_if_missing.
        DatabaseManager::add_echo_area(name, title, std::move(scope), std::move(country), std::move(region),
                                       std::move(replication_period));
    }
    void leave_area(std::string_view name) const override { DatabaseManager::remove_echo_area(name); }

    // ---- MessageListView ----
    std::vector<models::Message> messages(std::string_view name, bool is_virtual,
                                          std::string_view own_node_id) const override {
        // The caller's flag decides, not the name: "NETMAIL" passed with is_virtual false would be
        // read as an echo area. For an echo area own_node_id is ignored.
        if (is_virtual) return DatabaseManager::get_messages_for_virtual_folder(name, own_node_id);
        return DatabaseManager::get_messages_for_area(name, true);
    }
    std::set<std::string> retracted_ids(std::string_view area) const override {
        return DatabaseManager::get_retracted_ids(area);
    }
    bool is_retracted(std::string_view area, std::string_view msg_id) const override {
        return DatabaseManager::is_msg_retracted(area, msg_id);
    }
    void mark_read(std::string_view msg_id) const override { DatabaseManager::mark_as_read(msg_id); }
    int delete_messages(const std::vector<std::string>& ids) const override {
        return DatabaseManager::delete_messages(ids);
    }

    // ---- AddressView ----
    std::vector<std::string> netmail_recipients(std::string_view to_node, std::string_view own_node_id) const override {
        return DatabaseManager::netmail_recipients(to_node, own_node_id);
    }
    std::optional<std::string> root_node_id() const override { return DatabaseManager::get_root_node_id(); }
    std::vector<database::Contact> contacts(int limit) const override {
        return DatabaseManager::search_contacts(limit);
    }
    std::vector<std::string> frequent_correspondents(std::string_view own_node_id) const override {
        return DatabaseManager::frequent_netmail_correspondents(own_node_id);
    }

    // ---- GovernanceView ----
    std::optional<std::string> area_state(std::string_view area) const override {
        return DatabaseManager::get_area_state(area);
    }
    std::map<std::string, std::string> area_states() const override { return DatabaseManager::get_area_states(); }
    std::vector<std::string> moderators(std::string_view area) const override {
        return DatabaseManager::get_moderators(area);
    }
    database::AuthorStatus author_status(std::string_view area, std::string_view pubkey) const override {
        return DatabaseManager::get_author_status(area, pubkey);
    }
    bool create_area_if_missing(std::string_view name, std::string_view title) const override {
        // Scope, country and region come from the name alone, so a caller cannot pass a geography
        // that contradicts it. The result is the store's own answer, with no separate existence
        // check before the call.
        const config::GeoScope g = config::parse_geo_from_name(name);
        return DatabaseManager::add_echo_area_if_missing(name, title, g.scope, g.country, g.region, true);
    }
    std::vector<database::AdRecord> active_ads() const override { return DatabaseManager::get_active_ads(); }
    std::vector<database::AdExemption> ad_exemptions() const override { return DatabaseManager::get_ad_exemptions(); }
    bool is_ad_exempt(std::string_view pubkey_hex) const override { return DatabaseManager::is_ad_exempt(pubkey_hex); }

    // ---- CatalogView ----
    database::GeoIndex geo_index() const override { return DatabaseManager::geo_index(); }
    bool in_catalog(std::string_view name) const override { return DatabaseManager::is_area_in_catalog(name); }
    std::vector<database::AreaRecord> areas_for_leaf(std::string_view country,
                                                     std::optional<std::string_view> region) const override {
        return DatabaseManager::areas_for_leaf(country, region);
    }
};

const StoreViews& store_views() {
    // Built on the first call, and once even when several threads make that call together. The
    // references handed out below stay valid until static objects are destroyed at program exit.
    static const StoreViews views;
    return views;
}

}  // namespace

// Each accessor converts the same object to a different base, so a caller sees that one interface
// and must not delete what it gets.
const AreaListView& area_list_view() { return store_views(); }
const MessageListView& message_list_view() { return store_views(); }
const AddressView& address_view() { return store_views(); }
const GovernanceView& governance_view() { return store_views(); }
const CatalogView& catalog_view() { return store_views(); }

}  // namespace vesk::screens
