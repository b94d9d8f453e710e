// Copies of one frame that reach a node on several roads, taken once.
//
// One transmission on the own channel can reach a node more than once: on the air, over the
// broker (the uplink of every gateway that heard it, another hub's or this node's own board
// given back), and on the air again through relaying boards. Every copy is the same frame from
// the same radio sender under the same transport id (the message id of its fragments); a frame
// sent again is packed under a new transport id. A hub that answers every copy spends its air
// once per road, and a client that takes a late copy of an answer takes it for the answer to a
// later request.
//
// The rule: a frame is a copy when the same sender sent the same frame bytes under the same
// transport id within HEARD_ONCE_WINDOW seconds of the first copy heard. The window is longer
// than a broker copy's lag behind the air (a broker frame waits at most 5 s for dispatch) and far
// shorter than the 16-bit transport ids take to come round. Only the frames a table's owner
// acts on enter it (the hub's requests; the answers a client takes).
//
// Roads: a copy heard on the air is a copy only of a frame first heard on the air. A frame
// first heard over the broker never makes a later air copy a copy: anyone on a broker can
// send any sender's frame under any transport id, and its copy must not silence the radio
// node whose frame it names. A broker copy is a copy of a frame first heard on either road.
//
// Answers: the owner may file the answer it gave to the first copy (`answered`); a copy heard
// later within the window hands it back (`hear`), once per road the copies come by, so that a
// requester whose answer was lost gets it again without its request being handled twice. A
// broker copy of a frame first heard on the air gets none: it is a gateway's uplink of what
// the air brought, and the answer went to the requester on the air.
// Answers kept are bounded in bytes per road (`answer_bytes`): past it the oldest goes.
//
// Bounds: each road of first hearing (the air, the broker) has a table of its own of at most
// `per_road` entries, and inside it a sender holds at most `per_sender` (its oldest goes
// first). A road that is full forgets its expired entries, else the oldest entry of the sender
// holding the most. Entries heard first on the air therefore never give way to broker traffic,
// whatever senders the broker invents, and one sender never pushes out another's. An entry
// that has to go early only means that a later copy of its frame is taken again.
//
// The digest of a frame is a 64-bit hash keyed with a random value of the process, so that
// nobody outside can build a frame that passes for another one's copy.
//
// Thread-safe: one leaf lock, held for a lookup or an update, never while calling out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

namespace vesk::air_carrier {

inline constexpr double HEARD_ONCE_WINDOW = 20.0;
inline constexpr std::size_t HEARD_ONCE_PER_SENDER = 16;
inline constexpr std::size_t HEARD_ONCE_PER_ROAD = 1024;
// Bytes of answers kept per road of first hearing.
inline constexpr std::size_t HEARD_ONCE_ANSWER_BYTES = 1024 * 1024;
// Times one answer is handed back for the copies of one road.
inline constexpr std::uint8_t HEARD_ONCE_ANSWERS_PER_ROAD = 1;

class HeardOnce {
public:
    struct Limits {
        double window = HEARD_ONCE_WINDOW;
        std::size_t per_sender = HEARD_ONCE_PER_SENDER;
        std::size_t per_road = HEARD_ONCE_PER_ROAD;
        std::size_t answer_bytes = HEARD_ONCE_ANSWER_BYTES;
        std::uint8_t answers_per_road = HEARD_ONCE_ANSWERS_PER_ROAD;
    };
    using Bytes = std::vector<std::uint8_t>;
    // A frame as the table knows it: sender, transport id, keyed digest of the bytes.
    using Key = std::tuple<std::uint32_t, std::uint16_t, std::uint64_t>;
    struct Hearing {
        bool first = false;  // the first copy: remembered from now on
        Key key{};           // for `answered`
        bool via_broker = false;
        // A copy of a frame whose first copy was answered: that answer, to send again (only
        // as often as the limits allow); null otherwise.
        std::shared_ptr<const Bytes> answer;
    };

    HeardOnce();
    explicit HeardOnce(Limits limits);
    HeardOnce(const HeardOnce&) = delete;
    HeardOnce& operator=(const HeardOnce&) = delete;

    // Whether the frame is a first copy within the window (see "Roads" above), and for a
    // copy the answer to send again. `now` is the owner's monotonic time; an entry stamped
    // later than `now` (another clock) counts as expired.
    Hearing hear(std::uint32_t sender, std::uint16_t transport_id, std::span<const std::uint8_t> frame, bool via_broker,
                 double now);
    // hear(...).first.
    bool first_copy(std::uint32_t sender, std::uint16_t transport_id, std::span<const std::uint8_t> frame,
                    bool via_broker, double now) {
        return hear(sender, transport_id, frame, via_broker, now).first;
    }
    // Files the answer given to the first copy `heard` (nothing when its entry is gone).
    void answered(const Hearing& heard, Bytes answer);

    // Entries held on a road, and copies refused so far (tests and logs).
    std::size_t size(bool via_broker) const;
    std::uint64_t copies() const;
    // Forgets every entry (tests of a fresh process).
    void clear();

private:
    struct Entry {
        double at = 0;  // time of its first copy
        std::shared_ptr<const Bytes> answer;
        std::uint8_t handed_back[2] = {0, 0};  // answers handed back, per road of the copies
    };
    struct Road {
        std::map<Key, Entry> heard;
        // Per sender, its keys in the order heard (oldest first).
        std::map<std::uint32_t, std::deque<std::pair<double, Key>>> lanes;
        std::size_t size = 0;
        // Answers filed, oldest first, and their bytes.
        std::deque<Key> answers;
        std::size_t answer_bytes = 0;
    };

    bool live(double at, double now) const { return at <= now && now - at <= limits_.window; }
    bool seen_on(const Road& road, const Key& key, double now) const;
    void forget_oldest_of(Road& road, std::map<std::uint32_t, std::deque<std::pair<double, Key>>>::iterator lane);
    void forget_expired(Road& road, double now);
    void make_room(Road& road, std::uint32_t sender, double now);
    void forget(Road& road, const Key& key);

    const Limits limits_;
    const std::uint64_t salt_;
    mutable std::mutex mutex_;
    Road roads_[2];  // air, broker
    std::uint64_t copies_ = 0;
};

}  // namespace vesk::air_carrier
