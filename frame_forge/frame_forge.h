// The frame codec: the network's one wire format.
//
// Frame: a 13-byte big-endian header
//   0-1 magic 0x5456 | 2 type | 3 flags (bit 0: body compressed; always set by pack)
//   4-7 sender node number | 8-11 destination (0xFFFFFFFF: broadcast) | 12 TTL
// followed by the payload map as compact ASCII JSON (payload_json.h), deflated as
// one zlib stream (level 6, 15-bit window, memory level 8, default strategy) with
// the 501-byte preset dictionary _ZDICT.
//
// Fragment: 4-byte header (message id 2 bytes big-endian, index 1 byte, total 1
// byte) and up to mtu - 4 bytes of the frame; at most 255 fragments per frame.
// On streams (TCP, relay-paired sockets) every fragment is preceded by its length
// as 2 bytes big-endian (a stream record); a codec made for a stream may cut a
// frame that needs more than 255 fragments of mtu into wider ones
// (Options::wide_stream_fragments), which a stream reader joins by the fragment
// header alone.
//
// Threads: pack, unpack and every other static operation keep no state and run
// on any thread. An instance's reassembly and relay state (assemble_fragment,
// should_relay) must be used by one thread at a time; next_transport_id is
// indivisible and may be called from several threads (it may draw from a
// TransportIdCounter shared by every codec that sends on one board interface).
// Reassembly is bounded three ways: partial frames and their bytes per codec
// (max_partial_frames, max_partial_bytes), and the bytes of every codec of the
// process together (reassembly_budget.h), whose lock is the only one the codec
// takes. The codec writes no log; bounds that drop input are counted
// (dropped_by_bounds, also when another codec's fragment dropped one of this
// codec's partial frames) so the owner can log them.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame_forge/bytes.h"
#include "frame_forge/constants.h"
#include "frame_forge/node_id.h"
#include "frame_forge/packet_type.h"
#include "frame_forge/reassembly_budget.h"
#include "platform/clock/clock.h"

namespace vesk::frame_forge {

// A failure of the body of a received frame: inflating, UTF-8 decoding, JSON
// parsing, or a bound on network input. Header failures are std::invalid_argument.
class FrameDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Transport ids: a 16-bit sequence, each id issued in one indivisible step. One
// counter is shared by every sender on a board interface so two frames in flight
// never carry the same message id.
//
// A plain counter issues 1, 2, 3, ... (65535 followed by 0): fine where nobody but
// the peer hears the ids (a stream connection). A counter made with a `Source` issues
// what the source draws (the radio's: air_carrier/process_state.cpp); the source is
// called by one thread at a time.
class TransportIdCounter {
public:
    using Source = std::function<std::uint16_t()>;

    TransportIdCounter() = default;
    explicit TransportIdCounter(Source source) : source_(std::move(source)) {}

    std::uint16_t next() {
        std::uint16_t id = 0;
        if (source_) {
            std::lock_guard lock(source_mutex_);
            id = source_();
        } else {
            id = static_cast<std::uint16_t>((value_.fetch_add(1, std::memory_order_relaxed) + 1) & 0xFFFFu);
        }
        last_.store(id, std::memory_order_relaxed);
        return id;
    }
    // The last id issued (0 before the first).
    std::uint16_t last() const { return last_.load(std::memory_order_relaxed); }

private:
    // 2^32 is a multiple of 2^16, so wrapping of the wide value keeps the sequence.
    std::atomic<std::uint32_t> value_{0};
    std::atomic<std::uint16_t> last_{0};
    const Source source_;
    std::mutex source_mutex_;  // leaf: one draw of the source
};

// What unpack returns. Supports structured bindings.
struct UnpackedFrame {
    PacketType packet_type;
    NodeNum sender;
    NodeNum dest;
    std::uint8_t ttl;
    nlohmann::ordered_json payload;
};

class FrameForge {
public:
    static constexpr std::uint16_t MAGIC = frame_forge::MAGIC;
    static constexpr std::uint32_t BROADCAST_ADDR = frame_forge::BROADCAST_ADDR;
    static constexpr std::uint8_t DEFAULT_TTL = frame_forge::DEFAULT_TTL;
    static constexpr std::size_t LENGTH_PREFIX_SIZE = frame_forge::LENGTH_PREFIX_SIZE;
    static constexpr std::string_view PROTOCOL_VERSION = frame_forge::PROTOCOL_VERSION;
    static constexpr std::string_view PROTOCOL_MIN_COMPATIBLE = frame_forge::PROTOCOL_MIN_COMPATIBLE;
    static constexpr std::string_view PROTOCOL_FROZEN_SINCE = frame_forge::PROTOCOL_FROZEN_SINCE;

