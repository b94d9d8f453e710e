/*
 * Checks how a message is read from JSON into a Message, written back, and shown as sender and
 * recipient text. Each test starts from base_map(), which holds the required keys alone, then
 * adds, drops or changes keys or fields. from_dict() is tried for its defaults, its refusals and
 * its byte bounds, to_dict() for its key order and for giving back an equal Message. No store is
 * opened here.
 */
#include "store/models.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::ordered_json;
using vesk::models::Message;

// Parsed anew on each call, so a test may erase or overwrite keys without touching another's
// input.
ordered_json base_map() {
    return ordered_json::parse(R"({"msg_id": "1a2b3c4d", "area_name": "RU.TALK", "from_user": "Ann",
        "from_node": "0x1a2b3c", "to_user": "All", "to_node": "*", "subject": "Hi",
        "timestamp": "2026-08-21 14:05", "body": "Hello"})");
}

TEST(Message, FromDictFillsDefaultsAndDropsUnknownKeys) {
    ordered_json m = base_map();
    Message plain = Message::from_dict(m);
    m["hops"] = 3;
    // The key added after plain was read neither causes a refusal nor leaves a trace in the
    // result.
    EXPECT_EQ(Message::from_dict(m), plain);
    EXPECT_FALSE(plain.is_read);
    // is_verified is tested for presence, not value: a held false would fail here too, as "not
    // checked" must stay apart from "checked and failed".
    EXPECT_FALSE(plain.reply_to_id || plain.signature || plain.from_pubkey || plain.is_verified ||
                 plain.encrypted_body || plain.sender_enc_pubkey);
    EXPECT_EQ(plain.to_node, "*");
}

TEST(Message, EachRequiredFieldIsRequired) {
    for (const char* key :
         {"msg_id", "area_name", "from_user", "from_node", "to_user", "to_node", "subject", "timestamp", "body"}) {
        ordered_json m = base_map();
        m.erase(key);
        EXPECT_THROW(Message::from_dict(m), std::invalid_argument) << key;
    }
    EXPECT_THROW(Message::from_dict(ordered_json::array()), std::invalid_argument);
    ordered_json m = base_map();
    // The key is present but holds an object, so presence alone does not satisfy from_dict().
    m["body"] = ordered_json::object();
    EXPECT_THROW(Message::from_dict(m), std::invalid_argument);
}

// Every text field has a bound in bytes of UTF-8: at the bound the message is taken, one
// byte past it (a multi-byte character counts its bytes) it is refused whole, naming the field.
TEST(Message, EveryTextFieldIsBoundedInBytes) {
    namespace m = vesk::models;
    // The two flags are left out, as they hold no text.
    const std::pair<const char*, std::size_t> bounds[] = {
        {"msg_id", m::MAX_ID_FIELD_BYTES},
        {"area_name", m::MAX_AREA_NAME_BYTES},
        {"from_user", m::MAX_USER_NAME_BYTES},
        {"from_node", m::MAX_ID_FIELD_BYTES},
        {"to_user", m::MAX_USER_NAME_BYTES},
        {"to_node", m::MAX_ID_FIELD_BYTES},
        {"subject", m::MAX_SUBJECT_BYTES},
        {"timestamp", m::MAX_SHORT_FIELD_BYTES},
        {"body", m::MAX_BODY_BYTES},
        {"reply_to_id", m::MAX_ID_FIELD_BYTES},
        {"signature", m::MAX_SHORT_FIELD_BYTES},
        {"from_pubkey", m::MAX_SHORT_FIELD_BYTES},
        {"encrypted_body", m::MAX_ENCRYPTED_BODY_BYTES},
        {"sender_enc_pubkey", m::MAX_SHORT_FIELD_BYTES},
    };
    // The loop takes its limits from the constants themselves, so only this line notices a changed
    // body bound.
    EXPECT_EQ(m::MAX_BODY_BYTES, 65536u);
    for (const auto& [key, bound] : bounds) {
        ordered_json at = base_map();
        // Length alone is judged here: even a time stamp made up of the letter a is taken.
        at[key] = std::string(bound, 'a');
        EXPECT_NO_THROW(Message::from_dict(at)) << key;
        ordered_json past = base_map();
        // For the body this makes 65535 + 2 = 65537 bytes but only 65536 characters, so a check
        // that counted characters would let it through.
        past[key] = std::string(bound - 1, 'a') + "\u044f";  // two bytes: one past the bound
        try {
            Message::from_dict(past);
            ADD_FAILURE() << key << " taken past its bound";
        } catch (const m::FieldTooLong& e) {
            EXPECT_EQ(e.field(), key);
            EXPECT_EQ(e.size(), bound + 1);
            EXPECT_EQ(e.limit(), bound);
        }
    }
    // A 70,000-character body is refused (a composer bound of 64 KiB of text).
    ordered_json big = base_map();
    big["body"] = std::string(70000, 'x');
    EXPECT_THROW(Message::from_dict(big), m::FieldTooLong);
}

TEST(Message, ToDictHasSixteenKeysInFieldOrder) {
    Message msg = Message::from_dict(base_map());
    msg.to_node.reset();
    ordered_json d = msg.to_dict();
    // Must stop the test on failure, since the loop below indexes order[] once per key.
    ASSERT_EQ(d.size(), 16u);
    const char* order[] = {"msg_id",      "area_name",   "from_user",      "from_node",
                           "to_user",     "to_node",     "subject",        "timestamp",
                           "body",        "is_read",     "reply_to_id",    "signature",
                           "from_pubkey", "is_verified", "encrypted_body", "sender_enc_pubkey"};
    int i = 0;
    for (auto it = d.begin(); it != d.end(); ++it, ++i) EXPECT_EQ(it.key(), order[i]);
    // An empty optional is written as a null under its key, not left out. For to_node this matters
    // on the way back: a missing key is refused, a null is read as empty.
    EXPECT_TRUE(d["to_node"].is_null());
    EXPECT_TRUE(d["is_verified"].is_null());
    EXPECT_EQ(Message::from_dict(d), msg);
}

TEST(Message, RoundTripKeepsEveryField) {
    Message msg = Message::from_dict(base_map());
    msg.is_read = true;
    msg.reply_to_id = "deadbeef";
    msg.signature = std::string(128, 'a');
    msg.from_pubkey = std::string(64, 'b');
    // Set to false rather than true, so that a round trip that turned false into empty would show.
    msg.is_verified = false;
    msg.encrypted_body = "00ff";
    msg.sender_enc_pubkey = std::string(64, 'c');
    EXPECT_EQ(Message::from_dict(msg.to_dict()), msg);
}

TEST(Message, DisplayTexts) {
    Message msg = Message::from_dict(base_map());
    EXPECT_EQ(msg.display_from(), "Ann (0x1a2b3c)");
    EXPECT_EQ(msg.display_to(), "All (*)");
    msg.to_node.reset();
    EXPECT_EQ(msg.display_to(), "All");
    // A recipient named only by its node id is shown once.
    msg.to_user = "0xa1b2";
    msg.to_node = "0xa1b2";
    EXPECT_EQ(msg.display_to(), "0xa1b2");
    msg.to_user = "Olga";
    EXPECT_EQ(msg.display_to(), "Olga (0xa1b2)");
}

}  // namespace
