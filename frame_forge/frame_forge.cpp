/*
 * Converts payloads to binary frames and back, and cuts frames into fragments that can be rejoined
 * at the other end. pack writes a 13-byte header and a deflated JSON body, and unpack checks and
 * reverses that. fragment_payload splits a frame, while assemble_fragment files arriving pieces in
 * a per-codec Holder until one frame is whole. Holders that share a ReassemblyBudget also share
 * its mutex and byte limits, so filing a fragment in one codec can evict a partial frame of
 * another. Relay deduplication keeps its own table of seen pairs.
 */
#include "frame_forge/frame_forge.h"

#include <zlib.h>

#include <algorithm>
#include <bitset>
#include <cassert>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "frame_forge/payload_json.h"
#include "platform/text/utf8.h"

namespace vesk::frame_forge {
namespace {

using nlohmann::ordered_json;

// 29 members of an unclosed object, then eight common strings, each followed by
// a comma. Every byte matters: the compressed streams of all nodes depend on it.
constexpr char kZdict[] = R"({"from_user":"","from_node":"","to_user":"","to_node":"","subject":"",)"
                          R"("timestamp":0,"body":"","area":"","area_name":"","msg_id":"","msg_ids":[],)"
                          R"("hash":"","offer":[],"signature":"","from_pubkey":"","is_verified":true,)"
                          R"("encrypted_body":"","sender_enc_pubkey":"","available_areas":[],)"
                          R"("subscriptions":[],"name":"","title":"","command":"","reply_to_id":"",)"
                          R"("is_read":false,"is_personal":false,"since_id":"","messages":[],"status":"OK",)"
                          R"("NETMAIL","SYS.ANNOUNCE","%JOIN ","%LEAVE ","%LIST","RU.","SU.","VESK7.",)";
// sizeof counts the terminating zero, which is not part of the dictionary; hence the - 1 wherever
// its length is passed.
static_assert(sizeof(kZdict) - 1 == 501, "the preset dictionary is 501 bytes");

// Deeper payloads are refused on reading: no sender of this protocol nests more
// than a few levels, and callers walk payloads recursively.
constexpr int kMaxPayloadDepth = 512;

const Bytef* zdict_bytes() { return reinterpret_cast<const Bytef*>(kZdict); }

// Big-endian, and bits above the low 16 are dropped: 0x5456 is written as 54 56.
void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFFu);
}
// No bounds check: the caller must know that at + 1 lies inside b. unpack and assemble_fragment
// compare the length with their header size first.
std::uint32_t get16(ByteView b, std::size_t at) { return (static_cast<std::uint32_t>(b[at]) << 8) | b[at + 1]; }
std::uint32_t get32(ByteView b, std::size_t at) { return (get16(b, at) << 16) | get16(b, at + 2); }

// Numbers are cut to their low 32 bits instead of being refused, so -1 becomes 0xFFFFFFFF, the
// broadcast address. Other forms go through _normalize_node_id.
NodeNum node_for_header(const NodeIdArg& id) {
    if (id.is_number()) {
        return static_cast<NodeNum>(static_cast<std::uint64_t>(id.number()) & 0xFFFFFFFFu);
    }
    return _normalize_node_id(id);
}

std::string zlib_error(const char* what, int code, const z_stream& zs) {
    std::string text = "inflate: ";
    text += what;
    text += " (";
    // zlib leaves msg null for some errors; zError then supplies the general text for the code.
    text += zs.msg != nullptr ? zs.msg : zError(code);
    text += ")";
    return text;
}