    // The preset compression dictionary, 501 bytes of ASCII, the same on every node.
    static const std::string_view _ZDICT;
    // Its Adler-32, the dictionary id in every body pack writes.
    static std::uint32_t zdict_adler32();

    struct Options {
        int mtu = DEFAULT_MTU;
        double dedup_window = DEFAULT_DEDUP_WINDOW;
        // Monotonic time of reassembly expiry and relay de-duplication; tests set their own.
        std::shared_ptr<clock::Clock> clock = clock::system_clock();
        std::shared_ptr<TransportIdCounter> transport_ids;  // empty: a counter of its own
        std::size_t max_partial_frames = MAX_PARTIAL_FRAMES;
        std::size_t max_partial_bytes = MAX_PARTIAL_BYTES;
        std::size_t max_seen = 8192;  // relay de-duplication keys kept at most
        // Shared by the codecs whose partial frames count against one bound;
        // empty: ReassemblyBudget::process().
        std::shared_ptr<ReassemblyBudget> budget;
        // Streams only: a frame that would need more than MAX_FRAGMENTS fragments of
        // mtu (or any frame, for an mtu without room past the header) is cut into
        // wider fragments instead, as wide as 255 of them need and at most
        // MAX_STREAM_FRAGMENT (what a length prefix carries). A radio could not carry
        // them: off for every codec that sends on the air.
        bool wide_stream_fragments = false;
    };

    explicit FrameForge(int mtu = DEFAULT_MTU, double dedup_window = DEFAULT_DEDUP_WINDOW);
    explicit FrameForge(Options options);
    FrameForge(const FrameForge&) = delete;
    FrameForge& operator=(const FrameForge&) = delete;
    FrameForge(FrameForge&&) noexcept;
    FrameForge& operator=(FrameForge&&) noexcept;
    ~FrameForge();

    // The MTU from a settings value: an integer, or a real number truncated; text,
    // booleans, null and the rest are refused with std::invalid_argument.
    static int mtu_from_setting(const nlohmann::ordered_json& value);

    // Largest fragment, its header included.
    int mtu;

    // ---- node ids (see node_id.h) ----
    static std::optional<NodeNum> try_normalize_node_id(const NodeIdArg& id) {
        return frame_forge::try_normalize_node_id(id);
    }
    static NodeNum _normalize_node_id(const NodeIdArg& id) { return frame_forge::_normalize_node_id(id); }
    static std::string format_node_id(std::int64_t node) { return frame_forge::format_node_id(node); }
    static bool is_broadcast(std::int64_t dest) { return frame_forge::is_broadcast(dest); }

    // The next transport id of this codec (or of its shared counter).
    std::uint16_t next_transport_id();
    const std::shared_ptr<TransportIdCounter>& transport_id_counter() const { return transport_ids_; }

    // ---- frames ----
    // packet_type: any number 0-255 packs (std::invalid_argument outside). A node id
    // given as a number keeps its low 32 bits; text goes through _normalize_node_id
    // (text that is no node id becomes 0). No destination: broadcast. No TTL:
    // DEFAULT_TTL; a TTL keeps its low 8 bits. The payload must be a JSON object
    // (std::invalid_argument otherwise, as for values JSON cannot represent).
    static Bytes pack(int packet_type, const NodeIdArg& sender_node_id, const nlohmann::ordered_json& payload_dict,
                      const std::optional<NodeIdArg>& dest_node_id = std::nullopt,
                      std::optional<std::int64_t> ttl = std::nullopt);

