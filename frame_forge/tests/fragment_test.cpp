#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "frame_forge/frame_forge.h"
#include "test_util.h"

namespace ff = vesk::frame_forge;
using ff::Bytes;
using ff::FrameForge;
using fftest::hex;

namespace {

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
}

Bytes frag(int id, int index, int total, Bytes chunk = {0xAA}) {
    Bytes f = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(index),
               static_cast<std::uint8_t>(total)};
    f.insert(f.end(), chunk.begin(), chunk.end());
    return f;
}

FrameForge with_clock(const std::shared_ptr<vesk::clock::ManualClock>& c, int mtu = 200) {
    FrameForge::Options o;
    o.mtu = mtu;
    o.clock = c;
    return FrameForge(std::move(o));
}

std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no invalid_argument";
}

const std::string kMtu = "MTU слишком мал для заголовков фрагментации";
const std::string kTooMany = "Количество фрагментов превышает максимальный лимит (255)";

}  // namespace

TEST(Fragments, CutAtMtu200) {
    FrameForge f(200);
    struct Case {
        std::size_t frame;
        std::size_t count;
        std::size_t last;
    };
    for (auto [n, count, last] : {Case{196, 1, 200}, Case{197, 2, 5}, Case{392, 2, 200}, Case{49980, 255, 200}}) {
        auto frame = pattern(n);
        auto frags = f.fragment_payload(9, frame);
        ASSERT_EQ(frags.size(), count) << n;
        Bytes joined;
        for (std::size_t i = 0; i < frags.size(); ++i) {
            EXPECT_LE(frags[i].size(), 200u);
            EXPECT_EQ(hex(ff::ByteView(frags[i]).first(4)),
                      hex(Bytes{0, 9, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(count)}));
            if (i + 1 < frags.size()) {
                EXPECT_EQ(frags[i].size(), 200u);
            }
            joined.insert(joined.end(), frags[i].begin() + 4, frags[i].end());
        }
        EXPECT_EQ(frags.back().size(), last) << n;
        EXPECT_EQ(joined, frame);
    }
    EXPECT_EQ(error_text([&] { f.fragment_payload(1, pattern(49981)); }), kTooMany);
    EXPECT_TRUE(f.fragment_payload(1, Bytes{}).empty());
}

TEST(Fragments, SmallMtu) {
    FrameForge five(5);
    auto frags = five.fragment_payload(0x0102, Bytes{10, 20, 30});
    ASSERT_EQ(frags.size(), 3u);
    EXPECT_EQ(hex(frags[0]), "010200030a");
    EXPECT_EQ(hex(frags[2]), "010202031e");
    EXPECT_EQ(error_text([&] { five.fragment_payload(1, pattern(256)); }), kTooMany);
    EXPECT_EQ(five.fragment_payload(1, pattern(255)).size(), 255u);
    for (int mtu : {4, 0, -3}) {
        FrameForge small(mtu);
        EXPECT_EQ(error_text([&] { small.fragment_payload(1, Bytes{1}); }), kMtu) << mtu;
        EXPECT_EQ(error_text([&] { small.fragment_payload(1, Bytes{}); }), kMtu) << mtu;
    }
}

TEST(Fragments, MessageIdKeepsLow16Bits) {
    FrameForge f(200);
    struct Case {
        std::int64_t id;
        const char* want;
    };
    for (auto [id, want] : {Case{65536, "0000"}, Case{70000, "1170"}, Case{-1, "ffff"}, Case{0x1234, "1234"}}) {
        EXPECT_EQ(hex(ff::ByteView(f.fragment_payload(id, Bytes{1})[0]).first(2)), want) << id;
    }
}

