// Feeds a sequence of fragments to one reassembly instance. Input: repeated
// [length byte][clock step byte][fragment bytes]. Checks the bounds on what an
// instance keeps and unpacks every frame that completes.
#include <exception>
#include <memory>

#include "frame_forge/frame_forge.h"

namespace ff = vesk::frame_forge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto clock = std::make_shared<vesk::clock::ManualClock>(0.0);
    ff::FrameForge::Options options;
    options.clock = clock;
    options.max_partial_frames = 8;
    options.max_partial_bytes = 2048;
    ff::FrameForge rx(std::move(options));
    std::size_t at = 0;
    while (at + 2 <= size) {
        std::size_t len = data[at];
        clock->advance(data[at + 1]);
        at += 2;
        len = std::min(len, size - at);
        auto done = rx.assemble_fragment(ff::ByteView(data + at, len), 120.0);
        at += len;
        if (rx.partial_frames() > 8 || rx.partial_bytes() > 2048) __builtin_trap();
        if (done) {
            try {
                (void)ff::FrameForge::unpack(*done);
            } catch (const std::exception&) {}
        }
    }
    return 0;
}
