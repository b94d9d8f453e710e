/*
 * Checks the framing of payloads on a byte stream: two start bytes, a two-byte length with the
 * high byte first, then the payload. Frames built by the encoder are joined with noise and fed to
 * a decoder in pieces of chosen sizes, and the decoded frames and the decoder's counters are
 * compared with what went in.
 */
#include "platform/meshlink/stream_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::meshlink {
namespace {

using Frames = std::vector<std::vector<std::uint8_t>>;

// Feeds `bytes` in pieces of `chunk`, which must be above zero or the loop would not advance. The
// decoder belongs to the caller, so an unfinished frame carries over to the next call. Each frame
// is copied, as the callback gets only a view.
Frames decode_all(StreamDecoder& d, const std::vector<std::uint8_t>& bytes, std::size_t chunk) {
    Frames out;
    for (std::size_t i = 0; i < bytes.size(); i += chunk) {
        std::size_t n = std::min(chunk, bytes.size() - i);
        d.feed(std::span<const std::uint8_t>(bytes.data() + i, n),
               [&](std::span<const std::uint8_t> f) { out.emplace_back(f.begin(), f.end()); });
    }
    return out;
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(StreamCodec, EncodesHeaderAndLength) {
    std::vector<std::uint8_t> payload(300, 0xAB);
    auto f = encode_stream_frame(payload);
    // Four header bytes plus 300 of payload; 300 is 0x012C, hence 0x01 and then 0x2C below.
    ASSERT_EQ(f.size(), 304u);
    EXPECT_EQ(f[0], 0x94);
    EXPECT_EQ(f[1], 0xC3);
    EXPECT_EQ(f[2], 0x01);
    EXPECT_EQ(f[3], 0x2C);
    // 512 is the largest payload accepted: one byte more throws, while 512 itself gives a frame of
    // 516.
    EXPECT_THROW(encode_stream_frame(std::vector<std::uint8_t>(513)), std::invalid_argument);
    EXPECT_EQ(encode_stream_frame(std::vector<std::uint8_t>(512)).size(), 516u);
}

struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    Frames expected;
};

TEST(StreamCodec, ResynchronisesAfterGarbageAtAnyChunking) {
    const std::vector<std::uint8_t> a{1, 2, 3}, b{9}, empty{};
    const std::string text = "INFO  | ??:??:?? 3 [Router] debug text\r\n";
    std::vector<std::uint8_t> log(text.begin(), text.end());
    std::vector<std::uint8_t> oversized{0x94, 0xC3, 0x02, 0x01};  // 513 bytes announced
    std::vector<Case> cases = {
        {"two frames back to back", cat({encode_stream_frame(a), encode_stream_frame(b)}), {a, b}},
        {"debug text before and between", cat({log, encode_stream_frame(a), log, encode_stream_frame(b)}), {a, b}},
        {"repeated start byte", cat({{0x94, 0x94}, encode_stream_frame(a)}), {a}},
        {"start1 followed by other byte", cat({{0x94, 0x00, 0xC3}, encode_stream_frame(b)}), {b}},
        {"oversized header skipped", cat({oversized, encode_stream_frame(a)}), {a}},
        {"empty frame", encode_stream_frame(empty), {empty}},
    };
    for (const auto& c : cases) {
        // Size 1 splits every header between feeds, 3 and 7 cut at shifting places, and 1000
        // delivers each input whole.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1000}}) {
            StreamDecoder d;
            EXPECT_EQ(decode_all(d, c.input, chunk), c.expected) << c.name << " chunk " << chunk;
        }
    }
}

TEST(StreamCodec, CountsWhatItSkipsAndStaysBounded) {
    StreamDecoder d;
    // 0x41 is no start byte, so each byte must be counted as skipped and none kept.
    std::vector<std::uint8_t> junk(100000, 0x41);
    decode_all(d, junk, 4096);
    EXPECT_EQ(d.skipped_bytes(), junk.size());
    EXPECT_EQ(d.buffered(), 0u);

    // A header that promises 512 bytes followed by a stream that never delivers them: the
    // buffer never exceeds one maximal frame.
    std::vector<std::uint8_t> partial{0x94, 0xC3, 0x02, 0x00};
    // Four header bytes and 396 of the 512 promised, so the frame stays incomplete.
    partial.resize(400, 0x00);
    decode_all(d, partial, 64);
    EXPECT_LE(d.buffered(), StreamDecoder::kHeader + StreamDecoder::kMaxPayload);

    StreamDecoder o;
    // The announced length, 65535, is over the limit; arriving byte by byte, the header must still
    // count once.
    decode_all(o, {0x94, 0xC3, 0xFF, 0xFF}, 1);
    EXPECT_EQ(o.oversized_headers(), 1u);
}

TEST(StreamCodec, FrameSplitAcrossFeedsAfterMaximalPayload) {
    std::vector<std::uint8_t> big(512);
    // The values wrap at 256, so the payload contains both start byte values; the decoder has to
    // go by the length and not search inside a frame.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
    // The first frame ends at offset 518, so the piece from 500 to 599 holds its tail and the head
    // of the second.
    auto bytes = cat({{0x01, 0x02}, encode_stream_frame(big), encode_stream_frame(big)});
    StreamDecoder d;
    auto frames = decode_all(d, bytes, 100);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], big);
    EXPECT_EQ(frames[1], big);
}

}  // namespace
}  // namespace vesk::meshlink