TEST(Reassembly, OutOfOrderDuplicatesAndRepeats) {
    FrameForge tx(10), rx(10);
    auto frame = pattern(17);
    auto frags = tx.fragment_payload(7, frame);
    ASSERT_EQ(frags.size(), 3u);
    EXPECT_FALSE(rx.assemble_fragment(frags[2]));
    EXPECT_FALSE(rx.assemble_fragment(frags[0]));
    EXPECT_FALSE(rx.assemble_fragment(frags[0]));  // a copy (radio and MQTT) counts once
    EXPECT_EQ(rx.partial_frames(), 1u);
    auto done = rx.assemble_fragment(frags[1]);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, frame);
    EXPECT_EQ(rx.partial_frames(), 0u);
    EXPECT_EQ(rx.partial_bytes(), 0u);
    // A late copy opens a new record; a whole second copy yields the frame again.
    EXPECT_FALSE(rx.assemble_fragment(frags[1]));
    EXPECT_FALSE(rx.assemble_fragment(frags[0]));
    EXPECT_EQ(rx.assemble_fragment(frags[2]), frame);
}

TEST(Reassembly, EdgeFragments) {
    auto clock = std::make_shared<vesk::clock::ManualClock>();
    FrameForge rx = with_clock(clock);
    // Exactly 4 bytes: an empty chunk; with total 1 an empty frame at once.
    EXPECT_EQ(rx.assemble_fragment(Bytes{0, 1, 0, 1}), Bytes{});
    // Shorter than 4 bytes: ignored, and stale records are not dropped either.
    EXPECT_FALSE(rx.assemble_fragment(frag(2, 0, 2)));
    clock->advance(500);
    EXPECT_FALSE(rx.assemble_fragment(Bytes{0, 2, 1}));
    EXPECT_EQ(rx.partial_frames(), 1u);
    EXPECT_FALSE(rx.assemble_fragment(frag(3, 0, 2)));
    EXPECT_EQ(rx.partial_frames(), 1u);  // the stale one went
    // Another total for the same id discards the partial frame.
    EXPECT_FALSE(rx.assemble_fragment(frag(7, 0, 3, {1})));
    EXPECT_FALSE(rx.assemble_fragment(frag(7, 1, 3, {2})));
    EXPECT_FALSE(rx.assemble_fragment(frag(7, 1, 2, {3})));
    EXPECT_EQ(rx.assemble_fragment(frag(7, 0, 2, {4})), (Bytes{4, 3}));
    // An index at or above the total: the record never completes.
    EXPECT_FALSE(rx.assemble_fragment(frag(9, 0, 3)));
    EXPECT_FALSE(rx.assemble_fragment(frag(9, 1, 3)));
    EXPECT_FALSE(rx.assemble_fragment(frag(9, 5, 3)));
    EXPECT_FALSE(rx.assemble_fragment(frag(9, 2, 3)));
    // Total 0 never completes.
    EXPECT_FALSE(rx.assemble_fragment(frag(10, 0, 0)));
}

TEST(Reassembly, ExpiresAfterTheLatestFragment) {
    auto clock = std::make_shared<vesk::clock::ManualClock>();
    FrameForge rx = with_clock(clock);
    EXPECT_FALSE(rx.assemble_fragment(frag(1, 0, 2, {1})));
    clock->advance(120.0);  // exactly the time-out: kept
    EXPECT_EQ(rx.assemble_fragment(frag(1, 1, 2, {2})), (Bytes{1, 2}));

    EXPECT_FALSE(rx.assemble_fragment(frag(2, 0, 2, {1})));
    clock->advance(120.5);  // beyond: dropped, and this fragment opens a record alone
    EXPECT_FALSE(rx.assemble_fragment(frag(2, 1, 2, {2})));
    EXPECT_EQ(rx.partial_frames(), 1u);
    EXPECT_EQ(rx.assemble_fragment(frag(2, 0, 2, {1})), (Bytes{1, 2}));

    // Resend rounds: the frame completes as long as fragments keep coming within
    // the time-out, however long the whole frame takes.
    EXPECT_FALSE(rx.assemble_fragment(frag(3, 0, 3, {1})));
    clock->advance(100);
    EXPECT_FALSE(rx.assemble_fragment(frag(3, 1, 3, {2})));
    clock->advance(100);
    EXPECT_EQ(rx.assemble_fragment(frag(3, 2, 3, {3})), (Bytes{1, 2, 3}));

    // A custom time-out.
    EXPECT_FALSE(rx.assemble_fragment(frag(4, 0, 2, {1}), 5));
    clock->advance(6);
    EXPECT_FALSE(rx.assemble_fragment(frag(4, 1, 2, {2}), 5));
    EXPECT_EQ(rx.partial_frames(), 1u);
}

