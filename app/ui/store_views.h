// What the screens read of the message store, each view no more than its screens show, and the
// few changes a screen sets off on what it shows (marking a message read, deleting, joining and
// leaving an area, the areas a moderator creates). Writing a new message is not here: the
// composers post it.
//
//   AreaListView     the area list, the reading order, the forward targets
//   MessageListView  a message list and the reader
//   AddressView      the recipients of personal mail and the contact search
//   GovernanceView   the posting check, the moderation and ads dialogs
//   CatalogView      the subscribe dialog's own catalogue
//
// The views hold no state: every call reads the store anew and may come from any thread (the
// store takes calls from every thread); the screens call them on the UI thread. Errors of the
// store reach the caller as database::DatabaseError.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.h"
#include "store/models.h"

namespace vesk::screens {

class AreaListView {
public:
    virtual ~AreaListView() = default;
    // Every area of the store, subscribed or not, with its counts, in store order.
    virtual std::vector<database::AreaRecord> areas() const = 0;
    // The counts of a virtual folder ("NETMAIL", "ARCHIVE", "IN", "OUT"); "NETMAIL" and
    // "ARCHIVE" restricted to `own_node_id` when one is given.
    virtual database::FolderStats folder_stats(std::string_view folder,
                                               std::optional<std::string_view> own_node_id) const = 0;
    // Records a subscription (creating or updating the area).
    virtual void join_area(std::string_view name, std::string_view title, std::optional<std::string> scope,
                           std::optional<std::string> country, std::optional<std::string> region,
                           std::optional<std::string> replication_period) const = 0;
    // Drops the area record; its messages stay stored.
    virtual void leave_area(std::string_view name) const = 0;
};

class MessageListView {
public:
    virtual ~MessageListView() = default;
    // The messages of a list as every screen loads it: a virtual folder with the own node id,
    // an echo area with visible messages only, oldest first.
    virtual std::vector<models::Message> messages(std::string_view name, bool is_virtual,
                                                  std::string_view own_node_id) const = 0;
    virtual std::set<std::string> retracted_ids(std::string_view area) const = 0;
    virtual bool is_retracted(std::string_view area, std::string_view msg_id) const = 0;
    virtual void mark_read(std::string_view msg_id) const = 0;
    // Local soft delete; how many were deleted now.
    virtual int delete_messages(const std::vector<std::string>& ids) const = 0;
};

class AddressView {
public:
    virtual ~AddressView() = default;
    // The node ids one personal message each is written to.
    virtual std::vector<std::string> netmail_recipients(std::string_view to_node,
                                                        std::string_view own_node_id) const = 0;
    virtual std::optional<std::string> root_node_id() const = 0;
    // The address book, most recently noted first.
    virtual std::vector<database::Contact> contacts(int limit) const = 0;
    // Nodes this node exchanged personal mail with, most frequent first.
    virtual std::vector<std::string> frequent_correspondents(std::string_view own_node_id) const = 0;
};

class GovernanceView {
public:
    virtual ~GovernanceView() = default;
    virtual std::optional<std::string> area_state(std::string_view area) const = 0;
    virtual std::map<std::string, std::string> area_states() const = 0;
    virtual std::vector<std::string> moderators(std::string_view area) const = 0;
    virtual database::AuthorStatus author_status(std::string_view area, std::string_view pubkey) const = 0;
    // Creates a subscribed area of that name, its scope read from the name, when none exists;
    // true when created.
    virtual bool create_area_if_missing(std::string_view name, std::string_view title) const = 0;
    virtual std::vector<database::AdRecord> active_ads() const = 0;
    virtual std::vector<database::AdExemption> ad_exemptions() const = 0;
    virtual bool is_ad_exempt(std::string_view pubkey_hex) const = 0;
};

class CatalogView {
public:
    virtual ~CatalogView() = default;
    // Country to its regions, over the catalogue's regional areas.
    virtual database::GeoIndex geo_index() const = 0;
    // An area of the store that is not "NETMAIL" and not retired or rejected.
    virtual bool in_catalog(std::string_view name) const = 0;
    // Catalogue areas of a country (no region) or of one of its regions.
    virtual std::vector<database::AreaRecord> areas_for_leaf(std::string_view country,
                                                             std::optional<std::string_view> region) const = 0;
};

// The views over the program's message store.
const AreaListView& area_list_view();
const MessageListView& message_list_view();
const AddressView& address_view();
const GovernanceView& governance_view();
const CatalogView& catalog_view();

}  // namespace vesk::screens
