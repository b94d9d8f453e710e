// The message store: messages, areas, governance state, contacts and keys in
// one SQLite file.
//
// `DatabaseManager` is never instantiated; every operation is class-level.
// The file is `db_file()` (default: paths::db_file(), "tk-vesk.db" in the
// base directory), looked up at every call: `set_db_file` changes it for the
// process, `DbFileOverride` for the calling thread only (a hub request server
// answering one request from another store).
//
// Threads. Every operation may be called from any thread at once (UI,
// "tvesk-contacts", radio receive, network and sync workers, hub request
// server). Each thread keeps its own connection with its own prepared
// statements; a connection is reopened when the file changes. The file runs in
// WAL mode with synchronous=NORMAL and a busy timeout, so readers never wait
// for a writer and writers queue for each other. Every logical change is one
// transaction, begun IMMEDIATE so that two writers never deadlock on a lock
// upgrade. No lock of this module is held while a caller's callback runs,
// except the governance rules, which run inside the write transaction of the
// message that carries the record (they are pure functions).
//
// Failures. SQLite errors (disk full, a damaged file, a file written by a
// newer schema) throw `DatabaseError`, which says what kind of fault it is
// (store/store_fault.h); they are never reported as an empty answer. Unknown
// ids, absent areas and duplicates are ordinary answers.
//
// Governance. A message of "SYS.ANNOUNCE" whose body begins "GOV1 " carries a
// signed record. The rules that read and verify records belong to the
// governance library, which installs them with `install_governance_rules`;
// the store keeps every such record, verifies it with the area's current
// moderators, and applies it to its state tables only when it verifies. A
// record that fails (or that arrives before any rules are installed) is kept
// pending and examined again when the moderators of its area change and when
// rules are installed. Within one scope the record with the greatest `ts`
// decides; on equal `ts` the greater `sig` text wins; a record whose `exp`
// has passed has no effect.
//
// Replays. A message's signature covers its author's name, area, time stamp
// and body only; its id, subject, recipient (to_user, to_node), reply_to_id,
// from_node and keys travel unsigned. So a message stored while the store
// already holds its signature by the same author key under another msg_id, in a
// copy stored as verified, is a replay (a held copy that did not verify proves
// no signature, and a forger who pushes one first gains nothing by it): it is stored (nothing is lost, and sync does not fetch it again)
// but never as verified, whatever its carrier found, and it teaches no key: it
// pins no author key for its from_node and introduces no encryption key (its
// sender key is unsigned too). The first copy to arrive
// keeps its verification; the store cannot tell the author's copy from a
// forger's, so a forger who hears a message before a store holds it (on the
// air, on the way to a distant hub) can have its copy taken first there, and
// the author's then reads as not verified. Its signed fields are the
// author's either way; what a forger gains is only the unsigned ones. Two
// posts of the same text by one author in the same minute in one area are
// one signature too: the second reads as not verified. Re-delivery of a
// known msg_id stays a no-op.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/area_names.h"
#include "platform/clock/clock.h"
#include "store/models.h"
#include "store/store_fault.h"

namespace vesk::database {

using models::Message;

// The area that carries governance records, and the body prefix of a record.
using area_names::GOV_AREA;
inline constexpr std::string_view GOV_PREFIX = "GOV1 ";
// The area of personal mail, and the virtual folders the screens show.
using area_names::NETMAIL_AREA;
inline constexpr const char* FOLDER_NETMAIL = "NETMAIL";
inline constexpr const char* FOLDER_ARCHIVE = "ARCHIVE";
inline constexpr const char* FOLDER_IN = "IN";
inline constexpr const char* FOLDER_OUT = "OUT";
// The schema version this build writes; older files are migrated on open,
// newer ones are refused.
inline constexpr int SCHEMA_VERSION = 4;
// A hub that acknowledged a pushed message is not sent it again for this long.
inline constexpr std::int64_t HUB_ACK_WINDOW_SECONDS = 7 * 86400;
// Waiting for another writer ends with an error after this long.
inline constexpr int BUSY_TIMEOUT_MS = 15000;

class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    DatabaseError(const std::string& what, StoreFault fault) : std::runtime_error(what), fault_(fault) {}
    // What kind of fault it is; `other` for one the store raises itself (a file
    // of a newer schema, a file that cannot run in WAL mode).
    StoreFault fault() const { return fault_; }

private:
    StoreFault fault_ = StoreFault::other;
};

// The file was written by a newer schema than this build knows: refused, never migrated.
class NewerSchemaError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

