// unpack must refuse or read any bytes without crashing; what it reads must
// survive another pack and unpack unchanged.
#include <cstdlib>
#include <exception>

#include "frame_forge/frame_forge.h"

using vesk::frame_forge::FrameForge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vesk::frame_forge::UnpackedFrame frame;
    try {
        frame = FrameForge::unpack(vesk::frame_forge::ByteView(data, size));
    } catch (const std::exception&) {
        return 0;
    }
    if (!frame.payload.is_object()) return 0;
    auto again =
        FrameForge::unpack(FrameForge::pack(frame.packet_type, frame.sender, frame.payload, frame.dest, frame.ttl));
    if (again.packet_type != frame.packet_type || again.sender != frame.sender || again.dest != frame.dest ||
        again.ttl != frame.ttl || again.payload != frame.payload) {
        std::abort();
    }
    return 0;
}
