// A fresh base directory and message store for one test: TK_VESK_HOME names
// the directory while the fixture lives, the store file lies inside it, the
// deployment's root key is the test root key, and the store's clock is fixed.
#pragma once

#include "store/database.h"
#include "frame_forge/deployment.h"
#include "platform/clock/clock.h"
#include "stewardry/store_rules.h"
#include "stewardry/tests/keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace vesk::stewardry::testing {

inline std::filesystem::path fresh_dir(const std::string& tag) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() /
             ("vesk-gov-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

inline constexpr std::int64_t kStoreNow = 1'700'000'000;

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fresh_dir("home");
    ::setenv("TK_VESK_HOME", home_.c_str(), 1);
    auto values = frame_forge::Deployment::placeholders();
    values.root_pubkeys = {kRootPub};
    frame_forge::use_deployment(values);
    set_store_time(kStoreNow);
    open_store(home_ / "tk-vesk.db");
    install_store_rules();
  }

  void TearDown() override {
    database::DatabaseManager::close_thread_connection();
    database::set_db_file({});
    database::set_clock(nullptr);
    frame_forge::reset_deployment();
    ::unsetenv("TK_VESK_HOME");
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Fixes the store's clock at `unix_seconds`.
  void set_store_time(std::int64_t unix_seconds) {
    clock_->set_wall(static_cast<double>(unix_seconds));
    database::set_clock(clock_);
  }

  static void open_store(const std::filesystem::path& file) {
    database::set_db_file(file);
    database::DatabaseManager::init_db();
  }

  void write_file(const std::string& name, const std::string& content) const {
    std::ofstream(home_ / name, std::ios::binary) << content;
  }

  std::filesystem::path home_;
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
};

}  // namespace vesk::stewardry::testing