// One message the store holds in an area, as offers list it.
struct OfferItem {
    std::string msg_id;
    std::optional<std::string> to_node;
    nlohmann::ordered_json to_json() const;  // {"msg_id", "to_node"}
    bool operator==(const OfferItem&) const = default;
};

// An area as the area list, the catalogue and sync see it.
struct AreaRecord {
    std::string name{};
    std::string description{};
    std::int64_t total_count = 0;        // messages not deleted locally
    std::int64_t unread_count = 0;       // of those, not read
    std::optional<std::string> scope{};  // "global", "region" or absent
    std::optional<std::string> country{};
    std::optional<std::string> region{};
    bool is_subscribed = false;
    std::optional<std::string> gov_state{};  // only when governance decided one
    std::optional<std::string> replication_period{};
    bool initial_replication_done = false;
    // name, description, total_count, unread_count, scope, country, region,
    // is_subscribed, gov_state (only when present), replication_period,
    // initial_replication_done.
    nlohmann::ordered_json to_json() const;
};

struct FolderStats {
    std::int64_t total_count = 0;
    std::int64_t unread_count = 0;
    bool operator==(const FolderStats&) const = default;
};

struct AuthorStatus {
    bool banned = false;
    std::optional<std::int64_t> ban_until;  // Unix seconds; absent: no end
    int warnings = 0;                       // warnings in force
    nlohmann::ordered_json to_json() const;
    bool operator==(const AuthorStatus&) const = default;
};

struct AdRecord {
    std::string target;
    std::string text;
    std::optional<std::int64_t> exp;
    nlohmann::ordered_json to_json() const;
    bool operator==(const AdRecord&) const = default;
};

struct AdExemption {
    std::string hash;
    std::optional<std::int64_t> exp;
    nlohmann::ordered_json to_json() const;
    bool operator==(const AdExemption&) const = default;
};

struct NodeIdentity {
    std::optional<std::string> board_pubkey;
    std::optional<std::string> author_pubkey;
    nlohmann::ordered_json to_json() const;
    bool operator==(const NodeIdentity&) const = default;
};

struct Contact {
    std::string node_id;
    std::string display_name;
    bool operator==(const Contact&) const = default;
};

// Country code to its region names, both in ascending order.
using GeoIndex = std::map<std::string, std::vector<std::string>>;

// Which personal mail a requester may see. At most one is set by the hub:
// `recipient_node_id` keeps only mail addressed to that node,
// `exclude_recipient_node_id` drops mail addressed to that node.
struct NetmailFilter {
    std::optional<std::string> recipient_node_id{};
    std::optional<std::string> exclude_recipient_node_id{};
};

// Bounds of an offer. `since_id`: only messages stored after that message
// arrived, whatever their time stamps, listed in arrival order (an id the area
// does not hold sets no bound), so that a client asking after the last id it
// took also gets a message that reached the hub late with an old time stamp.
// `since_ts`: only
// messages whose time stamp is at or after it ("%Y-%m-%d %H:%M"; empty: no
// bound). The fields follow the order in which the hub passes them.
struct HashQuery {
    std::string since_id{};
    std::optional<std::string> recipient_node_id{};
    std::optional<std::string> exclude_recipient_node_id{};
    std::string since_ts{};
};

// An offer in arrival order (OfferItem list), and whether its `since_id` was an id of
// the area (then the list holds only what arrived after it).
struct ArrivalOffer {
    std::vector<OfferItem> items{};
    bool after_known = false;
};

// A time bound given on its own, for the call form (area, since_ts, filter).
struct SinceTs {
    std::string value;
};

// What an act does to the store's state: the kind names the scope ("area",
// "msg", "author", "warn", "root", "mod", "ad", "adx"), the state what the
// act sets (empty: the act takes back what the other acts of its kind set).
struct GovernanceEffect {
    std::string kind;
    std::string state;
};

namespace detail {
class Connection;
}

// What a held message under an id is: whether the store holds one, and its
// verification.
struct HeldCopy {
    bool held = false;
    std::optional<bool> verified{};
};

// The store's part of taking received messages in: the reads and writes of one
// write transaction, lent to the intake (ledger/take_in.h), which decides what
// each message is and what it teaches. Nothing here judges a message; every
// node id handed in is canonical. Made only by DatabaseManager::intake, valid
// only inside the function given to it, on the thread that runs it.
class IntakeTxn {
public:
    IntakeTxn(const IntakeTxn&) = delete;
    IntakeTxn& operator=(const IntakeTxn&) = delete;

