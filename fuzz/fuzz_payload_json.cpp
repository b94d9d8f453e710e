// The payload parser against nlohmann's parser on the same text: what one
// accepts the other accepts with the same value (nesting beyond the parser's
// depth bound, non-ASCII bytes, which unpack checks as UTF-8 first, and NUL
// bytes, at which nlohmann's parser stops, aside);
// and whatever is parsed is written back by the payload writer and read again
// unchanged.
#include <nlohmann/json.hpp>

#include <exception>
#include <string_view>

#include "frame_forge/payload_json.h"

namespace ff = vesk::frame_forge;
using nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    // nlohmann's parser stops at a NUL byte and ignores what follows; ours does not.
    if (text.find('\0') != std::string_view::npos) return 0;

    std::optional<ordered_json> ours, theirs;
    bool too_deep = false;
    try {
        ours = ff::parse_payload_json(text, 64);
    } catch (const std::runtime_error& e) {
        too_deep = std::string_view(e.what()).find("nested too deeply") != std::string_view::npos;
    }
    try {
        theirs = ordered_json::parse(text);
    } catch (const std::exception&) {}
    if (theirs && !ours && !too_deep) __builtin_trap();
    if (ours && !theirs && ascii) __builtin_trap();
    if (ours && theirs && *ours != *theirs) __builtin_trap();
    if (ours) {
        std::string written;
        try {
            ff::write_payload_json(*ours, written);
        } catch (const std::invalid_argument&) {
            return 0;  // text that is not UTF-8 inside a string
        }
        if (ff::parse_payload_json(written, 64) != *ours) __builtin_trap();
    }
    return 0;
}
