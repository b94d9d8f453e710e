// A fresh message store file for one test, and small builders of messages
// and governance records.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "store/database.h"
#include "platform/clock/clock.h"

namespace vesk::testing {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() /
               ("vesk-db-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        database::set_db_file(dir_ / "tk-vesk.db");
        database::DatabaseManager::init_db();
    }
    void TearDown() override {
        database::install_governance_rules(nullptr);
        database::set_clock(nullptr);
        database::DatabaseManager::close_thread_connection();
        database::set_db_file({});
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& dir() const { return dir_; }

    // Fixes the store's clock at `unix_seconds`.
    void set_store_time(std::int64_t unix_seconds) {
        clock_->set_wall(static_cast<double>(unix_seconds));
        database::set_clock(clock_);
    }

private:
    std::filesystem::path dir_;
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
    m.body = "Body of " + m.msg_id;
    return m;
}

inline models::Message make_mail(std::string id, std::string from_node, std::string to_node,
                                 std::string timestamp = "2026-12-01 10:00") {
    models::Message m = make_msg(std::move(id), "NETMAIL", std::move(timestamp), std::move(from_node),
                                 std::move(to_node));
    m.to_user = "Bob";
    return m;
}

}  // namespace vesk::testing
