/*
 * Looks first at the environment and then at /proc/self/exe, taking errors as codes so that a
 * failed lookup falls back instead of throwing.
 */
#include "platform/home/home.h"

#include <cstdlib>
#include <system_error>

namespace vesk::home {

namespace fs = std::filesystem;

fs::path executable_dir() {
    static const fs::path dir = [] {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec || !exe.has_parent_path()) return fs::current_path(ec);
        return exe.parent_path();
    }();
    return dir;
}

fs::path base_dir() {
    if (const char* home = std::getenv(kHomeEnv); home != nullptr && *home != '\0') {
        std::error_code ec;
        auto p = fs::absolute(home, ec);
        // A path that cannot be made absolute is returned as given.
        return ec ? fs::path(home) : p;
    }
    return executable_dir();
}

}  // namespace vesk::home
