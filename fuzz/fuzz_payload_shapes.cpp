// The payload parser on the shapes that cost most: objects of very many keys
// (distinct or repeated), deep nesting and wide lists. The input is a small
// recipe that expands into a large text:
//   [shape][count high][count low][modulo][unit bytes...]
// shape 0: {"<unit><i % modulo>":<unit>, ...} (count members; modulo 0: all distinct)
// shape 1: count levels of [ or {"k": (by the bits of modulo) around <unit>
// shape 2: [<unit>,<unit>,...] (count elements)
// Whatever parses holds at most the value bound, agrees with nlohmann's parser
// where that one is fast enough to ask, and reads back unchanged from what the
// payload writer makes of it. Time per input stays linear in the text
// (libFuzzer reports slow inputs).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "frame_forge/payload_json.h"

namespace ff = vesk::frame_forge;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxValues = 50'000;
constexpr int kMaxDepth = 64;

std::size_t count_values(const ordered_json& v) {
    std::size_t n = 1;
    if (v.is_object() || v.is_array()) {
        for (const auto& item : v) n += count_values(item);
    }
    return n;
}

std::string expand(const std::uint8_t* data, std::size_t size) {
    const int shape = data[0] % 3;
    const std::size_t count = static_cast<std::size_t>(data[1]) << 8 | data[2];
    const unsigned modulo = data[3];
    std::string unit(reinterpret_cast<const char*>(data + 4), size - 4);
    if (unit.size() > 16) unit.resize(16);
    std::string text;
    switch (shape) {
        case 0:
            text = "{";
            for (std::size_t i = 0; i < count; ++i) {
                if (i > 0) text += ',';
                text += '"';
                for (char c : unit) text += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
                text += std::to_string(modulo == 0 ? i : i % modulo);
                text += "\":";
                text += unit.empty() ? "0" : unit;
            }
            text += "}";
            break;
        case 1: {
            std::string closers;
            for (std::size_t i = 0; i < count; ++i) {
                if ((modulo >> (i % 8)) & 1u) {
                    text += "{\"k\":";
                    closers += '}';
                } else {
                    text += '[';
                    closers += ']';
                }
            }
            text += unit.empty() ? "0" : unit;
            text.append(closers.rbegin(), closers.rend());
            break;
        }
        default:
            text = "[";
            for (std::size_t i = 0; i < count; ++i) {
                if (i > 0) text += ',';
                text += unit.empty() ? "{}" : unit;
            }
            text += "]";
            break;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::string text = expand(data, size);
    if (text.find('\0') != std::string::npos) return 0;
    std::optional<ordered_json> ours;
    try {
        ours = ff::parse_payload_json(text, kMaxDepth, kMaxValues);
    } catch (const std::runtime_error&) {}
    if (!ours) return 0;
    if (count_values(*ours) > kMaxValues) __builtin_trap();
    // nlohmann's ordered map finds keys by a scan: ask it only for small objects.
    if (text.size() <= (64u << 10)) {
        ordered_json theirs;
        try {
            theirs = ordered_json::parse(text);
        } catch (const std::exception&) {
            return 0;  // text outside ASCII that unpack would have refused as UTF-8 first
        }
        if (theirs != *ours || theirs.dump() != ours->dump()) __builtin_trap();
    }
    std::string written;
    try {
        ff::write_payload_json(*ours, written);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    if (ff::parse_payload_json(written, kMaxDepth, kMaxValues) != *ours) __builtin_trap();
    return 0;
}
