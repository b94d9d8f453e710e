// A fresh base directory and message store for one test: TK_VESK_HOME names
// the directory while the fixture lives, the store file lies inside it, the
// deployment's root key is the test root key, and the store's clock is fixed.
#pragma once

#include "store/database.h"
#include "frame_forge/deployment.h"
#include "platform/clock/clock.h"
#include "stewardry/store_rules.h"
#include "stewardry/tests/keys.h"
#include "tools/testkit/scratch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vesk::stewardry::testing {

inline constexpr std::int64_t kStoreNow = 1'700'000'000;

class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = std::make_unique<testkit::ScratchHome>("vesk-gov-home");
        home_ = scratch_->path();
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
        scratch_.reset();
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

    void write_file(const std::string& name, const std::string& content) const { scratch_->write(name, content); }

    std::unique_ptr<testkit::ScratchHome> scratch_;
    std::filesystem::path home_;
    std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
};

}  // namespace vesk::stewardry::testing
