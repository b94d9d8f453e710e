// Whether this node may post to an area: the one rule every writer of own
// messages obeys. `post` (ledger/post.h) enforces it, so a screen, the
// headless program or a tool cannot write where the rule says no; the
// screens only turn its answer into the texts they show.
//
// The rule, in this order:
//   1. "" and the exempt areas ("SYS.ANNOUNCE", "NETMAIL") are always open
//      and read nothing from the store;
//   2. an area whose state is frozen, retired or rejected takes no post from
//      anybody (a moderator or the root node included);
//   3. an author banned in the area (a ban, or the warning limit reached)
//      may not post there until the ban ends;
//   4. otherwise the post goes on; warnings in force are reported with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/database.h"

namespace vesk::ledger {

enum class PostRefusal {
    none,           // allowed
    area_closed,    // the area's state takes no posts
    author_banned,  // the author is banned in the area
};

// The answer for one area and one author.
struct PostPermission {
    PostRefusal refusal = PostRefusal::none;
    std::string area;
    // area_closed: the area's state ("frozen", "retired" or "rejected").
    std::optional<std::string> area_state;
    // author_banned: when the ban ends, Unix seconds; none or 0 for a ban without end.
    std::optional<std::int64_t> ban_until;
    // Warnings in force for the author in the area (also when allowed).
    int warnings = 0;

    bool allowed() const { return refusal == PostRefusal::none; }
    bool operator==(const PostPermission&) const = default;
};

// True for "" and the exempt areas, which are never refused.
bool always_open(std::string_view area);

// The rule over what is known already: the area, its governance state (none:
// no decision) and the author's standing there.
PostPermission may_post(std::string_view area, const std::optional<std::string>& area_state,
                        const database::AuthorStatus& author);

// The rule over the store as it is now: reads the area's state and the
// standing of `author_pubkey` (hex, any case) in it; nothing for an area that
// is always open. Errors of the store reach the caller.
PostPermission may_post(std::string_view area, std::string_view author_pubkey);

}  // namespace vesk::ledger
