/*
 * Looks for outside programs by trying a list of directories in order, PATH first and six fixed
 * system ones after it. The python lookup builds on that search and keeps its answer for the life
 * of the process; the DHT command line is put together from it. An empty string or vector means
 * "not found" all the way up to the caller.
 */
#include "tools/testkit/peers.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tools/testkit/process.h"

namespace vesk::testkit {

namespace fs = std::filesystem;

std::string find_program(const std::string& name) {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::istringstream in(path);
        for (std::string dir; std::getline(in, dir, ':');) {
            if (!dir.empty()) dirs.push_back(dir);
        }
    }
    for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        dirs.emplace_back(dir);
    }
    for (const auto& dir : dirs) {
        const fs::path p = fs::path(dir) / name;
        std::error_code ec;
        // A directory can carry the execute bit too, hence the file check; its error_code form
        // gives false for a path that cannot be examined instead of throwing.
        if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return {};
}

std::string dht_python() {
    // A failed search is remembered as well.
    static const std::string found = [] {
        for (const std::string& python : {std::string("/usr/bin/python3"), find_program("python3")}) {
            if (!python.empty() && ::access(python.c_str(), X_OK) == 0 &&
                run_program({python, "-c", "import libtorrent"}) == 0) {
                return python;
            }
        }
        return std::string();
    }();
    return found;
}

std::vector<std::string> dht_command(const std::string& ip, const std::vector<std::uint16_t>& ports,
                                     const std::string& wait) {
    const std::string python = dht_python();
    if (python.empty()) return {};
    std::string joined;
    // The comma goes before each port but the first: 7001 and 7002 give "7001,7002".
    for (const auto port : ports) joined += (joined.empty() ? "" : ",") + std::to_string(port);
    const std::string script = (fs::path(VESK_TESTKIT_DIR) / "dht_nodes.py").string();
    return {python, "-W", "ignore", script, "--ip", ip, "--ports", joined, "--wait", wait};
}

}  // namespace vesk::testkit
