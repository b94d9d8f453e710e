// What a test or benchmark looks for in a program's log: the part of a log key's English text
// that every line of that key holds whatever its placeholders.
#pragma once

#include <filesystem>
#include <string>

namespace vesk::testkit {

// The longest part of `key`'s English text (en.json in `language_dir`) that holds no
// placeholder; the key itself when the file does not name it.
std::string english_piece(const std::filesystem::path& language_dir, const std::string& key);

}  // namespace vesk::testkit