    // The area's governance state now (the store's clock as the transaction began).
    std::optional<std::string> area_state(std::string_view area);
    // Records the area (not subscribed) under `title` ("" : its name) when the store
    // does not know it.
    void record_area(std::string_view area, std::string_view title);
    // Whether the store holds `msg`'s signature by the same author key under
    // another msg_id in a copy stored as verified (see "Replays" above).
    bool holds_signature_elsewhere(const Message& msg);
    // The author key pinned for the node; nothing when none is.
    std::optional<std::string> author_key(std::string_view node);
    // Pins `key` as the node's author key when it has none; the key in force after.
    std::string pin_author(std::string_view node, std::string_view key);
    // Remembers the node's encryption key when it has none; true when stored now.
    bool remember_encryption_key(std::string_view node, std::string_view key);
    // Remembers the own node id (personal mail is filed by it).
    void remember_own_node(std::string_view own);
    // add_message's steps for `msg` with the verification it carries (no replay
    // check of its own: the caller settled it); `state`: the area's state as read
    // by area_state in this transaction. True only when newly stored.
    bool store(const Message& msg, const std::optional<std::string>& state);
    // The copy held under `msg_id`.
    HeldCopy held(std::string_view msg_id);

private:
    friend class DatabaseManager;
    IntakeTxn(detail::Connection& c, std::int64_t now) : c_(c), now_(now) {}
    detail::Connection& c_;
    std::int64_t now_;
};

// The governance rules, installed by the governance library. All members must
// be pure and safe to call from any thread; they run inside the store's write
// transaction and must not call the store.
class GovernanceRules {
public:
    virtual ~GovernanceRules() = default;
    // The record a message body carries, unverified; nothing when the body
    // holds none.
    virtual std::optional<nlohmann::ordered_json> parse_body(std::string_view body) const = 0;
    // Whether the record is valid and signed with authority, given the
    // current moderator keys of its area (lower-case hex).
    virtual bool verify_record(const nlohmann::ordered_json& record,
                               const std::vector<std::string>& moderators) const = 0;
    // The effect of an act; nothing for an act the rules do not know.
    virtual std::optional<GovernanceEffect> effect_of(std::string_view act) const = 0;
    // The salted hash under which an installation's key is exempted from ads.
    virtual std::string ad_exempt_hash(std::string_view pubkey_hex) const = 0;
    // Warnings in force that amount to a ban.
    virtual int warn_limit() const = 0;
};

// Uses `rules` from now on (nothing: records are kept pending) and examines
// every pending record of the current file again.
void install_governance_rules(std::shared_ptr<const GovernanceRules> rules);
std::shared_ptr<const GovernanceRules> governance_rules();

// The store file: the one set for this thread (DbFileOverride), else the one
// set for the process (set_db_file), else paths::db_file().
std::filesystem::path db_file();
// Sets the file for the whole process; an empty path goes back to the default.
void set_db_file(const std::filesystem::path& path);

// Throws DatabaseError (StoreFault::disk_full) when the file system that holds the store file
// has less than `bytes` free for this process: a caller about to ask a peer for messages asks
// first, so that a full disk spends no answer it cannot store. Does nothing when the file
// system cannot be asked.
void ensure_room_for_intake(std::uintmax_t bytes);

// Points the calling thread at another store file while it lives.
class DbFileOverride {
public:
    explicit DbFileOverride(std::filesystem::path path);
    ~DbFileOverride();
    DbFileOverride(const DbFileOverride&) = delete;
    DbFileOverride& operator=(const DbFileOverride&) = delete;

private:
    std::optional<std::filesystem::path> previous_;
};

// The change mark of the store file `file` now (default: db_file()). Two calls give the
// same mark only when no commit reached the file in between, by any connection of this
// process or another; a file replaced under the same name (device, inode or change time
// differ) gives a new mark. A file that cannot be watched gives a new mark on every call.
// The marks of all files come from one counter, so they only grow. Every thread may call
// it; the store watches at most a few files at once, each through a read-only connection
// of its own that is never used for anything else.
std::uint64_t change_mark(const std::filesystem::path& file);
std::uint64_t change_mark();

// The store's clock: its wall() in whole Unix seconds dates expiry, push marks
// and presence beacons (crypto_utils.h). Process-wide, like the store file,
// because the store has no instance. set_clock is the one seam by which a
// process hands its clock down to the store: the program's application object
// and the stand-alone hub set it once at start, tests put a ManualClock here.
// Null: the system clock. Any thread; a reader sees the old or the new clock.
void set_clock(std::shared_ptr<clock::Clock> clock);
std::shared_ptr<clock::Clock> clock();  // never null
std::int64_t now_seconds();

