// Small text helpers shared by the dialogs' logic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/text/time_text.h"

namespace vesk::modals::detail {

// A Unix time as the local calendar date "YYYY-MM-DD".
inline std::string ymd(std::int64_t unix_seconds) {
    return vesk::text::local_time_text(static_cast<std::time_t>(unix_seconds), "%Y-%m-%d");
}

// Code points of a UTF-8 text.
inline std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace vesk::modals::detail
