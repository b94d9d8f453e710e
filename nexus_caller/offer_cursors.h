// What the radio sync remembers of each hub's offers, process-wide, so that an offer over
// the radio carries what is new rather than the whole replication window.
//
// Cursors: per (store file, hub, area), the last offered id this node took (`since_id`), the time of the
// hub's last full offer and the ids the hub is known to hold (those it offered since). The
// radio sync asks a hub with "since_id" = the cursor's id, and the hub answers with what it
// stored after that message (by arrival, whatever its time stamp). A full offer (no
// "since_id") still goes out
//   - on the first poll of an area after the process starts (no cursor yet),
//   - after an offer that lists the id asked after: the hub ignored "since_id" (an older
//     hub), so its offer was the whole window and is taken as one,
//   - and once `FULL_OFFER_INTERVAL` after the last full offer, to catch anything missed.
// An offer asked with "since_id" lists only new ids, so what it lacks says nothing of what
// the hub holds: the push step then leaves out, besides what the offer lists, every id the
// hub offered since its last full offer (`hub_holds`). The cursor moves to the offer's last
// id only once nothing it offered is missing here (what could not be fetched is refused
// below), so an id fetched late is never skipped. A hub's radio offers fit one radio answer,
// so the sync walks them in pages (sync_area.cpp), the cursor moving after each page taken
// in whole (after a full offer to its first id, the window's first arrival). At most `MAX_OFFER_CURSORS` cursors are
// kept (the oldest full offer goes first) and at most `MAX_HELD_IDS` ids per cursor (past
// it the cursor goes: that area is offered whole again).
//
// Refused ids: an id the hub answered a data request without, asked on its own or with
// others none of which came (it cannot travel, the hub no longer holds it, or this node
// refused it at intake), is not asked of that hub again (for that store file) for `REFUSED_ID_TTL`. Without this a
// message too large for the radio would be asked for at every poll, forever. At most
// `MAX_REFUSED_IDS` are kept, the oldest go first.
//
// Times are monotonic seconds of the caller's clock. Thread-safe: one leaf lock, held for
// one table operation only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/database.h"

namespace vesk::nexus_caller {

inline constexpr double FULL_OFFER_INTERVAL = 3600.0;
inline constexpr double REFUSED_ID_TTL = 3600.0;
inline constexpr std::size_t MAX_OFFER_CURSORS = 1024;
inline constexpr std::size_t MAX_HELD_IDS = 20000;
inline constexpr std::size_t MAX_REFUSED_IDS = 4096;

// The "since_id" to ask `hub` with for `area` at `now`: empty for a full offer.
std::string offer_since_id(std::uint32_t hub, const std::string& area, double now);
// Takes the hub's offer for `area`, asked with `since_id`: true when it lists only what is
// new (asked with a "since_id" the offer does not list), false when it is a full offer.
bool take_offer_items(std::uint32_t hub, const std::string& area, const std::string& since_id,
                      const std::vector<vesk::database::OfferItem>& offer, double now);
// Whether the hub offered `msg_id` of `area` since its last full offer.
bool hub_holds(std::uint32_t hub, const std::string& area, const std::string& msg_id);
// Whether what the hub offered since its last full offer is still known (its cursor is kept).
bool knows_hub_holdings(std::uint32_t hub, const std::string& area);
// Moves the cursor to `msg_id` (nothing for an empty id or without a cursor).
void advance_offer_cursor(std::uint32_t hub, const std::string& area, const std::string& msg_id);

void note_refused_id(std::uint32_t hub, const std::string& area, const std::string& msg_id, double now);
bool is_refused_id(std::uint32_t hub, const std::string& area, const std::string& msg_id, double now);

// Every cursor and refused id as a whole, forgotten as in a fresh process only by the
// tests' peer (nexus_caller/tests/test_peer.h).
class OfferCursors {
    friend struct NexusCallerTestPeer;
    static void clear();
};

}  // namespace vesk::nexus_caller
