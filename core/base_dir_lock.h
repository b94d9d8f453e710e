// One program per base directory: an exclusive lock (flock) on "tk-vesk.lock" there, taken
// without waiting and held while the object lives. Both the program and the stand-alone hub
// take it before they set up their log, since setting the log up moves the previous one away,
// which must never be the log of a program still running on the directory.
//
// The file holds the holder's process id, so that a second start can say which process holds
// it. Its descriptor is closed on exec, so a re-executed program takes the lock anew.
//
// Thread-safety: `acquire` may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vesk::paths {

inline constexpr const char* kLockFileName = "tk-vesk.lock";

// Why the lock could not be had.
struct LockRefused {
    std::filesystem::path file;
    // Another process holds the lock; its id when the file names one.
    bool held = false;
    std::optional<std::string> holder_pid;
    // Otherwise the errno of the failed create or lock (the directory takes no writes, the
    // disk is full, ...).
    int error = 0;
};

// What a start says when another process holds the lock of `dir`, in the current language
// (English when the language has no text for it).
std::string already_running_text(const LockRefused& refused, const std::filesystem::path& dir);

class BaseDirLock {
public:
    static std::variant<std::unique_ptr<BaseDirLock>, LockRefused> acquire(const std::filesystem::path& dir);
    ~BaseDirLock();
    BaseDirLock(const BaseDirLock&) = delete;
    BaseDirLock& operator=(const BaseDirLock&) = delete;

private:
    explicit BaseDirLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace vesk::paths
