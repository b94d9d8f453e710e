// Scratch directories for tests: a fresh directory under the system's temporary directory,
// removed with everything in it when the object goes, unless VESK_KEEP_HOME (or, as the
// end-to-end suite names it, VESK_E2E_KEEP) is set: then it stays for a look after the run. A ScratchHome is also the base directory of the program's
// parts (TK_VESK_HOME names it while it lives; the value before is restored after).
//
// Not thread-safe in the sense that TK_VESK_HOME is process-wide: one ScratchHome at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::testkit {

// Whether scratch directories stay after the test (VESK_KEEP_HOME or VESK_E2E_KEEP set).
bool keep_scratch();

class ScratchDir {
public:
    // `tag` starts the directory's name, which is unique in the machine.
    explicit ScratchDir(const std::string& tag = "vesk-test");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

    // Writes `content` to `name` (relative), making the folders on the way.
    void write(const std::filesystem::path& name, const std::string& content) const;
    // The content of `name` (relative or absolute), empty when it cannot be read.
    std::string read(const std::filesystem::path& name) const;

private:
    std::filesystem::path path_;
};

class ScratchHome : public ScratchDir {
public:
    explicit ScratchHome(const std::string& tag = "vesk-home");
    ~ScratchHome();

private:
    std::optional<std::string> previous_;
};

// The content of a file, empty when it cannot be read.
std::string slurp(const std::filesystem::path& file);

}  // namespace vesk::testkit