TEST(Reassembly, PartialFramesAreBounded) {
    auto clock = std::make_shared<vesk::clock::ManualClock>();
    FrameForge::Options o;
    o.clock = clock;
    o.max_partial_frames = 4;
    o.max_partial_bytes = 100;
    FrameForge rx(std::move(o));
    for (int id = 0; id < 10; ++id) {
        clock->advance(1);
        EXPECT_FALSE(rx.assemble_fragment(frag(id, 0, 2, {static_cast<std::uint8_t>(id)})));
        EXPECT_LE(rx.partial_frames(), 4u);
    }
    EXPECT_EQ(rx.dropped_by_bounds(), 6u);
    // The newest partial frames survived.
    EXPECT_EQ(rx.assemble_fragment(frag(9, 1, 2, {99})), (Bytes{9, 99}));
    EXPECT_FALSE(rx.assemble_fragment(frag(0, 1, 2, {99})));
    // Bytes: a frame that alone exceeds the bound is dropped.
    FrameForge::Options small;
    small.max_partial_bytes = 100;
    FrameForge rx2(std::move(small));
    EXPECT_FALSE(rx2.assemble_fragment(frag(1, 0, 3, Bytes(60, 1))));
    EXPECT_FALSE(rx2.assemble_fragment(frag(1, 1, 3, Bytes(60, 2))));
    EXPECT_EQ(rx2.partial_frames(), 0u);
    EXPECT_EQ(rx2.partial_bytes(), 0u);
    EXPECT_EQ(rx2.dropped_by_bounds(), 1u);
    EXPECT_EQ(rx2.assemble_fragment(frag(2, 0, 1, Bytes(90, 3))), Bytes(90, 3));
}

TEST(StreamPrefix, LengthPrefix) {
    EXPECT_EQ(hex(ff::ByteView(FrameForge::length_prefix(Bytes(200, 1))).first(2)), "00c8");
    EXPECT_EQ(FrameForge::length_prefix(Bytes(200, 1)).size(), 202u);
    EXPECT_EQ(hex(FrameForge::length_prefix(Bytes{})), "0000");
    EXPECT_EQ(hex(ff::ByteView(FrameForge::length_prefix(Bytes(65535, 1))).first(2)), "ffff");
    EXPECT_THROW(FrameForge::length_prefix(Bytes(65536, 1)), std::overflow_error);
    EXPECT_EQ(FrameForge::parse_length_prefix(Bytes{0x01, 0x00}), 256u);
    EXPECT_EQ(FrameForge::parse_length_prefix(Bytes{0xFF, 0xFF}), 65535u);
    EXPECT_EQ(FrameForge::parse_length_prefix(Bytes{}), 0u);
    EXPECT_THROW(FrameForge::parse_length_prefix(Bytes(9, 1)), std::invalid_argument);
    EXPECT_FALSE(FrameForge::is_valid_stream_fragment_length(3));
    EXPECT_TRUE(FrameForge::is_valid_stream_fragment_length(4));
    EXPECT_TRUE(FrameForge::is_valid_stream_fragment_length(65535));
}