class DatabaseManager {
public:
    DatabaseManager() = delete;

    // Creates or opens the file and brings its schema up to date; idempotent.
    static void init_db();
    // Closes the calling thread's connection (it reopens on the next call).
    static void close_thread_connection();
    // The schema version of the current file.
    static int schema_version();
    // True when the calling thread's connection could open the file for reading only
    // (SQLite falls back to that silently when the file or its directory refuses writes).
    static bool is_read_only();

    // --- messages ---------------------------------------------------------

    // Stores `msg`; true only when newly stored. A replay (see above) is
    // stored with is_verified false. A known msg_id is ignored,
    // and a post into a frozen area or without an id is refused (false). The area is recorded
    // (not subscribed) when the store did not know it. A governance record
    // carried in "SYS.ANNOUNCE" is kept and applied before this returns.
    static bool add_message(const Message& msg);
    // Stores each message as add_message does, all in one transaction (a
    // refused one is left out, the others are stored); add_message's answer
    // for each, in order. Nothing is stored when the transaction fails.
    static std::vector<bool> add_messages(const std::vector<Message>& msgs);
    // Runs `work` inside one write transaction, lending it the store's intake steps;
    // commits when `work` returns, rolls back when it throws (and rethrows). `work`
    // must not call the store otherwise.
    static void intake(const std::function<void(IntakeTxn&)>& work);
    // The area's messages, oldest first (time stamp, then arrival); with
    // `visible_only` without the locally deleted ones; with `since_ts` only
    // those stamped at or after it (what an offer bounded by it could list).
    static std::vector<Message> get_messages_for_area(std::string_view area, bool visible_only = false,
                                                      std::string_view since_ts = {});
    // "NETMAIL": personal mail to or from the own node; "IN": addressed to
    // it; "OUT": written by it; "ARCHIVE": personal mail kept here for other
    // nodes. Without `own_node_id` the last own id the store was given is
    // used; when none is known "NETMAIL" holds all personal mail, "IN" too,
    // and "OUT" and "ARCHIVE" are empty. Oldest first, deleted ones left out.
    // An unknown folder name is an empty folder.
    static std::vector<Message> get_messages_for_virtual_folder(
        std::string_view folder, std::optional<std::string_view> own_node_id = std::nullopt);
    static FolderStats get_virtual_folder_stats(std::string_view folder,
                                                std::optional<std::string_view> own_node_id = std::nullopt);
    static std::optional<Message> get_message(std::string_view msg_id);
    // True when the message exists and was unread.
    static bool mark_as_read(std::string_view msg_id);
    // Local soft delete: the messages stay stored (and replicate) but leave
    // the lists. Returns how many were deleted now.
    static int delete_messages(const std::vector<std::string>& ids);
    // The stored messages of `area` among `ids` that pass the filter, in
    // store order; unknown ids are left out.
    static std::vector<Message> get_messages_by_ids(std::string_view area, const std::vector<std::string>& ids,
                                                    const NetmailFilter& filter = {});
    // The offer of an area under the bounds and filter, in store order (in arrival order
    // after a known `since_id`, HashQuery).
    static std::vector<OfferItem> get_message_hashes_for_area(std::string_view area, const HashQuery& query = {});
    static std::vector<OfferItem> get_message_hashes_for_area(std::string_view area, std::string_view since_id,
                                                              const NetmailFilter& filter,
                                                              std::string_view since_ts = {});
    // The same bounds and filter, always in arrival order (the radio's paged offers).
    static ArrivalOffer get_offer_by_arrival(std::string_view area, std::string_view since_id,
                                             const NetmailFilter& filter, std::string_view since_ts = {});
    static std::vector<OfferItem> get_message_hashes_for_area(std::string_view area, const SinceTs& since_ts,
                                                              const NetmailFilter& filter = {});
    // The area under which received personal mail is stored: "NETMAIL" for
    // all of it, so that the hub's NETMAIL filter covers every stored
    // personal message. Remembers `own_node_id`.
    static std::string netmail_storage_area(std::string_view to_node, std::string_view from_node,
                                            std::string_view own_node_id);
    // The node ids one personal message each is written to: the recipient
    // itself (trimmed), none for an empty recipient. Remembers `own_node_id`.
    static std::vector<std::string> netmail_recipients(std::string_view to_node, std::string_view own_node_id = {});

    // --- areas ------------------------------------------------------------