// One deflate and one inflate stream per thread, reset before every frame.
// deflateReset/inflateReset give a stream in the state of a new one (no history
// crosses frames; the bytes written are those of a fresh compressor) while the
// window and hash tables stay allocated: allocating and freeing them per frame
// costs more than compressing a small payload.
class Compressor {
public:
    static Compressor& for_this_thread() {
        thread_local Compressor c;
        return c;
    }
    // Returns a stream ready for exactly one frame, with the dictionary loaded. If the reset
    // fails, discard() clears ready_, so the repeated call takes the initialising branch and
    // cannot recurse further.
    z_stream& stream() {
        if (!ready_) {
            zs_ = z_stream{};
            // Level, window size, memory level and strategy all influence the compressed bytes.
            // Changing one alters the frames written, although any inflater could still read them.
            if (deflateInit2(&zs_, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
                throw std::runtime_error("deflate: cannot initialise");
            }
            ready_ = true;
        } else if (deflateReset(&zs_) != Z_OK) {
            discard();
            return stream();
        }
        // A reset also forgets the dictionary, so it is set again for every frame, before the
        // first deflate call as zlib requires.
        if (deflateSetDictionary(&zs_, zdict_bytes(), sizeof(kZdict) - 1) != Z_OK) {
            discard();
            throw std::runtime_error("deflate: cannot set dictionary");
        }
        return zs_;
    }
    // Can be called repeatedly. After a failed frame it makes the next stream() start from a new
    // state.
    void discard() {
        if (ready_) deflateEnd(&zs_);
        ready_ = false;
    }
    ~Compressor() { discard(); }

private:
    z_stream zs_{};
    bool ready_ = false;
};

class Inflater {
public:
    static Inflater& for_this_thread() {
        thread_local Inflater i;
        return i;
    }
    // No dictionary is set here: a zlib stream names the one it needs, and inflate_body supplies
    // it when inflate asks.
    z_stream& stream() {
        if (!ready_) {
            zs_ = z_stream{};
            if (inflateInit2(&zs_, 15) != Z_OK) throw FrameDecodeError("inflate: cannot initialise");
            ready_ = true;
        } else if (inflateReset(&zs_) != Z_OK) {
            inflateEnd(&zs_);
            ready_ = false;
            return stream();
        }
        return zs_;
    }
    ~Inflater() {
        if (ready_) inflateEnd(&zs_);
    }

private:
    z_stream zs_{};
    bool ready_ = false;
};

FrameDecodeError inflated_too_large(std::size_t limit);

// Inflates a zlib stream into `out` (whose size is kept as capacity between
// calls; the text is its first `produced` bytes), at most `limit` bytes. Bytes after the end of the
// stream are ignored; a stream that stops early yields what was inflated so far.
std::size_t inflate_body(ByteView body, std::string& out, std::size_t limit) {
    z_stream& zs = Inflater::for_this_thread().stream();
    std::size_t produced = 0;
    zs.next_in = const_cast<Bytef*>(body.data());
    zs.avail_in = static_cast<uInt>(body.size());
    if (out.size() < 4096) out.resize(4096);
    for (;;) {
        if (produced == out.size()) {
            // The buffer may grow to limit + 1 bytes, so that output of exactly limit bytes can be
            // told from more. With a limit of 1048576 the size doubles from 4096 to 1048576, then
            // to 1048577; filling that last byte proves the excess.
            if (out.size() > limit) throw inflated_too_large(limit);
            out.resize(std::min(out.size() * 2, limit + 1));
        }
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(out.size() - produced);
        int ret = inflate(&zs, Z_NO_FLUSH);
        produced = out.size() - zs.avail_out;
        if (ret == Z_NEED_DICT) {
            // After Z_NEED_DICT, adler holds the checksum of the dictionary the sender used.
            // Comparing it first gives a clear error for a foreign dictionary; after setting ours,
            // the loop resumes the same stream.
            if (zs.adler != FrameForge::zdict_adler32()) {
                throw FrameDecodeError("inflate: stream asks for another preset dictionary");
            }
            int set = inflateSetDictionary(&zs, zdict_bytes(), sizeof(kZdict) - 1);
            if (set != Z_OK) throw FrameDecodeError(zlib_error("cannot set dictionary", set, zs));
            continue;
        }
        if (ret == Z_STREAM_END) break;
        if (ret == Z_OK || ret == Z_BUF_ERROR) {
            // Unused output space shows that inflate had nothing left to write. When the output is
            // full instead, data may still be pending, so the loop goes on, enlarges the buffer
            // and calls inflate again even with no input left.
            if (zs.avail_in == 0 && zs.avail_out != 0) break;  // input used up: the stream stops early
            if (ret == Z_BUF_ERROR && zs.avail_out != 0) break;
            continue;
        }
        throw FrameDecodeError(zlib_error("invalid stream", ret, zs));
    }
    // Needed when the stream ends in the very call that passes the limit, because the check at the
    // top of the loop is not reached then.
    if (produced > limit) throw inflated_too_large(limit);
    return produced;
}

FrameDecodeError inflated_too_large(std::size_t limit) {
    if (limit == MAX_INFLATED_PAYLOAD) return FrameDecodeError("inflated payload exceeds 16 MiB");
    return FrameDecodeError("inflated payload exceeds " + std::to_string(limit) + " bytes (" +
                            std::to_string(MAX_INFLATE_RATIO) + " times the frame)");
}

// The bounds of one frame's payload, in proportion to its size (see constants.h).
std::size_t inflate_limit(std::size_t compressed) {
    // The comparison comes before the multiplication, so the product cannot overflow. 100
    // compressed bytes give 25600, raised to 1 MiB; 10000 give 2560000; from 65536 on the result
    // is 16 MiB.
    const std::size_t room =
        compressed > MAX_INFLATED_PAYLOAD / MAX_INFLATE_RATIO ? MAX_INFLATED_PAYLOAD : compressed * MAX_INFLATE_RATIO;
    return std::clamp(room, MIN_INFLATE_ALLOWANCE, MAX_INFLATED_PAYLOAD);
}
std::size_t payload_value_limit(std::size_t frame_bytes) {
    // Same shape as inflate_limit: a 1000-byte frame gives 16000, raised to 65536; 10000 bytes
    // give 160000; from 65536 bytes on the limit is 1048576 values.
    const std::size_t room = frame_bytes > MAX_PAYLOAD_VALUES / PAYLOAD_VALUES_PER_BYTE
                                 ? MAX_PAYLOAD_VALUES
                                 : frame_bytes * PAYLOAD_VALUES_PER_BYTE;
    return std::clamp(room, MIN_PAYLOAD_VALUES, MAX_PAYLOAD_VALUES);
}

// Per-thread buffer for inflated text; a large one is given back after use.
struct Scratch {
    std::string text;
    ~Scratch() = default;
    void trim() {
        // Swapping with an empty string releases the memory, which clear() need not do. Text of up
        // to 256 KiB stays allocated for the next frame on this thread.
        if (text.size() > (256u << 10)) std::string().swap(text);
    }
};

// Strict UTF-8: no overlong forms, surrogates or values above U+10FFFF.
void check_utf8(std::string_view s) {
    const std::optional<text::Utf8Error> err = text::find_invalid_utf8(s);
    if (!err) return;
    const char* what = "invalid sequence";
    switch (err->fault) {
        case text::Utf8Fault::invalid_start:
            what = "invalid start byte";
            break;
        case text::Utf8Fault::truncated:
            what = "truncated sequence";
            break;
        case text::Utf8Fault::invalid_continuation:
            what = "invalid continuation byte";
            break;
        case text::Utf8Fault::invalid_sequence:
        case text::Utf8Fault::none:
            break;
    }
    throw FrameDecodeError(std::string("payload is not valid UTF-8 (") + what + " at " + std::to_string(err->at) + ")");
}

}  // namespace