// Stream records of a codec with wide stream fragments, against the bytes the
// hub's TCP answers have always had on the wire (a golden vector per case: the
// record bytes' length, their FNV-1a 64 hash and their first bytes).
TEST(StreamRecords, WideFragmentsKeepTheWireBytes) {
    const auto input = [](std::size_t n) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return b;
    };
    const auto fnv = [](const Bytes& b) {
        std::uint64_t h = 1469598103934665603ull;
        for (auto c : b) {
            h ^= c;
            h *= 1099511628211ull;
        }
        return h;
    };
    struct Case {
        int mtu;
        std::uint16_t msg_id;
        std::size_t frame_size;
        std::size_t wire_size;
        std::uint64_t wire_fnv;
        std::string wire_start;  // hex of the first 40 bytes at most
    };
    const std::vector<Case> cases = {
        // Fragments of the mtu: 4 frame bytes each.
        {8, 0x1234, 20, 50, 0x524e806f083d4c56ull,
         "000812340005030a11180008123401051f262d340008123402053b424950000812340305575e656c"},
        // 300 fragments of the mtu would be needed: 200 of 3 frame bytes instead.
        {6, 0xBEEF, 600, 1800, 0xcd4e1a38feef10b3ull,
         "0007beef00c8030a110007beef01c8181f260007beef02c82d343b0007beef03c84249500007beef"},
        // 261 fragments of 200 would be needed: 255 of 204.
        {200, 1, 51000, 52530, 0x0f5c7fa4a6ca1b36ull,
         "00cc000100ff030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3ea"},
        {200, 7, 500, 518, 0x5b74a5dcde1ce0b4ull,
         "00c800070003030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3ea"},
        {200, 9, 0, 0, 0x14650fb0739d0383ull, ""},
        // No room past the header: 10 fragments of 1 frame byte.
        {4, 0x0102, 10, 70, 0x9423927fb1cae82dull,
         "00050102000a0300050102010a0a00050102020a1100050102030a1800050102040a1f0005010205"},
        // Exactly 255 fragments of the mtu.
        {200, 0xFFFF, 49980, 51510, 0xec9aac7fb1f8376bull,
         "00c8ffff00ff030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3ea"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mtu " + std::to_string(c.mtu) + ", frame of " + std::to_string(c.frame_size));
        const FrameForge codec(FrameForge::Options{.mtu = c.mtu, .wide_stream_fragments = true});
        Bytes wire = {0xEE};  // records are appended after what is there
        codec.append_stream_records(wire, c.msg_id, input(c.frame_size));
        ASSERT_EQ(wire.front(), 0xEE);
        wire.erase(wire.begin());
        EXPECT_EQ(wire.size(), c.wire_size);
        EXPECT_EQ(fnv(wire), c.wire_fnv);
        EXPECT_EQ(hex(ff::ByteView(wire).first(std::min<std::size_t>(wire.size(), 40))), c.wire_start);

        // Every record joins back to the frame by its header alone.
        FrameForge reader(FrameForge::Options{.mtu = c.mtu, .wide_stream_fragments = true});
        std::optional<Bytes> joined;
        for (std::size_t at = 0; at < wire.size();) {
            const auto length = FrameForge::parse_length_prefix(ff::ByteView(wire).subspan(at, 2));
            ASSERT_TRUE(FrameForge::is_valid_stream_fragment_length(length));
            joined = reader.assemble_fragment(ff::ByteView(wire).subspan(at + 2, length));
            at += 2 + length;
        }
        if (c.frame_size > 0) EXPECT_EQ(joined, input(c.frame_size));
    }

    // The largest frame 255 fragments of 65,535 bytes carry, and one byte more.
    const FrameForge codec(FrameForge::Options{.mtu = 200, .wide_stream_fragments = true});
    Bytes wire;
    codec.append_stream_records(wire, 1, input(255 * 65531));
    EXPECT_EQ(wire.size(), 16711935u);
    EXPECT_EQ(fnv(wire), 0x8534a3fb629ef4f7ull);
    EXPECT_EQ(error_text([&] { codec.append_stream_records(wire, 1, input(255 * 65531 + 1)); }),
              "frame of 16710406 bytes does not fit 255 stream fragments");

    // Without the option the codec keeps to its mtu.
    EXPECT_EQ(error_text([] { FrameForge(200).fragment_payload(1, Bytes(51000, 0)); }), kTooMany);
    EXPECT_EQ(error_text([] { FrameForge(4).fragment_payload(1, Bytes(10, 0)); }), kMtu);
}

TEST(TransportIds, SequenceAndWrap) {
    FrameForge f;
    EXPECT_EQ(f.next_transport_id(), 1);
    EXPECT_EQ(f.next_transport_id(), 2);
    EXPECT_EQ(f.next_transport_id(), 3);
    for (int i = 4; i < 65535; ++i) f.next_transport_id();
    EXPECT_EQ(f.next_transport_id(), 65535);
    EXPECT_EQ(f.next_transport_id(), 0);
    EXPECT_EQ(f.next_transport_id(), 1);
    FrameForge other;
    EXPECT_EQ(other.next_transport_id(), 1);  // instances count independently
}

