// A fresh base directory for one test, named by TK_VESK_HOME while it lives,
// with its own message store file.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>

#include "app/core/database.h"
#include "app/core/locale_manager.h"

namespace vesk::modals::testing {

class TempHome {
public:
    TempHome() {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() /
               ("vesk-dialogs-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(dir_ / "language");
        if (const char* old = std::getenv("TK_VESK_HOME"); old != nullptr) old_ = old;
        ::setenv("TK_VESK_HOME", dir_.c_str(), 1);
        database::set_db_file(dir_ / "tk-vesk.db");
        database::DatabaseManager::init_db();
    }
    ~TempHome() {
        database::DatabaseManager::close_thread_connection();
        database::set_db_file({});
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
    // Makes a language with these texts current.
    void language(const std::string& code, const std::string& json) const {
        write("language/" + code + ".json", json);
        locale::LocaleManager::load_language(code, dir_ / "language");
    }

private:
    std::filesystem::path dir_;
    std::optional<std::string> old_;
};

}  // namespace vesk::modals::testing
