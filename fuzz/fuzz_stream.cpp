// Two checks on the stream carriage. The input read as a length-prefixed stream
// of fragments must be read or refused cleanly. The input cut as a frame at an
// MTU from its first byte, prefixed and read back, must give the same bytes.
#include <exception>

#include "frame_forge/frame_forge.h"

namespace ff = vesk::frame_forge;
using ff::FrameForge;

namespace {

void read_stream(ff::ByteView in) {
    FrameForge rx;
    std::size_t at = 0;
    while (at + FrameForge::LENGTH_PREFIX_SIZE <= in.size()) {
        auto len = FrameForge::parse_length_prefix(in.subspan(at, FrameForge::LENGTH_PREFIX_SIZE));
        at += FrameForge::LENGTH_PREFIX_SIZE;
        if (!FrameForge::is_valid_stream_fragment_length(len) || len > in.size() - at) return;
        auto frame = rx.assemble_fragment(in.subspan(at, len));
        at += len;
        if (frame) {
            try {
                (void)FrameForge::unpack(*frame);
            } catch (const std::exception&) {}
        }
    }
}

void round_trip(ff::ByteView in) {
    if (in.empty()) return;
    FrameForge tx(5 + in[0]), rx(5 + in[0]);
    ff::ByteView frame = in.subspan(1);
    std::vector<ff::Bytes> frags;
    try {
        frags = tx.fragment_payload(tx.next_transport_id(), frame);
    } catch (const std::invalid_argument&) {
        if ((frame.size() + in[0]) / (1 + in[0]) <= 255) __builtin_trap();  // refused a frame that fits
        return;
    }
    ff::Bytes wire;
    for (const auto& f : frags) {
        auto p = FrameForge::length_prefix(f);
        wire.insert(wire.end(), p.begin(), p.end());
    }
    std::optional<ff::Bytes> got;
    std::size_t at = 0;
    while (at < wire.size()) {
        auto len = FrameForge::parse_length_prefix(ff::ByteView(wire).subspan(at, 2));
        got = rx.assemble_fragment(ff::ByteView(wire).subspan(at + 2, len));
        at += 2 + len;
    }
    if (frame.empty()) {
        if (got) __builtin_trap();
        return;
    }
    if (!got || *got != ff::Bytes(frame.begin(), frame.end())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ff::ByteView in(data, size);
    read_stream(in);
    round_trip(in);
    return 0;
}
