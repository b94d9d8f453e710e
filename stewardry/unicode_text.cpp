/*
 * Trims white space from both ends of UTF-8 text by stepping over whole code points with ICU's
 * macros, and leaves counting to the platform helper.
 */
#include "stewardry/unicode_text.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "platform/text/space.h"
#include "platform/text/utf8.h"

namespace vesk::stewardry::text {
namespace {

bool is_space(UChar32 c) { return vesk::text::is_unicode_space(static_cast<char32_t>(c)); }

}  // namespace

std::string strip(std::string_view utf8) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(data, next, length, c);
        // A negative value marks ill-formed bytes; trimming stops there and keeps them.
        if (c < 0 || !is_space(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    // Going back no further than begin makes all-blank text come out empty, since both ends then
    // meet.
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c;
        U8_PREV(data, begin, prev, c);
        if (c < 0 || !is_space(c)) break;
        end = prev;
    }
    return std::string(utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::optional<std::size_t> code_points(std::string_view utf8) { return vesk::text::count_code_points(utf8); }

}  // namespace vesk::stewardry::text