TEST(TransportIds, SharedCounterGivesDistinctIdsAcrossCodecsAndThreads) {
    auto shared = std::make_shared<ff::TransportIdCounter>();
    FrameForge::Options oa, ob;
    oa.transport_ids = shared;
    ob.transport_ids = shared;
    FrameForge a(std::move(oa)), b(std::move(ob));
    EXPECT_EQ(a.next_transport_id(), 1);
    EXPECT_EQ(b.next_transport_id(), 2);
    EXPECT_EQ(shared->last(), 2);
    std::vector<std::uint16_t> got_a, got_b;
    std::thread ta([&] {
        for (int i = 0; i < 20000; ++i) got_a.push_back(a.next_transport_id());
    });
    std::thread tb([&] {
        for (int i = 0; i < 20000; ++i) got_b.push_back(b.next_transport_id());
    });
    ta.join();
    tb.join();
    std::vector<bool> seen(65536);
    for (auto v : got_a) seen[v] = true;
    for (auto v : got_b) {
        EXPECT_FALSE(seen[v]) << v;
        seen[v] = true;
    }
}

TEST(Construction, MtuFromSetting) {
    using nlohmann::ordered_json;
    EXPECT_EQ(FrameForge::mtu_from_setting(512), 512);
    EXPECT_EQ(FrameForge::mtu_from_setting(200.9), 200);
    for (const auto& bad :
         {ordered_json("200"), ordered_json(true), ordered_json(nullptr), ordered_json::array(), ordered_json(1e30)}) {
        EXPECT_THROW(FrameForge::mtu_from_setting(bad), std::invalid_argument) << bad.dump();
    }
    FrameForge f(512);
    EXPECT_EQ(f.mtu, 512);
}

// Codecs sharing one budget: together they hold no more than it allows; the
// partial frame touched least recently, of whichever codec, goes first; a
// codec that ends gives its share back.
TEST(Reassembly, BudgetIsSharedByCodecs) {
    constexpr std::size_t kOverhead = ff::ReassemblyBudget::CHUNK_OVERHEAD;
    constexpr std::size_t kChunk = 100;
    auto budget = std::make_shared<ff::ReassemblyBudget>(4 * (kChunk + kOverhead));
    auto codec = [&] {
        FrameForge::Options o;
        o.budget = budget;
        return FrameForge(std::move(o));
    };
    FrameForge a = codec(), b = codec();
    EXPECT_FALSE(a.assemble_fragment(frag(1, 0, 2, Bytes(kChunk, 1))));
    EXPECT_FALSE(b.assemble_fragment(frag(1, 0, 2, Bytes(kChunk, 2))));
    EXPECT_FALSE(a.assemble_fragment(frag(2, 0, 2, Bytes(kChunk, 3))));
    EXPECT_FALSE(b.assemble_fragment(frag(2, 0, 2, Bytes(kChunk, 4))));
    EXPECT_EQ(budget->bytes(), 4 * (kChunk + kOverhead));
    EXPECT_EQ(budget->evicted(), 0u);
    // A fifth chunk drops a's first partial frame (the oldest), from b's call.
    EXPECT_FALSE(b.assemble_fragment(frag(3, 0, 2, Bytes(kChunk, 5))));
    EXPECT_EQ(budget->evicted(), 1u);
    EXPECT_EQ(a.dropped_by_bounds(), 1u);
    EXPECT_EQ(a.partial_frames(), 1u);
    EXPECT_EQ(b.partial_frames(), 3u);
    EXPECT_LE(budget->bytes(), budget->max_bytes());
    // A frame that completes gives its bytes back.
    EXPECT_EQ(b.assemble_fragment(frag(1, 1, 2, {7})).value().size(), kChunk + 1);
    EXPECT_FALSE(a.assemble_fragment(frag(1, 1, 2, {9})));  // its start is gone
    // Filing a fragment again makes its partial frame the newest: a's id 2, older
    // than b's 2, outlives it.
    EXPECT_FALSE(a.assemble_fragment(frag(2, 0, 2, Bytes(kChunk, 3))));
    EXPECT_FALSE(a.assemble_fragment(frag(4, 0, 2, Bytes(kChunk, 6))));
    EXPECT_FALSE(b.assemble_fragment(frag(2, 1, 2, {1})));
    EXPECT_EQ(a.assemble_fragment(frag(2, 1, 2, {1})).value().size(), kChunk + 1);
    // A fragment larger than the whole budget is dropped itself.
    EXPECT_FALSE(b.assemble_fragment(frag(9, 0, 2, Bytes(8 * kChunk, 1))));
    EXPECT_FALSE(b.assemble_fragment(frag(9, 1, 2, {1})));
    EXPECT_EQ(b.partial_frames() + a.partial_frames(), budget->partial_frames());
    EXPECT_LE(budget->bytes(), budget->max_bytes());
    // Ending codecs give everything back.
    { FrameForge gone = std::move(a); }
    b = codec();
    EXPECT_EQ(budget->bytes(), 0u);
    EXPECT_EQ(budget->partial_frames(), 0u);
}

