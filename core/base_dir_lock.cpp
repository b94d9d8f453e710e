/*
 * Takes the lock that keeps a second program off a base directory, and words the message for a
 * start that is turned away. acquire makes the directory and the file, tries the lock once, and
 * answers either an object that owns the descriptor or the reason for the refusal. If another
 * holder is the reason, pid_in reads its id from the file for already_running_text to name. The
 * lock lasts as long as the open descriptor.
 */
#include "core/base_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "core/locale_manager.h"

namespace vesk::paths {

namespace fs = std::filesystem;

namespace {

// One to ten leading digits count as an id: "4711\n" gives "4711". A file without them is read
// again, up to 20 times with 25 ms between, so at most about 475 ms are spent asleep; a file that
// cannot be opened ends the search at once.
std::optional<std::string> pid_in(const fs::path& lock_file) {
    // The holder writes its id right after taking the lock: a start that meets the lock in
    // that moment waits a little for it.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return std::nullopt;
        char buf[32] = {};
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        std::string digits;
        for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) digits += buf[i];
        if (!digits.empty() && digits.size() <= 10) return digits;
    }
    return std::nullopt;
}

}  // namespace

// Only for a refusal with `held` set: `error` is not looked at here.
std::string already_running_text(const LockRefused& refused, const fs::path& dir) {
    using locale::LocaleManager;
    if (refused.holder_pid) {
        return LocaleManager::tr_or("startup_already_running",
                                    "Another tk-vesk (process {pid}) is running on the base directory {path}: two "
                                    "programs on one directory would share one identity and one store. Leave that "
                                    "one first, or give this one a base directory of its own (TK_VESK_HOME).",
                                    {{"pid", *refused.holder_pid}, {"path", dir.string()}});
    }
    return LocaleManager::tr_or("startup_already_running_unknown",
                                "Another tk-vesk is running on the base directory {path} (it holds {file}): two "
                                "programs on one directory would share one identity and one store. Leave that one "
                                "first, or give this one a base directory of its own (TK_VESK_HOME).",
                                {{"path", dir.string()}, {"file", refused.file.string()}});
}

std::variant<std::unique_ptr<BaseDirLock>, LockRefused> BaseDirLock::acquire(const fs::path& dir) {
    const fs::path file = dir / kLockFileName;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return LockRefused{.file = file, .error = ec.value()};
    // Opened without O_TRUNC, since the file may carry the id of a running holder; it is emptied
    // only once the lock is taken.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return LockRefused{.file = file, .error = errno};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may change errno.
        const int err = errno;
        ::close(fd);
        if (err != EWOULDBLOCK) return LockRefused{.file = file, .error = err};
        return LockRefused{.file = file, .held = true, .holder_pid = pid_in(file)};
    }
    // The holder's id for a second start to name. A disk too full for these few bytes is
    // found by the start-up's write check; the lock holds either way.
    const std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<BaseDirLock>(new BaseDirLock(fd));
}

// Closing gives up the lock. The file stays: if it were removed, one program could lock the old
// file while another locks a new one of the same name.
BaseDirLock::~BaseDirLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace vesk::paths