    // Every area of the store, subscribed or not, by name.
    static std::vector<AreaRecord> get_areas_with_counts();
    static std::optional<AreaRecord> get_area(std::string_view name);
    static std::optional<std::string> get_area_description(std::string_view area);
    // Records a subscription (creating or updating the area).
    static void add_echo_area(std::string_view name, std::string_view title,
                              std::optional<std::string> scope = std::nullopt,
                              std::optional<std::string> country = std::nullopt,
                              std::optional<std::string> region = std::nullopt,
                              std::optional<std::string> replication_period = std::nullopt);
    // Creates the area only when no area of that name exists; true when
    // created. Without a scope, scope, country and region come from the name.
    static bool add_echo_area_if_missing(std::string_view name, std::string_view title,
                                         std::optional<std::string> scope = std::nullopt,
                                         std::optional<std::string> country = std::nullopt,
                                         std::optional<std::string> region = std::nullopt, bool subscribed = false);
    // Drops the area record; its messages stay stored and come back with the
    // area. True when there was one.
    static bool remove_echo_area(std::string_view name);
    static void mark_initial_replication_done(const std::vector<std::string>& areas);
    static bool is_initial_replication_done(std::string_view area);
    // Country to its regions, over the catalogue's regional areas.
    static GeoIndex geo_index();
    // Catalogue areas of a country (no region) or of one of its regions.
    static std::vector<AreaRecord> areas_for_leaf(std::string_view country, std::optional<std::string_view> region);
    // No filter matches every area; a list matches the global areas and the
    // areas whose country, region, or "COUNTRY.REGION" it names (case
    // ignored). An empty list matches the global areas only.
    static bool area_matches_regions(const AreaRecord& area,
                                     const std::optional<std::vector<std::string>>& echo_regions);
    // An area of the store that is not "NETMAIL" and not retired or rejected.
    static bool is_area_in_catalog(std::string_view name);

    // --- governance -------------------------------------------------------

    static std::optional<std::string> get_area_state(std::string_view area);
    static std::map<std::string, std::string> get_area_states();
    static std::vector<std::string> get_moderators(std::string_view area);
    static AuthorStatus get_author_status(std::string_view area, std::string_view pubkey);
    static bool is_msg_retracted(std::string_view area, std::string_view msg_id);
    static std::set<std::string> get_retracted_ids(std::string_view area);
    static std::optional<std::string> get_root_node_id();
    static std::vector<AdRecord> get_active_ads();
    static std::vector<AdExemption> get_ad_exemptions();
    static bool is_ad_exempt(std::string_view pubkey_hex);
    // Examines every pending record again; returns how many were applied.
    static int reexamine_governance();
    // Records kept but not applied (failed verification or no rules yet).
    static int pending_governance_count();

    // --- contacts and keys ------------------------------------------------

    // Address book, most recently noted first.
    static std::vector<Contact> search_contacts(int limit = 500);
    // Nodes this node exchanged personal mail with, most frequent first
    // (control messages to "AREAFIX" do not count).
    static std::vector<std::string> frequent_netmail_correspondents(std::string_view own_node_id, int limit = 20);
    // Records or updates a neighbour's address-book entry; an empty name
    // keeps the name already known.
    static void note_contact(std::string_view node_id, std::string_view name, std::string_view source = "beacon");
    static std::optional<std::string> get_known_encryption_key(std::string_view node_id);
    // Trust on first use: stores the key only when the node has none; a known
    // key is never replaced. True when stored now. One step for concurrent
    // callers.
    static bool remember_encryption_key(std::string_view node_id, std::string_view pubkey_hex);
    // Nothing when the store knows neither key of the node.
    static std::optional<NodeIdentity> get_node_identity(std::string_view node_id);
    static void remember_node_board_key(std::string_view node_id, std::string_view key);
    static void remember_node_author(std::string_view node_id, std::string_view key);
    // First sight pins the author key: stores `key` when the node has no
    // author key and returns the key in force afterwards. One step.
    static std::string pin_node_author(std::string_view node_id, std::string_view key);

    // --- replication marks ------------------------------------------------

    // A hub acknowledged these pushed messages now.
    static void record_hub_acks(std::string_view hub_node_id, const std::vector<std::string>& msg_ids);
    // True while the hub's acknowledgement is younger than the window.
    static bool is_hub_acked(std::string_view hub_node_id, std::string_view msg_id);
    // The ids of `area` the hub acknowledged within the window.
    static std::set<std::string> get_hub_acked_ids(std::string_view hub_node_id, std::string_view area);
};

}  // namespace vesk::database
