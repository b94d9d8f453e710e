// The program's base directory: the one directory every file of the program lies in.
//
// It is the directory named by the environment variable TK_VESK_HOME when that is set and
// not empty (made absolute against the working directory), else the directory that holds
// the running executable. The variable is looked up at each call, so a test may point it
// elsewhere between cases; a process that never changes its environment always sees the
// same directory.
//
// Thread-safety: both functions may be called from any thread.
#pragma once

#include <filesystem>

namespace vesk::home {

inline constexpr const char* kHomeEnv = "TK_VESK_HOME";

// The directory of the running executable (resolved once per process; the working
// directory when /proc/self/exe cannot be read).
std::filesystem::path executable_dir();

// TK_VESK_HOME when set and not empty, else executable_dir().
std::filesystem::path base_dir();

}  // namespace vesk::home
