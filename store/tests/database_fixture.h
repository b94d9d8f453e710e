// A fresh message store file for one test, and small builders of messages
// and governance records.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "store/database.h"
#include "platform/clock/clock.h"
#include "tools/testkit/scratch.h"

namespace vesk::testing {

// Gives each test its own scratch directory and store file, and puts the store's shared settings
// back afterwards so that nothing leaks into the next test.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come first: dir() dereferences this pointer, which is null before SetUp and after
        // TearDown.
        dir_ = std::make_unique<testkit::ScratchDir>("vesk-db");
        database::set_db_file(dir() / "tk-vesk.db");
        database::DatabaseManager::init_db();
    }
    void TearDown() override {
        // Rules, clock, connection and file are reset while the directory still exists. Closing
        // covers this thread only, so threads that a test starts close their own.
        database::install_governance_rules(nullptr);
        database::set_clock(nullptr);
        database::DatabaseManager::close_thread_connection();
        database::set_db_file({});
        dir_.reset();
    }
    const std::filesystem::path& dir() const { return dir_->path(); }

    // Fixes the store's clock at `unix_seconds`.
    void set_store_time(std::int64_t unix_seconds) {
        // May be called repeatedly in one test to move time on; it is the same clock object each
        // time.
        clock_->set_wall(static_cast<double>(unix_seconds));
        database::set_clock(clock_);
    }

private:
    std::unique_ptr<testkit::ScratchDir> dir_;
    std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
};

inline models::Message make_msg(std::string id, std::string area, std::string timestamp = "2026-12-01 10:00",
                                std::string from_node = "0x1", std::optional<std::string> to_node = "*") {
    models::Message m;
    m.msg_id = std::move(id);
    m.area_name = std::move(area);
    m.from_user = "Ann";
    m.from_node = std::move(from_node);
    m.to_user = "All";
    m.to_node = std::move(to_node);
    m.subject = "Subject";
    m.timestamp = std::move(timestamp);
    // Reads m.msg_id because id has already been moved from.
    m.body = "Body of " + m.msg_id;
    return m;
}

// Personal mail is an ordinary message in the area NETMAIL with a definite recipient node.
inline models::Message make_mail(std::string id, std::string from_node, std::string to_node,
                                 std::string timestamp = "2026-12-01 10:00") {
    models::Message m =
        make_msg(std::move(id), "NETMAIL", std::move(timestamp), std::move(from_node), std::move(to_node));
    m.to_user = "Bob";
    return m;
}

}  // namespace vesk::testing
