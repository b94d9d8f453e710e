/*
 * Cuts a received byte stream into frames and builds frames for sending. feed appends input in
 * bounded pieces, and rescan realigns the buffer to a possible header before each attempt to
 * extract a frame; leftovers wait for the next call.
 */
#include "platform/meshlink/stream_codec.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

namespace vesk::meshlink {

// For 41 94 12 94 C3 it drops three bytes, since the first 94 is not followed by C3.
void StreamDecoder::rescan() {
    // Drop bytes up to the next possible header start, keeping a trailing kStart1.
    std::size_t i = 0;
    while (i < buf_.size()) {
        if (buf_[i] == kStart1 && (i + 1 == buf_.size() || buf_[i + 1] == kStart2)) break;
        ++i;
    }
    skipped_ += i;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(i));
}

void StreamDecoder::feed(std::span<const std::uint8_t> bytes, const FrameFn& on_frame) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Never hold more than one maximal frame.
        assert(buf_.size() <= kHeader + kMaxPayload);
        // At least 1: the loop below leaves only an incomplete frame, so each pass consumes input.
        std::size_t room = kHeader + kMaxPayload - buf_.size();
        std::size_t take = std::min(room, bytes.size() - pos);
        buf_.insert(buf_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                    bytes.begin() + static_cast<std::ptrdiff_t>(pos + take));
        pos += take;
        while (true) {
            rescan();
            assert((buf_.empty() || buf_[0] == kStart1) && "the buffer starts at a possible header");
            if (buf_.size() < kHeader) break;
            std::size_t len = (static_cast<std::size_t>(buf_[2]) << 8) | buf_[3];
            // Drops one byte only, as a real header may start inside the bad one. In 94 C3 94 C3
            // 00 02 the first length reads 0x94C3 and is refused; the second header is then found.
            if (len > kMaxPayload) {
                ++oversized_;
                ++skipped_;
                buf_.erase(buf_.begin());
                continue;
            }
            if (buf_.size() < kHeader + len) break;
            std::vector<std::uint8_t> frame(buf_.begin() + kHeader,
                                            buf_.begin() + static_cast<std::ptrdiff_t>(kHeader + len));
            // Erased before the callback, so a throwing callback does not see the frame twice.
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(kHeader + len));
            on_frame(frame);
        }
    }
}

// A 300-byte payload gets the header 94 C3 01 2C.
std::vector<std::uint8_t> encode_stream_frame(std::span<const std::uint8_t> payload) {
    if (payload.size() > StreamDecoder::kMaxPayload) throw std::invalid_argument("stream frame payload too large");
    std::vector<std::uint8_t> out;
    out.reserve(StreamDecoder::kHeader + payload.size());
    out.push_back(StreamDecoder::kStart1);
    out.push_back(StreamDecoder::kStart2);
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace vesk::meshlink
