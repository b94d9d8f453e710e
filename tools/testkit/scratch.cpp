/*
 * Gives each object its own directory and deletes the tree in the destructor, unless the
 * environment then asks to keep it. ScratchHome relies on base-class order: the directory exists
 * before TK_VESK_HOME names it. The variable is put back before the base destructor removes the
 * directory.
 */
#include "tools/testkit/scratch.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace vesk::testkit {

namespace fs = std::filesystem;

// Only presence counts: even a value of 0 keeps directories.
bool keep_scratch() { return std::getenv("VESK_KEEP_HOME") != nullptr || std::getenv("VESK_E2E_KEEP") != nullptr; }

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

ScratchDir::ScratchDir(const std::string& tag) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    // The pid and a counter keep names apart within a machine run; the random part keeps a
    // recycled pid from meeting a kept directory of an earlier run.
    path_ = fs::temp_directory_path() / (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
                                         "-" + std::to_string(rd() % 1000000));
    fs::remove_all(path_);
    fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    if (keep_scratch()) return;
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which in a destructor would end the
    // process.
    fs::remove_all(path_, ec);
}

void ScratchDir::write(const fs::path& name, const std::string& content) const {
    const fs::path p = path_ / name;
    // For "a/b.txt" this makes "a"; an absolute name would replace path_ altogether.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string ScratchDir::read(const fs::path& name) const { return slurp(path_ / name); }

ScratchHome::ScratchHome(const std::string& tag) : ScratchDir(tag) {
    // Copied, since setenv may invalidate the pointer; no value means the variable was unset, not
    // empty.
    if (const char* old = std::getenv("TK_VESK_HOME")) previous_ = old;
    ::setenv("TK_VESK_HOME", path().c_str(), 1);
}

ScratchHome::~ScratchHome() {
    if (previous_) {
        ::setenv("TK_VESK_HOME", previous_->c_str(), 1);
    } else {
        ::unsetenv("TK_VESK_HOME");
    }
}

}  // namespace vesk::testkit
