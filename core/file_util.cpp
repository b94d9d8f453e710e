#include "core/file_util.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::core_detail {

namespace fs = std::filesystem;

namespace {

std::system_error errno_error(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

mode_t default_file_mode() {
    // The umask is read from /proc rather than by umask(2), which would
    // change it for every thread of the process for a moment.
    static const mode_t mask = [] {
        mode_t m = 022;
        if (FILE* f = std::fopen("/proc/self/status", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, f) != nullptr) {
                unsigned int v = 0;
                if (std::sscanf(line, "Umask: %o", &v) == 1) {
                    m = static_cast<mode_t>(v);
                    break;
                }
            }
            std::fclose(f);
        }
        return m;
    }();
    return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

void write_file_atomic(const fs::path& target, std::string_view data, std::optional<mode_t> mode) {
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(dir, ec);

    mode_t final_mode = mode.value_or(default_file_mode());
    if (!mode) {
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0) {
            final_mode = st.st_mode & 07777;
        }
    }

    std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        throw errno_error("cannot create a temporary file beside " + target.string());
    }
    const fs::path tmp(name.data());
    auto fail = [&](const std::string& what) {
        std::system_error err = errno_error(what + " " + target.string());
        ::close(fd);
        ::unlink(tmp.c_str());
        throw err;
    };
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, final_mode) != 0) fail("cannot set the mode of");
    if (::fsync(fd) != 0) fail("cannot flush");
    if (::close(fd) != 0) {
        std::system_error err = errno_error("cannot close " + target.string());
        ::unlink(tmp.c_str());
        throw err;
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        std::system_error err = errno_error("cannot replace " + target.string());
        ::unlink(tmp.c_str());
        throw err;
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

std::optional<fs::path> move_no_replace(const fs::path& src, const fs::path& dir, const std::string& stem,
                                        const std::string& ext) {
    for (int n = 0; n < 10000; ++n) {
        fs::path dst = dir / (n == 0 ? stem + ext : stem + "_" + std::to_string(n) + ext);
        // link() refuses an existing name, so two starts in the same minute
        // (even in two processes) cannot overwrite each other's archive.
        if (::link(src.c_str(), dst.c_str()) == 0) {
            if (::unlink(src.c_str()) != 0) {
                ::unlink(dst.c_str());
                return std::nullopt;
            }
            return dst;
        }
        if (errno == EEXIST) continue;
        if (errno == EPERM || errno == EXDEV || errno == ENOTSUP || errno == EMLINK) {
            // File systems without hard links: check, then rename.
            std::error_code ec;
            if (fs::exists(dst, ec)) continue;
            if (::rename(src.c_str(), dst.c_str()) == 0) return dst;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

namespace {

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

// Tightens the open file when the group or others have any right to it.
bool tighten_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return false;
    return ::fchmod(fd, st.st_mode & 0700) == 0;
}

}  // namespace

int open_owner_only_append(const fs::path& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) tighten_fd(fd);
    return fd;
}

bool ensure_owner_only_file(const fs::path& path) {
    // The file is made under a name of its own, closed, and only then linked
    // into place. A descriptor closed after the file appears under `path`
    // would release the locks another thread took on it in the meantime
    // (closing any descriptor of a file releases every POSIX lock of the
    // process on it), and other processes could then write it at once.
    static std::atomic<unsigned> made{0};
    fs::path temp = path;
    temp += ".new-" + std::to_string(::getpid()) + "-" + std::to_string(made.fetch_add(1));
    int fd = -1;
    do {
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        ::close(fd);
        const int linked = ::link(temp.c_str(), path.c_str());
        const int link_errno = errno;
        ::unlink(temp.c_str());
        if (linked == 0) return true;
        if (link_errno == EEXIST) {
            tighten_to_owner_only(path);
            return true;
        }
    }
    // No second name here (a file system without links, or a folder the
    // process may not add to): made in place as before.
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno != EEXIST) return false;
    tighten_to_owner_only(path);
    return true;
}

bool tighten_to_owner_only(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return false;
    return ::chmod(path.c_str(), st.st_mode & 0700) == 0;
}

std::optional<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace vesk::core_detail