    // Throws std::invalid_argument for a short frame, a wrong magic and an unknown
    // type (in that order), FrameDecodeError for a body that does not inflate, is
    // not UTF-8 or not JSON, or breaks a bound (16 MiB inflated, nesting depth).
    static UnpackedFrame unpack(ByteView raw_bytes);
    static UnpackedFrame unpack(std::string_view raw_bytes) { return unpack(as_bytes(raw_bytes)); }

    // ---- fragments ----
    // Throws std::invalid_argument when the frame does not fit 255 fragments (with
    // wide_stream_fragments: 255 fragments of MAX_STREAM_FRAGMENT bytes).
    std::vector<Bytes> fragment_payload(std::int64_t msg_id, ByteView payload) const;
    // The stream records of one frame appended to `out`: each fragment of
    // fragment_payload behind its 2-byte big-endian length.
    void append_stream_records(Bytes& out, std::int64_t msg_id, ByteView payload) const;

    // Files one received fragment; the joined frame when it completed one. A partial
    // frame expires `timeout` seconds after its latest fragment.
    //
    // `side`: the fragment came by the lesser road of a budget with a side lane
    // (reassembly_budget.h). Such a fragment never ends nor overwrites what the main road
    // brought: one naming another count for a partial frame holding main-road fragments,
    // or an index the main road filled, is left out. Past a bound of the codec it makes
    // room only by dropping partial frames of the side lane (which also go first when the
    // main road needs room).
    // `accept_mixed`: asked of a frame that completes from both roads; a frame it refuses
    // was spoiled by the side road: nothing is returned, and the main road's fragments are
    // filed again as a partial frame, so that the main road's own fragments still complete it.
    std::optional<Bytes> assemble_fragment(ByteView raw_packet, double timeout = REASSEMBLY_TIMEOUT, bool side = false,
                                           const std::function<bool(ByteView)>& accept_mixed = {});
    std::optional<Bytes> assemble_fragment(std::string_view raw_packet, double timeout = REASSEMBLY_TIMEOUT) {
        return assemble_fragment(as_bytes(raw_packet), timeout);
    }
    // Drops the partial frames that hold side-lane fragments only; how many went.
    std::size_t drop_side_partials();
    void _cleanup_stale_buffers(double timeout);

    // Partial frames held, their chunk bytes, and how many partial frames the
    // bounds on reassembly have dropped so far.
    std::size_t partial_frames() const;
    std::size_t partial_bytes() const;
    std::uint64_t dropped_by_bounds() const;
    // The partial frames at a glance (one look under the budget's lock): how many, the
    // bytes charged for them to the budget, and the most fragments one of them holds
    // (how far the sender came with its furthest frame).
    struct PartialSummary {
        std::size_t frames = 0;
        std::size_t charged = 0;
        std::size_t most_fragments = 0;
        std::size_t side_charged = 0;  // of `charged`, the side lane's
    };
    PartialSummary partial_summary() const;
    const std::shared_ptr<ReassemblyBudget>& reassembly_budget() const;

    // Throws std::overflow_error for a fragment longer than 65,535 bytes.
    static Bytes length_prefix(ByteView frag);
    // Big-endian unsigned value of the given bytes (at most 8).
    static std::uint64_t parse_length_prefix(ByteView raw_len);
    // Whether a length read from a stream can be a fragment: at least a fragment
    // header, at most what a length prefix carries. Readers drop the connection otherwise.
    static bool is_valid_stream_fragment_length(std::uint64_t length) {
        return length >= FRAGMENT_HEADER_SIZE && length <= MAX_STREAM_FRAGMENT;
    }
    // The number of fragments a fragment's header says its frame has; 0 for bytes too short
    // to hold a header.
    static int fragment_total(ByteView raw) { return raw.size() < FRAGMENT_HEADER_SIZE ? 0 : raw[3]; }

    // ---- send priorities, coalescing, relay decisions ----
    // Smaller leaves earlier; 9 for types not in the table.
    static int priority_of(int packet_type);
    static bool is_coalesced_type(int packet_type) { return packet_type == ACK || packet_type == SYNC_OFFER; }

