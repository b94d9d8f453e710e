// crypto_utils on the real message store (a temporary SQLite file).
#include <thread>

#include <gtest/gtest.h>

#include "store/crypto_utils.h"
#include "store/database.h"
#include "core/tests/temp_home.h"

namespace {

using namespace vesk::crypto;
using nlohmann::ordered_json;
using vesk::database::DatabaseManager;

// Fixed 32-byte key seed counting up from the argument, so seq(10) holds 10 to 41 and each run
// works with the same keys.
std::array<std::uint8_t, 32> seq(std::uint8_t from) {
    std::array<std::uint8_t, 32> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(from + i);
    return a;
}

class CryptoStoreTest : public ::testing::Test {
protected:
    // The members are built before SetUp runs, so the temporary home is already in place when
    // init_db creates the store.
    void SetUp() override {
        previous = set_key_directory(nullptr);  // the message store
        DatabaseManager::init_db();
    }
    void TearDown() override {
        // Must come before the fixture is destroyed: home goes away with it, and this thread's
        // connection has to be closed by then.
        DatabaseManager::close_thread_connection();
        set_key_directory(previous);
    }
    vesk::testing::TempHome home;
    std::shared_ptr<KeyDirectory> previous;
};

// Six threads race to record a key for one node, and either key may win. The test therefore reads
// back the winner and checks the rest against it.
TEST_F(CryptoStoreTest, FirstEncryptionKeyIsKeptAndUsedForSealing) {
    EncryptionKey bob(seq(10)), mallory(seq(20));
    // With no key on record the caller gets nullopt, not the plain text.
    EXPECT_EQ(encrypt_for_recipient("hi", "0xb0b"), std::nullopt);
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            DatabaseManager::remember_encryption_key("0xb0b", i == 0 ? bob.public_key_hex() : mallory.public_key_hex());
            // Connections belong to a thread, so each worker closes its own before it ends.
            DatabaseManager::close_thread_connection();
        });
    }
    for (auto& t : threads) t.join();
    const std::optional<std::string> pinned = DatabaseManager::get_known_encryption_key("0xb0b");
    ASSERT_TRUE(pinned);
    // Offers whichever key lost the race; a recorded key is not replaced, so the call returns
    // false.
    EXPECT_FALSE(DatabaseManager::remember_encryption_key(
        "0xb0b", pinned == bob.public_key_hex() ? mallory.public_key_hex() : bob.public_key_hex()));
    EXPECT_EQ(DatabaseManager::get_known_encryption_key("0xb0b"), pinned);

    std::optional<std::string> sealed = encrypt_for_recipient("Привет", "0xb0b");
    ASSERT_TRUE(sealed);
    // Sealing used the recorded public key, so only the matching key pair opens the message.
    const EncryptionKey& holder = pinned == bob.public_key_hex() ? bob : mallory;
    EXPECT_EQ(decrypt_message(*sealed, holder), "Привет");
}

TEST_F(CryptoStoreTest, PresencePinsTheAuthorKeyInTheStore) {
    SigningKey first(seq(1)), second(seq(2));
    ordered_json beacon = {{"type", "client_hello"}, {"ver", "Dev.0.08.21"}};
    sign_presence_blob(beacon, first, 1787400000);
    // The check time is 10 seconds after signing, well inside the 180-second window, so the status
    // depends on the key alone.
    EXPECT_EQ(verify_presence_blob(beacon, "0x42", 180, 1787400010.0).status, "ok");
    auto id = DatabaseManager::get_node_identity("0x42");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->author_pubkey, first.public_key_hex());

    ordered_json other = {{"type", "client_hello"}, {"ver", "Dev.0.08.21"}};
    sign_presence_blob(other, second, 1787400000);
    // The second beacon has a valid signature of its own; it fails only because another author key
    // is already pinned for 0x42.
    EXPECT_EQ(verify_presence_blob(other, "0x42", 180, 1787400010.0).status, "mismatch");
    EXPECT_EQ(DatabaseManager::get_node_identity("0x42")->author_pubkey, first.public_key_hex());
}

TEST_F(CryptoStoreTest, BoardKeysAreRecordedAndMayChange) {
    learn_node_board_key("0x43", "base64:QUJD");
    EXPECT_EQ(DatabaseManager::get_node_identity("0x43")->board_pubkey, "QUJD");
    learn_node_board_key("0x43", "REVG");
    auto id = DatabaseManager::get_node_identity("0x43");
    EXPECT_EQ(id->board_pubkey, "REVG");
    // Learning a board key creates the identity record but leaves the author key unset, so a later
    // beacon can still pin one.
    EXPECT_FALSE(id->author_pubkey);
}

}  // namespace
