// The user's side of area governance, apart from the widgets: checking what
// the user typed (days, keys, area names), the punishment status line, the
// moderator candidates' labels, the rows of the root's moderation dialog and
// which acts its buttons publish, and the four moderation actions of the
// message reader.
//
// Every decision is published through a `PublishGovernance` hook (the
// application's publish_governance), which refuses acts this node has no
// right to; nothing here builds a record. Store reads go through small hooks
// that default to the message store and to the governance library, so that
// every decision reads the store anew. UI thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.h"
#include "store/models.h"
#include "app/ui/dialogs/styled_text.h"
#include "stewardry/powers.h"
#include "stewardry/requests.h"

namespace vesk::modals {

inline constexpr int GOV_DAYS_MAX = 3650;
inline constexpr std::size_t ECHO_NAME_MAX = 40;
inline constexpr int MOD_NAME_FIELD = 28;

// publish_governance(act, area, arg, days) -> published.
using PublishGovernance = std::function<bool(const std::string& act, const std::string& area, const std::string& arg,
                                             std::optional<int> days)>;

// A days field: trimmed; empty is "no end" when allowed; otherwise a whole
// number of the digits 0-9 from 1 to 3650.
struct DaysField {
    bool ok = false;
    std::optional<int> days;  // nothing: no end
    bool operator==(const DaysField&) const = default;
};
DaysField parse_days_field(std::string_view text, bool empty_allowed);

// Exactly 64 characters of 0-9 and a-f after trimming and lower-casing.
std::optional<std::string> normalize_hex_key(std::string_view text);

// The result of the echo-request dialog.
struct EchoRequestInput {
    std::string area, title, desc, lang;
    bool operator==(const EchoRequestInput&) const = default;
};
// Name trimmed and upper case: not empty, at most 40 characters, beginning
// with A-Z or 0-9, holding only A-Z, 0-9, ".", "_" and "-"; title not empty
// after trimming. Nothing when either fails.
std::optional<EchoRequestInput> validate_echo_request(std::string_view name, std::string_view title,
                                                      std::string_view desc, std::string_view lang);
// The echo-request name field as the user types it: every letter of every script in upper
// case (Unicode full case mapping, so "ß" becomes "SS").
std::string echo_name_upper(std::string_view text);

// The punishment choice of PunishModal.
struct PunishChoice {
    std::string kind;  // "warn", "ban", "clear"
    std::optional<int> days;
    bool operator==(const PunishChoice&) const = default;
};
// Clear ignores the field; the others need a valid or empty field.
std::optional<PunishChoice> punish_choice(std::string_view kind, std::string_view days_field);
std::string punish_status_text(const database::AuthorStatus& status);
std::string punish_act(std::string_view kind);  // "AUTHOR_WARN", "AUTHOR_BLOCK", "AUTHOR_UNBLOCK"

// "name (node)", the name, the node, or the key's first 12 characters;
// then " · " and the localised source.
std::string candidate_label(const stewardry::ModeratorCandidate& c);

// ---- the root's moderation dialog ------------------------------------------

struct ModerationRow {
    bool is_request = false;
    std::string area;
    std::optional<stewardry::PendingEchoRequest> request;
    StyledText label;
};

// What the moderation dialog reads of the store (defaults: the store and
// the governance library).
struct ModerationStore {
    std::function<std::vector<stewardry::PendingEchoRequest>(const std::string& own_node_id)> pending_requests;
    std::function<std::vector<database::AreaRecord>()> areas;
    std::function<std::map<std::string, std::string>()> area_states;
    std::function<std::vector<std::string>(const std::string& area)> moderators;
    std::function<bool(const std::string& name, const std::string& title)> create_area_if_missing;
    std::function<std::vector<stewardry::ModeratorCandidate>(const std::string& area, const std::string& own)>
        candidates;
    static ModerationStore defaults();
};

std::string area_state_label(const std::optional<std::string>& state, std::string_view area);
std::vector<ModerationRow> build_moderation_rows(const ModerationStore& store, const std::string& own_node_id);
// Local areas that are neither exempt nor base areas and have no decision.
std::vector<std::string> bulk_approve_candidates(const ModerationStore& store);

// The moderation dialog's buttons as operations. The hooks ask the user
// (confirmation, moderator key) and report; each operation reads the store
// anew. Asking is asynchronous: the answer comes through the callback.
struct ModerationUi {
    std::function<void(const std::string& prompt, std::function<void(std::optional<bool>)>)> confirm;
    std::function<void(const std::string& area, std::vector<stewardry::ModeratorCandidate>,
                       std::function<void(std::optional<std::string>)>)>
        ask_moderator_key;
    std::function<void(const std::string& text)> error;   // an error notice
    std::function<void(const std::string& text)> status;  // the status line
    std::function<void()> rebuild;                        // re-read the rows
};

class ModerationActions {
public:
    ModerationActions(PublishGovernance publish, ModerationStore store, ModerationUi ui, std::string own_node_id);
    void approve(const ModerationRow& row);
    void reject(const ModerationRow& row);
    void freeze(const ModerationRow& row);
    void retire(const ModerationRow& row);
    void assign_moderator(const ModerationRow& row);
    void dismiss_moderators(const ModerationRow& row);
    void bulk_approve();

private:
    bool publish(const std::string& act, const std::string& area, const std::string& arg = {});
    PublishGovernance publish_;
    ModerationStore store_;
    ModerationUi ui_;
    std::string own_;
};

// ---- the reader's moderation actions ----------------------------------------

// What the reader hands in, and how the actions reach back.
struct ReaderModerationContext {
    std::string area;
    bool is_virtual = false;
    std::vector<models::Message> messages;  // the area's messages, oldest first
    std::optional<std::size_t> index;       // the message shown
    std::function<void()> reload_and_render;
    // Notices: severity "information", "warning" or "error".
    std::function<void(const std::string& text, const std::string& severity)> notify;
    std::function<void(const std::string& prompt, std::function<void(std::optional<bool>)>)> confirm;
    std::function<void(const std::string& author, const std::string& area, const database::AuthorStatus&,
                       std::function<void(std::optional<PunishChoice>)>)>
        punish;
    PublishGovernance publish;
    // Powers and store reads; empty: the governance library and the store.
    std::function<bool()> is_root;
    std::function<bool(const std::string& area)> can_moderate;
    std::function<bool(const std::string& area, const std::string& msg_id)> is_retracted;
    std::function<std::set<std::string>(const std::string& area)> retracted_ids;
    std::function<database::AuthorStatus(const std::string& area, const std::string& key)> author_status;
    std::function<std::vector<std::string>(const std::string& area)> moderators;
};

// The target first, then its replies breadth-first, each level in list
// order; every id once, so a loop of replies ends.
std::vector<const models::Message*> collect_branch(const std::vector<models::Message>& messages, std::size_t target);

void moderate_retract(const ReaderModerationContext& ctx);       // ctrl+r
void moderate_retract_tree(const ReaderModerationContext& ctx);  // ctrl+x
void moderate_block_author(const ReaderModerationContext& ctx);  // ctrl+b
void moderator_toggle(const ReaderModerationContext& ctx);       // ctrl+o

}  // namespace vesk::modals