    // Pending frames are tuple-like: element 0 the packet type, element 1 the
    // destination; further elements travel along untouched.
    template <class Pending>
    static std::vector<Pending> sort_by_priority(const std::vector<Pending>& packets) {
        std::vector<Pending> out = packets;
        std::stable_sort(out.begin(), out.end(), [](const Pending& a, const Pending& b) {
            return priority_of(static_cast<int>(std::get<0>(a))) < priority_of(static_cast<int>(std::get<0>(b)));
        });
        return out;
    }

    // Keeps only the newest ACK and SYNC_OFFER per (type, destination), placed where
    // its key first appeared among the coalesced ones, after the frames that are not
    // coalesced; then sorts by priority.
    template <class Pending>
    static std::vector<Pending> coalesce_pending(const std::vector<Pending>& packets) {
        using Dest = std::decay_t<decltype(std::get<1>(std::declval<const Pending&>()))>;
        std::vector<Pending> result;
        std::vector<Pending> coalesced;
        std::map<std::pair<int, Dest>, std::size_t> slot;
        for (const auto& p : packets) {
            int type = static_cast<int>(std::get<0>(p));
            if (is_coalesced_type(type)) {
                auto key = std::make_pair(type, std::get<1>(p));
                auto it = slot.find(key);
                if (it == slot.end()) {
                    slot.emplace(key, coalesced.size());
                    coalesced.push_back(p);
                } else {
                    coalesced[it->second] = p;
                }
            } else {
                result.push_back(p);
            }
        }
        result.insert(result.end(), coalesced.begin(), coalesced.end());
        return sort_by_priority(result);
    }

    // True (and recorded) when a packet is to be forwarded: TTL left and the pair
    // (sender, transport id AND 0xFFFF) not let through within the window.
    bool should_relay(const NodeIdArg& sender_id, std::int64_t transport_id, std::int64_t ttl);
    void _cleanup_seen();
    std::size_t seen_count() const { return seen_.size(); }

    static std::int64_t decrement_ttl(std::int64_t ttl) { return ttl > 1 ? ttl - 1 : 0; }

private:
    double now() const { return clock_->now(); }
    // Frame bytes per fragment for a frame of `size` bytes; throws as fragment_payload.
    std::size_t fragment_room(std::size_t size) const;

    bool wide_stream_fragments_;
    double dedup_window_;
    std::shared_ptr<clock::Clock> clock_;  // never null
    std::shared_ptr<TransportIdCounter> transport_ids_;
    std::size_t max_partial_frames_;
    std::size_t max_partial_bytes_;
    std::size_t max_seen_;
    // _reassemble_buffer: partial frames by message id, guarded by the budget's
    // lock (another codec's fragment may drop one); on the heap so that the
    // budget's references to it survive a move of the codec.
    std::unique_ptr<ReassemblyBudget::Holder> rx_;
    std::map<std::pair<NodeNum, std::uint16_t>, double> seen_;  // _seen_recently
};

// One frame that several readers on one receive path look at (a log label,
// then the frame's handler): while the scope lives on a thread, the first
// unpack of exactly these bytes (the same buffer) after unpacked() takes over
// the result unpacked() made, so the frame is inflated and parsed once. Scopes
// nest; each belongs to the thread that made it.
class UnpackScope {
public:
    explicit UnpackScope(ByteView frame);
    ~UnpackScope();
    UnpackScope(const UnpackScope&) = delete;
    UnpackScope& operator=(const UnpackScope&) = delete;

    // The frame unpacked (once), or nothing when it does not decode.
    const UnpackedFrame* unpacked();

private:
    friend class FrameForge;
    ByteView frame_;
    bool done_ = false;
    bool handed_over_ = false;
    std::optional<UnpackedFrame> result_;
    std::exception_ptr error_;
    UnpackScope* outer_;
};

// A node id read from a payload or settings value: text or an integer as
// try_normalize_node_id reads them; a value of any other kind counts as absent.
std::optional<NodeNum> node_id_from_json(const nlohmann::ordered_json& value);

// The same class under its second name.
using ProprietaryPacker = FrameForge;

}  // namespace vesk::frame_forge