// One codec's partial frames. Every member is guarded by budget->mu_ except
// `dropped`, which the owner reads without it.
struct ReassemblyBudget::Holder {
    struct Partial {
        int total = 0;
        std::map<int, Bytes> chunks;
        double ts = 0;               // time of the latest fragment
        std::uint64_t touch = 0;     // key in the age list of its lane (0: not filed yet)
        std::size_t bytes = 0;       // chunk bytes
        std::size_t charge = 0;      // bytes charged to the budget
        bool side = false;           // charged to the side lane: no main-road fragment yet
        std::bitset<256> from_main;  // indexes the main road filled
    };

    explicit Holder(std::shared_ptr<ReassemblyBudget> b) : budget(std::move(b)) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
        // Other codecs may be evicting through the age lists at this moment. Under the lock, every
        // entry that points here is removed before the object goes.
        std::lock_guard lock(budget->mu_);
        while (!buffers.empty()) drop(buffers.begin());
    }

    // The list depends on rec.side, so an entry must leave its old list before side changes.
    std::map<std::uint64_t, std::pair<Holder*, int>>& ages_of(const Partial& rec) {
        return rec.side ? budget->side_by_age_ : budget->by_age_;
    }

    // Adds the payload bytes to the codec's own total and payload plus CHUNK_OVERHEAD per chunk to
    // the budget, so even empty fragments cost something. Pass 0 chunks when replacing the content
    // of a slot already charged.
    void charge(Partial& rec, std::size_t chunk_bytes, std::size_t chunks) {
        const std::size_t c = chunk_bytes + chunks * CHUNK_OVERHEAD;
        rec.bytes += chunk_bytes;
        buffered_bytes += chunk_bytes;
        rec.charge += c;
        budget->bytes_ += c;
        if (rec.side) budget->side_bytes_ += c;
    }
    // Exact mirror of charge(): the size and chunk count must be those charged earlier, or the
    // unsigned totals would wrap below zero.
    void uncharge(Partial& rec, std::size_t chunk_bytes, std::size_t chunks) {
        const std::size_t c = chunk_bytes + chunks * CHUNK_OVERHEAD;
        assert(rec.bytes >= chunk_bytes && rec.charge >= c && "only bytes charged before are taken back");
        assert(buffered_bytes >= chunk_bytes && budget->bytes_ >= c);
        rec.bytes -= chunk_bytes;
        buffered_bytes -= chunk_bytes;
        rec.charge -= c;
        budget->bytes_ -= c;
        if (rec.side) {
            assert(budget->side_bytes_ >= c);
            budget->side_bytes_ -= c;
        }
    }

    // Marks a partial frame as the one touched last, process-wide.
    void touch(int id, Partial& rec) {
        auto& ages = ages_of(rec);
        // One counter serves both lanes, so a record moved to the other lane also gets a key
        // greater than any already there.
        const std::uint64_t key = ++budget->next_touch_;
        assert((ages.empty() || ages.rbegin()->first < key) && "touch keys only grow");
        // The newest key goes last: the end is the place, and the entry's node is
        // reused rather than allocated again for every fragment.
        if (rec.touch != 0) {
            auto node = ages.extract(rec.touch);
            node.key() = key;
            ages.insert(ages.end(), std::move(node));
        } else {
            ages.emplace_hint(ages.end(), key, std::make_pair(this, id));
        }
        rec.touch = key;
    }

    // A side-lane partial frame that the main road joins becomes one of the main lane.
    void promote(Partial& rec) {
        if (!rec.side) return;
        if (rec.touch != 0) budget->side_by_age_.erase(rec.touch);
        assert(budget->side_bytes_ >= rec.charge);
        budget->side_bytes_ -= rec.charge;
        rec.side = false;
        rec.touch = 0;
    }

    // The age entry goes first, since finding it needs the record's side and touch. Afterwards the
    // iterator and every reference into the record are invalid. The dropped counter is not raised
    // here: completed and expired frames also pass through, so callers count what they consider
    // lost.
    void drop(std::map<int, Partial>::iterator it) {
        assert(it != buffers.end());
        assert(budget->bytes_ >= it->second.charge && buffered_bytes >= it->second.bytes &&
               "a partial frame's bytes are part of both totals");
        if (it->second.touch != 0) ages_of(it->second).erase(it->second.touch);
        budget->bytes_ -= it->second.charge;
        if (it->second.side) {
            assert(budget->side_bytes_ >= it->second.charge);
            budget->side_bytes_ -= it->second.charge;
        }
        buffered_bytes -= it->second.bytes;
        buffers.erase(it);
    }

    // Drops this codec's oldest partial frame other than `keep_id`, of the side lane if
    // there is one, else (unless `only_side`) of the main lane.
    bool evict_oldest_except(int keep_id, bool only_side = false) {
        auto oldest = buffers.end();
        for (auto it = buffers.begin(); it != buffers.end(); ++it) {
            if (it->first == keep_id) continue;
            if (only_side && !it->second.side) continue;
            // Lane takes precedence over age: a side record replaces a main one as candidate even
            // if touched later, and keys are compared only within one lane.
            if (oldest == buffers.end() || (it->second.side && !oldest->second.side) ||
                (it->second.side == oldest->second.side && it->second.touch < oldest->second.touch))
                oldest = it;
        }
        // False means nothing else may be evicted, which ends the callers' loops even if the bound
        // is still exceeded.
        if (oldest == buffers.end()) return false;
        drop(oldest);
        dropped.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    // Drops the partial frames touched least recently, of any codec, until the
    // budget holds: each lane within its own bound, the one being filed (this
    // codec's `keep_id`) last. False when that one had to go too.
    bool keep_within_budget(int keep_id) {
        const auto within = [&](std::map<std::uint64_t, std::pair<Holder*, int>>& ages, auto over) {
            while (over()) {
                auto victim = ages.begin();
                // The record being filed has at most one entry in a list, so this passes over one
                // element at the most.
                while (victim != ages.end() && victim->second.first == this && victim->second.second == keep_id)
                    ++victim;
                Holder* owner = this;
                int id = keep_id;
                if (victim != ages.end()) {
                    owner = victim->second.first;
                    id = victim->second.second;
                }
                // Every entry of an age list names a partial frame its codec holds.
                assert(owner->buffers.contains(id));
                // The owner may be another codec. Changing its records here is allowed because all
                // holders of this budget use the same mutex. For victims other than keep_id the
                // loop continues until the lane fits.
                owner->drop(owner->buffers.find(id));
                owner->dropped.fetch_add(1, std::memory_order_relaxed);
                budget->evicted_.fetch_add(1, std::memory_order_relaxed);
                // The caller's iterator and references to this record are now dangling, so it must
                // return without using them.
                if (owner == this && id == keep_id) return false;
            }
            return true;
        };
        ReassemblyBudget& b = *budget;
        if (!within(b.side_by_age_, [&b] { return b.side_bytes_ > b.side_limit_; })) return false;
        // bytes_ includes the side lane, so the main lane's use is the difference of the two
        // totals.
        return within(b.by_age_, [&b] { return b.bytes_ - b.side_bytes_ > b.main_limit_locked(); });
    }

    void cleanup(double now, double timeout) {
        for (auto it = buffers.begin(); it != buffers.end();) {
            // A record exactly timeout seconds old is still kept.
            if (now - it->second.ts > timeout) {
                // Stepping on before the drop keeps the loop iterator valid, because erasing from
                // a std::map invalidates only the erased element.
                auto dead = it++;
                drop(dead);
            } else {
                ++it;
            }
        }
    }

    std::shared_ptr<ReassemblyBudget> budget;
    std::map<int, Partial> buffers;
    std::size_t buffered_bytes = 0;
    std::atomic<std::uint64_t> dropped{0};
};

