/*
 * Cuts a message at its braces and keeps the longest closed piece outside them; an unreadable or
 * malformed en.json leaves the key as the text.
 */
#include "tools/testkit/log_text.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace vesk::testkit {

std::string english_piece(const std::filesystem::path& language_dir, const std::string& key) {
    std::ifstream in(language_dir / "en.json");
    const auto doc = nlohmann::json::parse(in, nullptr, false);
    const std::string text =
        doc.is_object() && doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>() : key;
    std::string best, piece;
    bool inside = false;
    // The added brace closes the last piece: "a {x} bcd" yields " bcd".
    for (const char c : text + "{") {
        if (c == '{') {
            if (!inside && piece.size() > best.size()) best = piece;
            piece.clear();
            inside = true;
        } else if (c == '}') {
            inside = false;
        } else if (!inside) {
            piece += c;
        }
    }
    return best;
}

}  // namespace vesk::testkit
