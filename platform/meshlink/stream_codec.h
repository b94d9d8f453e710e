// The board's stream API framing, used on serial ports and TCP connections.
//
// Every message in either direction is one serialized protobuf (ToRadio to the board,
// FromRadio from it) behind a 4-byte header:
//     0x94 0xC3 <length high byte> <length low byte> <length bytes of protobuf>
// The length is at most kMaxPayload (512). Anything else on the wire (the board's text debug
// output on a serial port, line noise, a corrupt header) is skipped: the decoder looks for the
// next 0x94 0xC3 pair. A header announcing more than kMaxPayload bytes is not a frame; the
// decoder drops its first byte and searches again, so one bad header never swallows the
// frames after it. The decoder holds at most kMaxPayload + 4 bytes, whatever it is fed.
// Not synchronised: one decoder per reading thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vesk::meshlink {

class StreamDecoder {
public:
    static constexpr std::uint8_t kStart1 = 0x94;
    static constexpr std::uint8_t kStart2 = 0xC3;
    static constexpr std::size_t kHeader = 4;
    static constexpr std::size_t kMaxPayload = 512;

    using FrameFn = std::function<void(std::span<const std::uint8_t> payload)>;

    // Feeds received bytes; `on_frame` is called for every complete frame, in order.
    void feed(std::span<const std::uint8_t> bytes, const FrameFn& on_frame);

    // Bytes dropped while searching for a header, and headers refused for their length.
    std::uint64_t skipped_bytes() const { return skipped_; }
    std::uint64_t oversized_headers() const { return oversized_; }
    std::size_t buffered() const { return buf_.size(); }
    void reset() { buf_.clear(); }

private:
    void rescan();

    std::vector<std::uint8_t> buf_;
    std::uint64_t skipped_ = 0;
    std::uint64_t oversized_ = 0;
};

// Header and payload; std::invalid_argument when the payload exceeds kMaxPayload.
std::vector<std::uint8_t> encode_stream_frame(std::span<const std::uint8_t> payload);

}  // namespace vesk::meshlink
