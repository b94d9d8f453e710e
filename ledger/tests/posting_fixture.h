// A fresh base directory (the node's own keys) with its own message store for
// one ledger test, a recipient whose encryption key the store knows (the own
// one, so that the test can open what is sealed for it) and one whose key it
// does not know.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "store/crypto_utils.h"
#include "store/database.h"
#include "store/models.h"
#include "tools/testkit/scratch.h"

namespace vesk::ledger::testing {

inline constexpr const char* KNOWN_RECIPIENT = "0x2a";
inline constexpr const char* UNKNOWN_RECIPIENT = "0x2b";

class PostingTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_.emplace("vesk-ledger");
        database::set_db_file(home_->path() / "tk-vesk.db");
        database::DatabaseManager::init_db();
        ASSERT_TRUE(database::DatabaseManager::remember_encryption_key(KNOWN_RECIPIENT,
                                                                       crypto::get_encryption_public_key_hex()));
    }
    void TearDown() override {
        database::DatabaseManager::close_thread_connection();
        database::set_db_file({});
        home_.reset();
    }
    const std::filesystem::path& dir() const { return home_->path(); }

private:
    std::optional<testkit::ScratchHome> home_;
};

inline models::Message message(std::string id, std::string area, std::optional<std::string> to_node, std::string body) {
    models::Message m;
    m.msg_id = std::move(id);
    m.area_name = std::move(area);
    m.from_user = "Ann";
    m.from_node = "0xaa";
    m.to_user = "Bob";
    m.to_node = std::move(to_node);
    m.subject = "Subject";
    m.timestamp = "2026-12-01 10:00";
    m.body = std::move(body);
    m.is_read = true;
    return m;
}

}  // namespace vesk::ledger::testing
