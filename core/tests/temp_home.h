// A fresh base directory for one test, named by TK_VESK_HOME while it lives.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace vesk::testing {

class TempHome {
public:
    TempHome() {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() /
               ("vesk-core-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        const char* old = std::getenv("TK_VESK_HOME");
        if (old != nullptr) old_ = old;
        ::setenv("TK_VESK_HOME", dir_.c_str(), 1);
    }
    ~TempHome() {
        if (old_) ::setenv("TK_VESK_HOME", old_->c_str(), 1);
        else ::unsetenv("TK_VESK_HOME");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& path() const { return dir_; }

    void write(const std::string& name, const std::string& content) const {
        std::filesystem::create_directories((dir_ / name).parent_path());
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path dir_;
    std::optional<std::string> old_;
};

}  // namespace vesk::testing