std::shared_ptr<ReassemblyBudget> ReassemblyBudget::share(const std::shared_ptr<ReassemblyBudget>& from,
                                                          std::size_t bytes, std::size_t side_bytes) {
    // The parent sets aside both parts together: 8 MiB plus a side part of 2 MiB takes 10 MiB from
    // it.
    auto out = share(from, bytes + side_bytes);
    std::lock_guard lock(out->mu_);
    out->side_limit_ = side_bytes;
    return out;
}

std::shared_ptr<ReassemblyBudget> ReassemblyBudget::share(const std::shared_ptr<ReassemblyBudget>& from,
                                                          std::size_t bytes) {
    auto out = std::make_shared<ReassemblyBudget>(bytes);
    if (!from) return out;
    {
        std::lock_guard lock(from->mu_);
        // Must equal the amount the destructor gives back, or the parent's shared_out_ would
        // drift.
        from->shared_out_ += bytes;
    }
    // Set only after the reservation, since the destructor returns bytes only when a parent is
    // set. The pointer also keeps the parent alive until then.
    out->parent_ = from;
    return out;
}

ReassemblyBudget::~ReassemblyBudget() {
    // No codec holds this budget any more (each keeps it alive): its partial frames are gone.
    if (!parent_) return;
    std::lock_guard lock(parent_->mu_);
    assert(parent_->shared_out_ >= max_bytes_);
    parent_->shared_out_ -= max_bytes_;
}

const std::shared_ptr<ReassemblyBudget>& ReassemblyBudget::process() {
    // Never destroyed: codecs of other static objects may still end after main.
    static const auto* budget = new std::shared_ptr<ReassemblyBudget>(std::make_shared<ReassemblyBudget>());
    return *budget;
}

const std::string_view FrameForge::_ZDICT{kZdict, sizeof(kZdict) - 1};

std::uint32_t FrameForge::zdict_adler32() {
    // adler32 with a null buffer returns the required start value, 1. The sum is computed once and
    // then used to recognise our dictionary in received streams.
    static const std::uint32_t value =
        static_cast<std::uint32_t>(adler32(adler32(0L, Z_NULL, 0), zdict_bytes(), sizeof(kZdict) - 1));
    return value;
}

FrameForge::FrameForge(int mtu_, double dedup_window)
    : FrameForge(Options{.mtu = mtu_, .dedup_window = dedup_window}) {}

// Missing clock, counter or budget options are replaced by defaults. Both count limits are raised
// to at least 1: with 0, assemble_fragment could never file a frame, and should_relay would look
// for the oldest entry of an empty table and erase its end iterator.
FrameForge::FrameForge(Options options)
    : mtu(options.mtu),
      wide_stream_fragments_(options.wide_stream_fragments),
      dedup_window_(options.dedup_window),
      clock_(options.clock ? std::move(options.clock) : clock::system_clock()),
      transport_ids_(options.transport_ids ? std::move(options.transport_ids) : std::make_shared<TransportIdCounter>()),
      max_partial_frames_(std::max<std::size_t>(options.max_partial_frames, 1)),
      max_partial_bytes_(options.max_partial_bytes),
      max_seen_(std::max<std::size_t>(options.max_seen, 1)),
      rx_(std::make_unique<ReassemblyBudget::Holder>(options.budget ? std::move(options.budget)
                                                                    : ReassemblyBudget::process())) {}

// The Holder sits behind a unique_ptr, so its address, which the age lists store, survives the
// move. A moved-from codec has no Holder, and its reassembly methods must not be called.
FrameForge::FrameForge(FrameForge&&) noexcept = default;
FrameForge& FrameForge::operator=(FrameForge&&) noexcept = default;
FrameForge::~FrameForge() = default;

