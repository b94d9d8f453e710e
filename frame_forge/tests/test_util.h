#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "frame_forge/bytes.h"

namespace fftest {

inline std::string hex(vesk::frame_forge::ByteView b) {
    std::string out;
    char buf[3];
    for (auto c : b) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

inline vesk::frame_forge::Bytes unhex(std::string_view h) {
    vesk::frame_forge::Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// A settable clock for expiry and de-duplication windows.
struct FakeClock {
    double t = 1000.0;
    auto fn() {
        return [this] { return t; };
    }
};

}  // namespace fftest
