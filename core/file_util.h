// File helpers of the foundation: atomic replacement, moving a file
// aside without ever replacing another one, and owner-only files. Internal to
// the foundation, the store and the program's shell.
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
std::optional<std::filesystem::path> move_no_replace(const std::filesystem::path& src, const std::filesystem::path& dir,
                                                     const std::string& stem, const std::string& ext);

// Files holding mail, keys or logs are owner-only (0600) from their first
// byte: created with that mode, never widened by the umask, and an existing
// one that the group or others may use is tightened when it is opened.
//
// Opens `path` to append (O_CLOEXEC, O_NOFOLLOW) in that way. The descriptor,
// or -1 with errno set.
int open_owner_only_append(const std::filesystem::path& path);
// Creates `path` empty and owner-only when it is missing, or tightens it.
// False (errno set) when it can be neither created nor tightened.
//
// Neither of the two opens a file that exists: closing any descriptor of a
// file releases every POSIX lock this process holds on it, and the message
// store and its WAL and SHM files carry SQLite's locks of other connections
// of the process. An existing file is tightened by its path.
bool ensure_owner_only_file(const std::filesystem::path& path);
// Tightens an existing regular file to owner-only; nothing happens to a
// missing one. True when the mode was changed.
bool tighten_to_owner_only(const std::filesystem::path& path);

// Reads a whole file; nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace vesk::core_detail
