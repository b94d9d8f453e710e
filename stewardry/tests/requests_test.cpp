/*
 * Follows an area request from its text form to the list of open requests: a body is encoded and
 * parsed back, then wrapped in a message, stored, and listed for the node it was addressed to. The
 * tests of bodies and messages run without the store fixture. The listing test needs it, because
 * requests and the governance decisions that settle them go into the same message store and are
 * matched there by area.
 */
#include "stewardry/requests.h"

#include "store/database.h"
#include "stewardry/governance.h"
#include "stewardry/tests/temp_store.h"

#include <gtest/gtest.h>

#include <regex>

namespace vesk::stewardry {
namespace {

using database::DatabaseManager;
using nlohmann::ordered_json;

// Whole strings are compared, so key order and spacing count. Empty fields are written rather than
// dropped, Cyrillic stays as raw UTF-8, and only the quotes and the newline are escaped.
TEST(EncodeRequest, SortedUnescapedForm) {
    EXPECT_EQ(encode_request("RU.MSK.CHESS", "Chess", "", "ru"),
              R"(ECHO_REQ1 {"area":"RU.MSK.CHESS","desc":"","lang":"ru","title":"Chess"})");
    EXPECT_EQ(encode_request("RU.X", "Шахматы \"клуб\"", "a\nb", ""),
              "ECHO_REQ1 {\"area\":\"RU.X\",\"desc\":\"a\\nb\",\"lang\":\"\",\"title\":\"Шахматы "
              "\\\"клуб\\\"\"}");
}

TEST(ParseRequest, Forms) {
    const auto req = parse_request(encode_request(" ru.msk.chess ", " Chess ", "d", "ru"));
    ASSERT_TRUE(req);
    EXPECT_EQ(*req, (EchoRequest{"RU.MSK.CHESS", "Chess", "d", "ru"}));

    // Only the area is required: the unknown key is ignored and the absent fields come back empty.
    const auto only_area = parse_request(R"(ECHO_REQ1 {"area":"ru.x","extra":5})");
    ASSERT_TRUE(only_area);
    EXPECT_EQ(*only_area, (EchoRequest{"RU.X", "", "", ""}));
    // Any run of white space may follow the tag, here blank, newline, blank. Full case mapping
    // makes the area one letter longer.
    EXPECT_EQ(parse_request("ECHO_REQ1 \n {\"area\":\"straße\"} ")->area, "STRASSE");

    // The cases in turn: empty text, tag in lower case, no space after the tag, text before it, an
    // array, cut-off JSON, no area, a blank area, and an area with an inner space.
    for (const char* bad :
         {"", "echo_req1 {\"area\":\"A\"}", "ECHO_REQ1{\"area\":\"A\"}", "x ECHO_REQ1 {\"area\":\"A\"}",
          "ECHO_REQ1 [\"A\"]", "ECHO_REQ1 {", "ECHO_REQ1 {\"title\":\"A\"}", "ECHO_REQ1 {\"area\":\"  \"}",
          "ECHO_REQ1 {\"area\":\"RU.MY AREA\"}"}) {
        EXPECT_FALSE(parse_request(bad)) << bad;
    }
}

TEST(BuildMessages, RequestMessage) {
    const auto msg = build_request_message("RU.MSK.CHESS", "Chess", "", "ru", "Ann", "0x5", "0x1");
    EXPECT_TRUE(std::regex_match(msg.msg_id, std::regex("[0-9a-f]{8}")));
    EXPECT_EQ(msg.area_name, "NETMAIL");
    EXPECT_EQ(msg.from_user, "Ann");
    EXPECT_EQ(msg.from_node, "0x5");
    EXPECT_EQ(msg.to_user, "0x1");
    EXPECT_EQ(msg.to_node, "0x1");
    EXPECT_EQ(msg.subject, "ECHO_REQUEST RU.MSK.CHESS");
    EXPECT_TRUE(std::regex_match(msg.timestamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")));
    EXPECT_EQ(msg.body, encode_request("RU.MSK.CHESS", "Chess", "", "ru"));
    EXPECT_TRUE(msg.is_read);
    // For is_verified, an optional bool, this tests presence, so a stored false would fail here as
    // well as true.
    EXPECT_FALSE(msg.signature || msg.from_pubkey || msg.is_verified || msg.reply_to_id || msg.encrypted_body ||
                 msg.sender_enc_pubkey);
    EXPECT_NE(build_request_message("A", "", "", "", "", "", "").msg_id, msg.msg_id);
}

TEST(BuildMessages, GovernanceCarrier) {
    ordered_json rec = {{"v", 1}, {"act", "ROOT_NODE"}, {"area", ""}, {"arg", "0x1"}};
    auto msg = build_governance_message(rec, "Root", "0x1");
    EXPECT_EQ(msg.subject, "ROOT_NODE");
    EXPECT_EQ(msg.area_name, "SYS.ANNOUNCE");
    EXPECT_EQ(msg.to_user, "All");
    EXPECT_EQ(msg.to_node, "*");
    EXPECT_EQ(msg.msg_id.size(), 8u);
    EXPECT_EQ(msg.body, encode_body(rec));
    EXPECT_TRUE(msg.is_read);
    rec["act"] = "AREA_FREEZE";
    rec["area"] = "RU.TALK";
    EXPECT_EQ(build_governance_message(rec, "Root", "0x1").subject, "AREA_FREEZE RU.TALK");
    // A missing area gives the same subject as an empty one: the act alone, with no trailing
    // space.
    rec.erase("area");
    EXPECT_EQ(build_governance_message(rec, "Root", "0x1").subject, "AREA_FREEZE");
    rec.erase("act");
    EXPECT_THROW(build_governance_message(rec, "Root", "0x1"), std::invalid_argument);
}

class PendingRequests : public testing::StoreFixture {
protected:
    // Sender name and node are built from the id, so a listed entry can be traced to its message.
    // A failed ASSERT_TRUE leaves only this helper, and the calling test runs on.
    static void add_request(const std::string& id, const std::string& area, const std::string& title,
                            const std::string& to_node, std::optional<bool> verified,
                            std::optional<std::string> key = std::nullopt) {
        auto msg = build_request_message(area, title, "", "", "User" + id, "0x" + id, to_node);
        msg.msg_id = id;
        msg.is_verified = verified;
        msg.from_pubkey = std::move(key);
        ASSERT_TRUE(DatabaseManager::add_message(msg));
    }
};

TEST_F(PendingRequests, OneEntryPerUndecidedArea) {
    const std::string key(64, 'A');
    add_request("a0000001", "ru.chess", "Old", "0x1", true, key);
    add_request("a0000002", "RU.GO", "Go", "0x1", false, key);
    add_request("a0000003", "RU.CHESS", "New", "0x1", true, key);
    add_request("a0000004", "RU.ELSE", "Else", "0x9", true, key);  // to another node
    add_request("a0000005", "RU.DONE", "Done", "0x1", true, key);
    auto decided = make_record("AREA_APPROVE", testing::root_key(),
                               {.area = "RU.DONE", .clock = testing::wall_at(testing::kStoreNow - 100.0)});
    ASSERT_TRUE(DatabaseManager::add_message(build_governance_message(decided, "Root", "0x1")));

    const auto pending = list_pending_requests("0x1");
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].area, "RU.CHESS");
    EXPECT_EQ(pending[0].title, "New");
    EXPECT_EQ(pending[0].msg_id, "a0000003");
    EXPECT_EQ(pending[0].from_user, "Usera0000003");
    // The key was stored as upper-case A's and is listed in lower case.
    EXPECT_EQ(pending[0].from_pubkey, std::string(64, 'a'));
    EXPECT_EQ(pending[1].area, "RU.GO");
    EXPECT_FALSE(pending[1].from_pubkey);  // not verified
    EXPECT_EQ(pending[1].to_json().dump(),
              R"({"area":"RU.GO","title":"Go","desc":"","lang":"","from_user":"Usera0000002",)"
              R"("from_node":"0xa0000002","msg_id":"a0000002","from_pubkey":null})");
    EXPECT_TRUE(list_pending_requests("0x2").empty());
}

}  // namespace
}  // namespace vesk::stewardry
