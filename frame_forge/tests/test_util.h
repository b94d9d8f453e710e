#pragma once

#include <string>
#include <string_view>

#include "frame_forge/bytes.h"
#include "platform/text/hex.h"

namespace fftest {

inline std::string hex(vesk::frame_forge::ByteView b) { return vesk::text::to_hex(b); }

// Test vectors are well formed; anything else is a fault of the test.
inline vesk::frame_forge::Bytes unhex(std::string_view h) { return vesk::text::from_hex(h).value(); }

}  // namespace fftest