// A share is carved out of its budget: the codecs of the share and those of the budget
// each keep within their own part and never drop each other's partial frames; the whole
// stays within the budget's bound; a share that ends gives its bytes back.
TEST(Reassembly, ASharesFramesAndItsBudgetsFramesNeverDropEachOther) {
    constexpr std::size_t kPiece = 100 + ff::ReassemblyBudget::CHUNK_OVERHEAD;
    auto whole = std::make_shared<ff::ReassemblyBudget>(6 * kPiece);
    auto share = ff::ReassemblyBudget::share(whole, 2 * kPiece);
    EXPECT_EQ(whole->max_bytes(), 6 * kPiece);
    EXPECT_EQ(whole->shared_out(), 2 * kPiece);
    EXPECT_EQ(whole->own_limit(), 4 * kPiece);
    auto codec = [](std::shared_ptr<ff::ReassemblyBudget> b) {
        FrameForge::Options o;
        o.budget = std::move(b);
        return FrameForge(std::move(o));
    };
    FrameForge own = codec(whole), flood = codec(share);
    EXPECT_FALSE(own.assemble_fragment(frag(1, 0, 2, Bytes(100, 1))));
    // Many frames started in the share: it drops its own oldest, nothing of the budget's.
    for (int id = 0; id < 50; ++id) EXPECT_FALSE(flood.assemble_fragment(frag(id, 0, 2, Bytes(100, 2))));
    EXPECT_EQ(flood.partial_frames(), 2u);
    EXPECT_EQ(share->bytes(), 2 * kPiece);
    EXPECT_EQ(own.partial_frames(), 1u);
    // Frames of the budget's own codecs keep within what the share leaves.
    for (int id = 2; id < 50; ++id) EXPECT_FALSE(own.assemble_fragment(frag(id, 0, 2, Bytes(100, 3))));
    EXPECT_EQ(whole->bytes(), 4 * kPiece);
    EXPECT_EQ(flood.partial_frames(), 2u);
    EXPECT_EQ(flood.assemble_fragment(frag(49, 1, 2, {9})).value().size(), 101u);
    EXPECT_LE(whole->bytes() + share->bytes(), whole->max_bytes());
    // Changing a share's bound would break the whole's: refused.
    share->set_max_bytes(100 * kPiece);
    EXPECT_EQ(share->max_bytes(), 2 * kPiece);
    // Gone with its last codec, the share gives its bytes back.
    { FrameForge gone = std::move(flood); }
    share.reset();
    EXPECT_EQ(whole->shared_out(), 0u);
    EXPECT_EQ(whole->own_limit(), 6 * kPiece);
}