std::size_t FrameForge::partial_frames() const {
    // Locking is needed even for reading, as another codec on the same budget may evict from these
    // buffers at any time.
    std::lock_guard lock(rx_->budget->mu_);
    return rx_->buffers.size();
}

std::size_t FrameForge::partial_bytes() const {
    std::lock_guard lock(rx_->budget->mu_);
    return rx_->buffered_bytes;
}

FrameForge::PartialSummary FrameForge::partial_summary() const {
    std::lock_guard lock(rx_->budget->mu_);
    PartialSummary out;
    out.frames = rx_->buffers.size();
    for (const auto& [id, rec] : rx_->buffers) {
        // Charges include the per-chunk overhead, so this can exceed partial_bytes().
        out.charged += rec.charge;
        out.most_fragments = std::max(out.most_fragments, rec.chunks.size());
        if (rec.side) out.side_charged += rec.charge;
    }
    return out;
}

std::size_t FrameForge::drop_side_partials() {
    std::lock_guard lock(rx_->budget->mu_);
    std::size_t n = 0;
    for (auto it = rx_->buffers.begin(); it != rx_->buffers.end();) {
        // Frames that a main-road fragment has joined are no longer side frames and stay, together
        // with any side chunks they hold.
        if (it->second.side) {
            rx_->drop(it++);
            ++n;
        } else {
            ++it;
        }
    }
    rx_->dropped.fetch_add(n, std::memory_order_relaxed);
    return n;
}

std::uint64_t FrameForge::dropped_by_bounds() const { return rx_->dropped.load(std::memory_order_relaxed); }

const std::shared_ptr<ReassemblyBudget>& FrameForge::reassembly_budget() const { return rx_->budget; }

// Checks only the type and the int range; zero and negative values pass, and fragment_room decides
// what they mean.
int FrameForge::mtu_from_setting(const ordered_json& value) {
    if (value.is_number_integer()) {
        // is_number_integer() is true for unsigned values as well. They are read separately
        // because one above the signed 64-bit range would change its value in the signed read.
        if (value.is_number_unsigned()) {
            auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT32_MAX)) throw std::invalid_argument("mtu is out of range");
            return static_cast<int>(u);
        }
        auto i = value.get<std::int64_t>();
        if (i < INT32_MIN || i > INT32_MAX) throw std::invalid_argument("mtu is out of range");
        return static_cast<int>(i);
    }
    if (value.is_number_float()) {
        double d = std::trunc(value.get<double>());
        // Fractions are cut off, so 199.9 gives 199. The negated test also refuses NaN, for which
        // every comparison is false.
        if (!(d >= INT32_MIN && d <= INT32_MAX)) throw std::invalid_argument("mtu is out of range");
        return static_cast<int>(d);
    }
    throw std::invalid_argument("mtu must be an integer");
}

std::optional<NodeNum> node_id_from_json(const ordered_json& value) {
    if (value.is_string()) return try_normalize_node_id(value.get_ref<const std::string&>());
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        // 4294967295 is the largest number accepted; 4294967296 gives no id instead of wrapping to
        // 0.
        if (u > 0xFFFFFFFFu) return std::nullopt;
        return static_cast<NodeNum>(u);
    }
    if (value.is_number_integer()) return try_normalize_node_id(value.get<std::int64_t>());
    return std::nullopt;
}

std::uint16_t FrameForge::next_transport_id() { return transport_ids_->next(); }

// Arguments are checked and the JSON is written before the thread's compressor is prepared, so a
// refused payload does not disturb it. Sender and destination are reduced by node_for_header,
// without a destination the frame is a broadcast, and only the low byte of ttl is kept: 256
// becomes 0.
Bytes FrameForge::pack(int packet_type, const NodeIdArg& sender_node_id, const ordered_json& payload_dict,
                       const std::optional<NodeIdArg>& dest_node_id, std::optional<std::int64_t> ttl) {
    NodeNum sender = node_for_header(sender_node_id);
    NodeNum dest = dest_node_id ? node_for_header(*dest_node_id) : BROADCAST_ADDR;
    auto ttl_byte = static_cast<std::uint8_t>(ttl ? (static_cast<std::uint64_t>(*ttl) & 0xFFu) : DEFAULT_TTL);
    if (!payload_dict.is_object()) throw std::invalid_argument("payload must be a key-value map");
    if (packet_type < 0 || packet_type > 255) {
        throw std::invalid_argument("packet type " + std::to_string(packet_type) + " does not fit in one byte");
    }
    std::string text;
    write_payload_json(payload_dict, text);

    z_stream& zs = Compressor::for_this_thread().stream();
    // With this much space a single Z_FINISH call can complete the stream, so no output loop is
    // needed.
    const std::size_t bound = deflateBound(&zs, text.size());
    Bytes frame;
    frame.reserve(HEADER_SIZE + bound);
    put16(frame, MAGIC);
    frame.push_back(static_cast<std::uint8_t>(packet_type));
    // Flag bit 0 tells unpack that the body is compressed.
    frame.push_back(1);
    put32(frame, sender);
    put32(frame, dest);
    frame.push_back(ttl_byte);
    frame.resize(HEADER_SIZE + bound);
    zs.next_in = reinterpret_cast<Bytef*>(text.data());
    zs.avail_in = static_cast<uInt>(text.size());
    // Taken after the resize, because a pointer obtained earlier could be invalidated by it.
    zs.next_out = frame.data() + HEADER_SIZE;
    zs.avail_out = static_cast<uInt>(bound);
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) {
        Compressor::for_this_thread().discard();
        throw std::runtime_error("deflate: stream did not finish");
    }
    // Cuts off the unused space: with bound 100 and 40 bytes left over, the frame is 13 + 60 = 73
    // bytes.
    frame.resize(HEADER_SIZE + (bound - zs.avail_out));
    return frame;
}

