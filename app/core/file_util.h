// File helpers of the application core: atomic replacement and moving a file
// aside without ever replacing another one. Internal to app_core.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace vesk::core_detail {

// Writes `data` to a temporary file beside `target`, flushes it to disk and
// renames it over `target`. `mode` is the new file's permission bits; without
// one an existing target keeps its mode and a new one gets 0644 less umask.
// Throws std::system_error on failure; `target` is then unchanged.
void write_file_atomic(const std::filesystem::path& target, std::string_view data,
                       std::optional<mode_t> mode = std::nullopt);

// Moves `src` into `dir` as "<stem><ext>", or "<stem>_<n><ext>" (n = 1, 2, ...)
// when that name is taken, never replacing an existing file. Returns the new
// path, or nothing when the move failed (src is then left in place).
std::optional<std::filesystem::path> move_no_replace(const std::filesystem::path& src,
                                                     const std::filesystem::path& dir,
                                                     const std::string& stem,
                                                     const std::string& ext);

// Reads a whole file; nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Local time of `t` as text in strftime format `fmt`.
std::string format_local(std::time_t t, const char* fmt);

}  // namespace vesk::core_detail