// A budget's side lane: partial frames with side fragments only are charged there and make
// room only among themselves; a main fragment takes its partial frame into the main lane; a
// side fragment neither ends nor overwrites what the main road brought.
TEST(Reassembly, TheSideLaneNeverDropsOrSpoilsWhatTheMainRoadBrings) {
    constexpr std::size_t kPiece = 100 + ff::ReassemblyBudget::CHUNK_OVERHEAD;
    auto whole = std::make_shared<ff::ReassemblyBudget>(100 * kPiece);
    auto budget = ff::ReassemblyBudget::share(whole, 4 * kPiece, 2 * kPiece);
    EXPECT_EQ(budget->side_limit(), 2 * kPiece);
    FrameForge::Options o;
    o.budget = budget;
    FrameForge a(o), b(o);
    const Bytes main0(100, 1), main1(100, 2), junk(100, 9);
    const auto joined = [&] {
        Bytes f = main0;
        f.insert(f.end(), main1.begin(), main1.end());
        return f;
    }();
    // A main partial frame of `a`, then a flood of side frames from both codecs.
    EXPECT_FALSE(a.assemble_fragment(frag(7, 0, 2, main0)));
    for (int id = 100; id < 160; ++id) {
        EXPECT_FALSE((id % 2 ? a : b).assemble_fragment(frag(id, 0, 2, junk), ff::REASSEMBLY_TIMEOUT, true));
        EXPECT_LE(budget->side_bytes(), 2 * kPiece);
    }
    EXPECT_EQ(budget->bytes() - budget->side_bytes(), kPiece) << "the main lane holds the main frame";
    struct Case {
        const char* name;
        Bytes fragment;
    };
    const std::vector<Case> left_out = {
        {"another count for the main road's frame", frag(7, 1, 3, junk)},
        {"an index the main road filled", frag(7, 0, 2, junk)},
    };
    for (const auto& c : left_out) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(a.assemble_fragment(c.fragment, ff::REASSEMBLY_TIMEOUT, true));
    }
    // The side road brings the missing index: the frame completes with the main road's bytes.
    EXPECT_EQ(a.assemble_fragment(frag(7, 1, 2, main1), ff::REASSEMBLY_TIMEOUT, true), joined);
    // A side partial frame joined by the main road moves to the main lane, and completes.
    EXPECT_FALSE(b.assemble_fragment(frag(8, 0, 2, main0), ff::REASSEMBLY_TIMEOUT, true));
    EXPECT_EQ(budget->bytes() - budget->side_bytes(), 0u);
    EXPECT_FALSE(b.assemble_fragment(frag(8, 0, 2, main0)));  // promoted
    EXPECT_EQ(budget->bytes() - budget->side_bytes(), kPiece);
    EXPECT_EQ(b.assemble_fragment(frag(8, 1, 2, main1), ff::REASSEMBLY_TIMEOUT, true), joined);
    EXPECT_EQ(budget->bytes() - budget->side_bytes(), 0u);
    // Dropping the side lane's frames leaves nothing charged there.
    a.drop_side_partials();
    b.drop_side_partials();
    EXPECT_EQ(budget->side_bytes(), 0u);
    EXPECT_EQ(budget->bytes(), 0u);
}

// Every codec shares the process's budget unless given one.
TEST(Reassembly, ProcessBudgetIsTheDefault) {
    FrameForge a, b;
    EXPECT_EQ(a.reassembly_budget(), ff::ReassemblyBudget::process());
    EXPECT_EQ(a.reassembly_budget(), b.reassembly_budget());
    EXPECT_EQ(ff::ReassemblyBudget::process()->max_bytes(), ff::MAX_REASSEMBLY_BYTES);
}

// Several threads filing fragments into codecs of one small budget: the budget
// holds, and frames that complete come out whole.
TEST(Reassembly, BudgetUnderThreads) {
    auto budget = std::make_shared<ff::ReassemblyBudget>(20'000);
    std::vector<std::thread> threads;
    std::atomic<int> completed{0};
    std::atomic<bool> over{false};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            FrameForge::Options o;
            o.budget = budget;
            FrameForge rx(std::move(o));
            for (int id = 0; id < 2000; ++id) {
                const auto fill = static_cast<std::uint8_t>(t);
                rx.assemble_fragment(frag(id, 0, 3, Bytes(500, fill)));
                if (id % 2 == 0) rx.assemble_fragment(frag(id, 1, 3, Bytes(500, fill)));
                if (budget->bytes() > budget->max_bytes()) over = true;
                if (auto f = rx.assemble_fragment(frag(id, 2, 3, Bytes(10, fill)))) {
                    if (f->size() == 1010 && (*f)[0] == fill && f->back() == fill) ++completed;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(over);
    EXPECT_GT(completed.load(), 0);
    EXPECT_EQ(budget->bytes(), 0u);
}