namespace {
// Innermost scope of this thread; the outer_ pointers chain it to the enclosing ones.
thread_local UnpackScope* current_scope = nullptr;
}  // namespace

UnpackScope::UnpackScope(ByteView frame) : frame_(frame), outer_(current_scope) { current_scope = this; }

UnpackScope::~UnpackScope() {
    assert(current_scope == this && "scopes end in reverse order, on the thread that made them");
    current_scope = outer_;
}

// Unpacks on the first call only and remembers either the result or the exception. A failure gives
// a null pointer here, and the exception surfaces when FrameForge::unpack is called on the same
// bytes. The pointer is also null once the result has been handed over, as it has been moved away.
const UnpackedFrame* UnpackScope::unpacked() {
    if (!done_) {
        // Unpacked outside the hand-over, so that this unpack is a real one.
        UnpackScope* self = current_scope;
        // Hiding this scope leaves the enclosing ones visible, so a result an outer scope already
        // holds for the same bytes can still be used.
        current_scope = outer_;
        try {
            result_ = FrameForge::unpack(frame_);
        } catch (...) {
            error_ = std::current_exception();
        }
        current_scope = self;
        done_ = true;
    }
    return handed_over_ || !result_ ? nullptr : &*result_;
}

UnpackedFrame FrameForge::unpack(ByteView raw) {
    for (UnpackScope* s = current_scope; s != nullptr; s = s->outer_) {
        // Matches by address and length, not by content, so an equal copy of the frame is unpacked
        // anew. A result is given out once; a further call for the same view does the full work.
        if (s->done_ && !s->handed_over_ && s->frame_.data() == raw.data() && s->frame_.size() == raw.size()) {
            s->handed_over_ = true;
            if (s->error_) std::rethrow_exception(s->error_);
            return std::move(*s->result_);
        }
    }
    // Must precede the fixed-offset reads below, which do not check the length.
    if (raw.size() < HEADER_SIZE) {
        throw std::invalid_argument("Кадр слишком короткий (меньше 13 байт)");
    }
    std::uint32_t magic = get16(raw, 0);
    std::uint8_t type = raw[2];
    std::uint8_t flags = raw[3];
    NodeNum sender = get32(raw, 4);
    NodeNum dest = get32(raw, 8);
    std::uint8_t ttl = raw[12];
    if (magic != MAGIC) {
        throw std::invalid_argument("Неверная сигнатура кадра (Magic mismatch)");
    }
    if (!is_packet_type(type)) {
        throw std::invalid_argument(std::to_string(type) + " is not a valid PacketType");
    }
    ByteView body = raw.subspan(HEADER_SIZE);
    thread_local Scratch scratch;
    std::string_view text;
    // Only bit 0 is examined; other flag bits are ignored.
    if (flags & 1u) {
        std::size_t n;
        try {
            n = inflate_body(body, scratch.text, inflate_limit(body.size()));
        } catch (...) {
            scratch.trim();
            throw;
        }
        text = std::string_view(scratch.text.data(), n);
    } else {
        // Plain text cannot expand, so only the absolute limit applies.
        if (body.size() > MAX_INFLATED_PAYLOAD) throw FrameDecodeError("payload exceeds 16 MiB");
        text = std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
    }
    ordered_json payload;
    try {
        check_utf8(text);
        payload = parse_payload_json(text, kMaxPayloadDepth, payload_value_limit(raw.size()));
    } catch (const FrameDecodeError&) {
        scratch.trim();
        throw;
    } catch (const std::runtime_error& e) {
        scratch.trim();
        throw FrameDecodeError(std::string("payload is not JSON: ") + e.what());
    }
    scratch.trim();
    return UnpackedFrame{static_cast<PacketType>(type), sender, dest, ttl, std::move(payload)};
}

// Gives the payload bytes per fragment: mtu 200 leaves 196. With wide_stream_fragments_ the
// fragments grow when 255 would not suffice. For 100000 bytes at mtu 200, 511 would be needed, so
// room becomes 393, the rounded-up 255th part, which yields 255 fragments.
std::size_t FrameForge::fragment_room(std::size_t size) const {
    const long long room = static_cast<long long>(mtu) - static_cast<long long>(FRAGMENT_HEADER_SIZE);
    if (!wide_stream_fragments_) {
        if (room <= 0) throw std::invalid_argument("MTU слишком мал для заголовков фрагментации");
        return static_cast<std::size_t>(room);
    }
    if (room > 0 && (size + static_cast<std::size_t>(room) - 1) / static_cast<std::size_t>(room) <= MAX_FRAGMENTS) {
        return static_cast<std::size_t>(room);
    }
    const std::size_t need = (size + MAX_FRAGMENTS - 1) / MAX_FRAGMENTS + FRAGMENT_HEADER_SIZE;
    const std::size_t wide = std::max<std::size_t>(need, static_cast<std::size_t>(std::max(mtu, 0)));
    // The whole fragment, its header included, must fit a 2-byte length, which caps a wide frame
    // at 255 * 65531 bytes.
    if (wide > MAX_STREAM_FRAGMENT) {
        throw std::invalid_argument("frame of " + std::to_string(size) + " bytes does not fit 255 stream fragments");
    }
    // An empty frame on an mtu without room still has no fragment; 1 keeps the count defined.
    return std::max<std::size_t>(wide - FRAGMENT_HEADER_SIZE, 1);
}

