// A fresh base directory for one test, named by TK_VESK_HOME while it lives,
// with its own message store file and languages written by the test.
#pragma once

#include <filesystem>
#include <string>

#include "store/database.h"
#include "core/locale_manager.h"
#include "core/tests/temp_home.h"

namespace vesk::modals::testing {

class TempHome : public vesk::testing::TempHome {
public:
    TempHome() {
        std::filesystem::create_directories(path() / "language");
        database::set_db_file(path() / "tk-vesk.db");
        database::DatabaseManager::init_db();
    }
    ~TempHome() {
        database::DatabaseManager::close_thread_connection();
        database::set_db_file({});
    }
    // Makes a language with these texts current.
    void language(const std::string& code, const std::string& json) const {
        write("language/" + code + ".json", json);
        locale::LocaleManager::load_language(code, path() / "language");
    }
};

}  // namespace vesk::modals::testing
