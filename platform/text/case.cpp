/*
 * Maps case by way of ICU: the UTF-8 text becomes a UnicodeString, is mapped in place and is
 * converted back. The result may differ in length from the input.
 */
#include "platform/text/case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace vesk::text {
namespace {

icu::UnicodeString from_utf8(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
}

std::string to_utf8_text(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

std::string to_upper(std::string_view utf8) {
    icu::UnicodeString s = from_utf8(utf8);
    // Naming the root locale keeps the process's default out of it; a Turkish one would map "i" to
    // a dotted capital.
    s.toUpper(icu::Locale::getRoot());
    return to_utf8_text(s);
}

std::string to_lower(std::string_view utf8) {
    icu::UnicodeString s = from_utf8(utf8);
    s.toLower(icu::Locale::getRoot());
    return to_utf8_text(s);
}

}  // namespace vesk::text