std::vector<Bytes> FrameForge::fragment_payload(std::int64_t msg_id, ByteView payload) const {
    const std::size_t step = fragment_room(payload.size());
    assert(step > 0);
    const auto id = static_cast<std::uint32_t>(static_cast<std::uint64_t>(msg_id) & 0xFFFFu);
    // Rounded up: 500 bytes at mtu 200 make 3 fragments carrying 196, 196 and 108 bytes. An empty
    // payload makes none.
    const std::size_t total = (payload.size() + step - 1) / step;
    if (total > MAX_FRAGMENTS) {
        throw std::invalid_argument("Количество фрагментов превышает максимальный лимит (255)");
    }
    std::vector<Bytes> out;
    out.reserve(total);
    for (std::size_t i = 0; i < total; ++i) {
        auto chunk = payload.subspan(i * step, std::min(step, payload.size() - i * step));
        Bytes frag;
        frag.reserve(FRAGMENT_HEADER_SIZE + chunk.size());
        put16(frag, id);
        frag.push_back(static_cast<std::uint8_t>(i));
        frag.push_back(static_cast<std::uint8_t>(total));
        frag.insert(frag.end(), chunk.begin(), chunk.end());
        out.push_back(std::move(frag));
    }
    return out;
}

// Files one fragment and returns the frame when it was the last one missing, otherwise nothing.
// Fragments come by a main or a side road: the side road may fill gaps but must not displace,
// overwrite or end what the main road brings. A frame joined from both is offered to accept_mixed;
// if refused, the main road's chunks are filed again.
std::optional<Bytes> FrameForge::assemble_fragment(ByteView raw, double timeout, bool side,
                                                   const std::function<bool(ByteView)>& accept_mixed) {
    if (raw.size() < FRAGMENT_HEADER_SIZE) return std::nullopt;
    const int id = static_cast<int>(get16(raw, 0));
    const int index = raw[2];
    const int total = fragment_total(raw);
    ByteView chunk = raw.subspan(FRAGMENT_HEADER_SIZE);
    const double t = now();

    ReassemblyBudget::Holder& rx = *rx_;
    ReassemblyBudget& budget = *rx.budget;
    std::map<int, Bytes> complete;
    bool mixed = false;  // of both roads
    std::bitset<256> from_main;
    {
        std::lock_guard lock(budget.mu_);
        // Runs first, so that a new fragment does not join an expired frame that used the same id.
        rx.cleanup(t, timeout);

        auto it = rx.buffers.find(id);
        // A different total under the same id means another frame, whose pieces cannot be combined
        // with the stored ones.
        if (it != rx.buffers.end() && it->second.total != total) {
            // The side road never ends a frame the main road is bringing.
            if (side && it->second.from_main.any()) return std::nullopt;
            rx.drop(it);
            it = rx.buffers.end();
        }
        if (it == rx.buffers.end()) {
            // A side fragment may evict only side frames. If main frames fill all places, it is
            // turned away below.
            while (rx.buffers.size() >= max_partial_frames_ && rx.evict_oldest_except(id, side)) {}
            if (rx.buffers.size() >= max_partial_frames_) return std::nullopt;
            it = rx.buffers.emplace(id, ReassemblyBudget::Holder::Partial{.total = total, .side = side}).first;
            assert(rx.buffers.size() <= max_partial_frames_);
        }
        auto& rec = it->second;
        // Nor overwrites what the main road brought.
        if (side && rec.from_main.test(static_cast<std::size_t>(index))) return std::nullopt;
        // Before touch(): promotion takes the record out of the side list, and touch() then files
        // it in the main one.
        if (!side) rx.promote(rec);
        rec.ts = t;  // expiry counts from the latest fragment
        rx.touch(id, rec);
        auto [slot, inserted] = rec.chunks.try_emplace(index);
        // A repeated index replaces the old content, whose size has to be read before the
        // assignment. Replacing 196 bytes by 100 takes off 196 and adds 100, while the slot's
        // overhead stays charged once.
        if (!inserted) rx.uncharge(rec, slot->second.size(), 0);
        slot->second.assign(chunk.begin(), chunk.end());
        rx.charge(rec, chunk.size(), inserted ? 1 : 0);
        if (!side) rec.from_main.set(static_cast<std::size_t>(index));

        // The codec's own bound comes first and costs only its own frames; the shared budget below
        // may also evict those of others.
        while (rx.buffered_bytes > max_partial_bytes_ && rx.evict_oldest_except(id, side)) {}
        if (rx.buffered_bytes > max_partial_bytes_) {
            if (side && !rec.side) {
                // A side fragment of a frame the main road brings: it alone is left out.
                rx.uncharge(rec, slot->second.size(), 1);
                // Only the chunk just filed goes. It cannot be one from the main road, because
                // such an index was refused above.
                rec.chunks.erase(slot);
            } else {
                rx.drop(it);
            }
            rx.dropped.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        // On false the record no longer exists, so it, rec and slot must not be used again.
        if (!rx.keep_within_budget(id)) return std::nullopt;
        assert(rx.buffered_bytes <= max_partial_bytes_ &&
               budget.bytes_ - budget.side_bytes_ <= budget.main_limit_locked() &&
               budget.side_bytes_ <= budget.side_limit_);

        // Indices are distinct and not negative, so total of them with total - 1 as the greatest
        // are exactly 0 to total - 1. With total 3, the indices 0, 1 and 5 pass this count but
        // fail the next test.
        if (static_cast<int>(rec.chunks.size()) != rec.total) return std::nullopt;
        // Keys are ordered: complete when the last index is total - 1.
        if (rec.total > 0 && rec.chunks.rbegin()->first != rec.total - 1) return std::nullopt;
        assert(!rec.chunks.empty() && rec.chunks.begin()->first == 0 && "indices 0 .. total - 1, each once");
        // True when some but not all chunks came by the main road, say 2 of 3. A frame from one
        // road alone is returned without asking accept_mixed.
        mixed = rec.from_main.any() && rec.from_main.count() != rec.chunks.size();
        if (mixed) from_main = rec.from_main;
        // Moving the chunks out first does not upset the accounting, since drop() uses the sizes
        // stored in the record.
        complete = std::move(rec.chunks);
        rx.drop(it);
    }
    // Joined outside the lock: other codecs file their fragments meanwhile.
    std::size_t size = 0;
    for (const auto& [i, c] : complete) size += c.size();
    Bytes frame;
    frame.reserve(size);
    for (const auto& [i, c] : complete) frame.insert(frame.end(), c.begin(), c.end());
    if (!mixed || !accept_mixed || accept_mixed(ByteView(frame.data(), frame.size()))) return frame;
    // Spoiled by the side road: what the main road brought is filed again, so that its own
    // fragments can still complete the frame (unless the main road began another meanwhile).
    std::lock_guard lock(budget.mu_);
    rx.dropped.fetch_add(1, std::memory_order_relaxed);
    // The lock was released while joining and asking, so the id or the last free place may have
    // been taken; the refused frame is then given up.
    if (rx.buffers.contains(id) || rx.buffers.size() >= max_partial_frames_) return std::nullopt;
    auto again = rx.buffers.emplace(id, ReassemblyBudget::Holder::Partial{.total = total}).first;
    auto& rec = again->second;
    rec.ts = t;
    rx.touch(id, rec);
    for (auto& [i, c] : complete) {
        if (!from_main.test(static_cast<std::size_t>(i))) continue;
        // The size is charged before the chunk is moved out in the next statement.
        rx.charge(rec, c.size(), 1);
        rec.chunks.emplace(i, std::move(c));
    }
    rec.from_main = from_main;
    while (rx.buffered_bytes > max_partial_bytes_ && rx.evict_oldest_except(id)) {}
    if (rx.buffered_bytes > max_partial_bytes_) {
        rx.drop(again);
        return std::nullopt;
    }
    // The result does not matter: nothing is returned either way, and an eviction of this very
    // record has already been counted.
    rx.keep_within_budget(id);
    return std::nullopt;
}

void FrameForge::_cleanup_stale_buffers(double timeout) {
    std::lock_guard lock(rx_->budget->mu_);
    rx_->cleanup(now(), timeout);
}

void FrameForge::append_stream_records(Bytes& out, std::int64_t msg_id, ByteView payload) const {
    // Called before out is changed, so a payload that cannot be split leaves out as it was.
    const std::vector<Bytes> fragments = fragment_payload(msg_id, payload);
    std::size_t size = 0;
    // 500 bytes at mtu 200 give fragments of 200, 200 and 112 bytes and, with their prefixes, 518
    // bytes in total.
    for (const auto& frag : fragments) size += LENGTH_PREFIX_SIZE + frag.size();
    out.reserve(out.size() + size);
    for (const auto& frag : fragments) {
        put16(out, static_cast<std::uint32_t>(frag.size()));
        out.insert(out.end(), frag.begin(), frag.end());
    }
}

Bytes FrameForge::length_prefix(ByteView frag) {
    // A longer fragment would have its size cut to 16 bits by put16, and the reader would lose its
    // place in the stream. 300 bytes are announced as 01 2C.
    if (frag.size() > MAX_STREAM_FRAGMENT) {
        throw std::overflow_error("fragment of " + std::to_string(frag.size()) +
                                  " bytes is too long for a 2-byte length prefix");
    }
    Bytes out;
    out.reserve(LENGTH_PREFIX_SIZE + frag.size());
    put16(out, static_cast<std::uint32_t>(frag.size()));
    out.insert(out.end(), frag.begin(), frag.end());
    return out;
}

std::uint64_t FrameForge::parse_length_prefix(ByteView raw_len) {
    // Eight bytes are what v can hold. An empty prefix gives 0, and 01 2C gives 300.
    if (raw_len.size() > 8) throw std::invalid_argument("length prefix longer than 8 bytes");
    std::uint64_t v = 0;
    for (auto b : raw_len) v = (v << 8) | b;
    return v;
}

int FrameForge::priority_of(int packet_type) {
    switch (packet_type) {
        case ACK:
            return 0;
        case SYNC_OFFER:
        case RESP_AREA_LIST:
            return 1;
        case RESP_DATA:
            return 2;
        case ECHO_MSG:
        case AREAFIX_CMD:
            return 3;
        case SYNC_REQ:
        case GET_DATA:
        case REQ_AREA_LIST:
            return 4;
        default:
            // Types without a rank of their own get a number above all those listed.
            return 9;
    }
}

// A true answer also records the pair, so asking again within the window gives false. Transport
// ids are compared by their low 16 bits, which makes 65537 and 1 the same. The table is not
// covered by the budget's mutex, so calls on one codec must not overlap.
bool FrameForge::should_relay(const NodeIdArg& sender_id, std::int64_t transport_id, std::int64_t ttl) {
    _cleanup_seen();
    // Returns before recording, so a frame with no hops left does not block a later copy that
    // still has some.
    if (ttl <= 0) return false;
    auto key = std::make_pair(_normalize_node_id(sender_id),
                              static_cast<std::uint16_t>(static_cast<std::uint64_t>(transport_id) & 0xFFFFu));
    if (seen_.contains(key)) return false;
    if (seen_.size() >= max_seen_) {
        // A full table gives up its oldest pair, found by a linear scan that runs only when expiry
        // has freed no place.
        auto oldest = std::min_element(seen_.begin(), seen_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        seen_.erase(oldest);
    }
    seen_.emplace(key, now());
    return true;
}

void FrameForge::_cleanup_seen() {
    const double t = now();
    // Repeats do not renew the time, so the window runs from the first sighting. With 30 seconds,
    // a pair recorded at 100 is still known at 130 and forgotten after that.
    std::erase_if(seen_, [&](const auto& entry) { return t - entry.second > dedup_window_; });
}

}  // namespace vesk::frame_forge
