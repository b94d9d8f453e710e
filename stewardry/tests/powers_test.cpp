/*
 * Checks which powers a node holds and whom it may appoint. A node is root through a key file in
 * its home directory that matches the deployment, and a moderator through a signed record in the
 * store; the tests set up either state and then ask which key would sign an act. The last test
 * fills the store with mail and posts and compares the whole list of candidates. Moderator checks
 * come before the root key file is written, since root power would mask them.
 */
#include "stewardry/powers.h"

#include "platform/text/hex.h"
#include "store/database.h"
#include "stewardry/governance.h"
#include "stewardry/requests.h"
#include "stewardry/tests/keys.h"
#include "stewardry/tests/temp_store.h"
#include "stewardry/unicode_text.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vesk::stewardry {
namespace {

using database::DatabaseManager;
using testing::kRootPub;
using testing::mod_key;
using testing::other_key;
using testing::pub_hex;
using testing::root_key;

// The 32 raw bytes of the seed behind root_key(), which is the form the key file holds.
const std::string kRootSeed = *[] {
    const auto bytes = vesk::text::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    return std::optional<std::string>(std::string(bytes->begin(), bytes->end()));
}();

// Adds the two ways of gaining power to the store fixture: a root key file and an appointment.
class Powers : public testing::StoreFixture {
protected:
    void make_root() const { write_file("root.key", kRootSeed); }

    // Appoints `key` moderator of `area` through a root-signed record.
    static void appoint(const std::string& area, const std::string& key) {
        // Stamped 100 seconds before kStoreNow, so the record does not lie in the future. It
        // enters as a carrier message, so the store itself must verify and apply it.
        const auto rec = make_record("MOD_ADD", root_key(),
                                     {.area = area, .arg = key, .clock = testing::wall_at(testing::kStoreNow - 100.0)});
        ASSERT_TRUE(DatabaseManager::add_message(build_governance_message(rec, "Root", "0x1")));
    }
};

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, so it must stand in the namespace of
// ModeratorCandidate; the unnamed namespace is closed around it for that reason.
void PrintTo(const ModeratorCandidate& c, std::ostream* os) { *os << c.to_json().dump(); }

namespace {

// Turns a missing key into nullopt, so that "no key" can be compared like any other expected
// value.
std::optional<std::string> key_of(const SigningKeyPtr& key) {
    if (!key) return std::nullopt;
    return key->public_key_hex();
}

TEST_F(Powers, RootKeyFile) {
    EXPECT_FALSE(is_root_node());
    make_root();
    EXPECT_TRUE(is_root_node());
    EXPECT_EQ(key_of(load_root_key()), kRootPub);

    // Only exactly 32 raw bytes count, so a line end (33 bytes) or hex text (64) fails. The seed
    // of repeated 7s has the right length, but its public key is no root.
    const struct {
        const char* name;
        std::string content;
    } not_root[] = {
        {"seed and a line end", kRootSeed + "\n"},
        {"seed as hex text", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"},
        {"seed of another key", std::string(32, '\x07')},
        {"short", kRootSeed.substr(0, 31)},
        {"empty", ""},
    };
    for (const auto& c : not_root) {
        write_file("root.key", c.content);
        EXPECT_FALSE(is_root_node()) << c.name;
    }
    std::filesystem::remove(home_ / "root.key");
    // A directory under the file's name cannot be read as a key; the result is "not root", without
    // an exception.
    std::filesystem::create_directory(home_ / "root.key");
    EXPECT_FALSE(is_root_node());
    EXPECT_FALSE(load_root_key());
}

TEST_F(Powers, RootOnlyWhileTheDeploymentNamesTheKey) {
    make_root();
    auto values = frame_forge::Deployment::placeholders();
    // The key file is still in place, yet its public key is no longer among the deployment's
    // roots.
    frame_forge::use_deployment(values);  // the shipped placeholder root key only
    EXPECT_FALSE(is_root_node());
}

TEST_F(Powers, SigningKeyMatrix) {
    const std::string own = own_pubkey();
    // The matrix below compares keys as text, so their length and case are settled first.
    ASSERT_EQ(own.size(), 64u);
    ASSERT_EQ(own, text::ascii_lower(own));
    appoint("RU.TALK", own);
    ASSERT_TRUE(is_moderator("RU.TALK"));

    // A root node gets its key for each row, even the unknown act, so the lookup does not validate
    // acts. A moderator gets the installation's own key, and only for moderation acts in the
    // appointed area.
    const struct {
        const char* act;
        const char* area;
        std::optional<std::string> root;       // key on a root node
        std::optional<std::string> moderator;  // key on a moderator of RU.TALK
    } cases[] = {
        {"MSG_RETRACT", "RU.TALK", kRootPub, own},      {"AUTHOR_WARN", "RU.TALK", kRootPub, own},
        {"AUTHOR_BLOCK", "RU.TALK", kRootPub, own},     {"MSG_RETRACT", "EN.TALK", kRootPub, std::nullopt},
        {"MSG_RETRACT", "", kRootPub, std::nullopt},    {"AREA_APPROVE", "RU.TALK", kRootPub, std::nullopt},
        {"MOD_ADD", "RU.TALK", kRootPub, std::nullopt}, {"ROOT_NODE", "", kRootPub, std::nullopt},
        {"AD_SET", "*", kRootPub, std::nullopt},        {"NOT_AN_ACT", "RU.TALK", kRootPub, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_of(signing_key_for(c.act, c.area)), c.moderator) << "moderator " << c.act;
    }
    // The appointment stays in force, so this pass also shows that the root key wins over the
    // moderator's own.
    make_root();
    for (const auto& c : cases) {
        EXPECT_EQ(key_of(signing_key_for(c.act, c.area)), c.root) << "root " << c.act;
    }
}

TEST_F(Powers, OtherNodesHaveNoKey) {
    // The area has a moderator, but with another key than this installation's.
    appoint("RU.TALK", pub_hex(mod_key()));
    EXPECT_FALSE(is_moderator("RU.TALK"));
    EXPECT_FALSE(signing_key_for("MSG_RETRACT", "RU.TALK"));
    EXPECT_FALSE(signing_key_for("AREA_APPROVE", "RU.TALK"));
    EXPECT_FALSE(can_moderate("RU.TALK"));
}

TEST_F(Powers, CanModerate) {
    appoint("RU.TALK", own_pubkey());
    EXPECT_TRUE(can_moderate("RU.TALK"));
    EXPECT_FALSE(can_moderate("EN.TALK"));
    make_root();
    EXPECT_TRUE(can_moderate("EN.TALK"));
    EXPECT_TRUE(can_moderate("netmail"));  // exemption is case-sensitive
    for (const char* area : {"", "NETMAIL", "SYS.ANNOUNCE"}) EXPECT_FALSE(can_moderate(area)) << area;
}

// Names are derived from the id, so an expected candidate can be traced back to its message.
models::Message mail(std::string id, std::string area, std::string from_node, std::string to_node,
                     std::optional<std::string> key, std::optional<bool> verified, std::string body = "hi") {
    models::Message m;
    m.msg_id = std::move(id);
    m.area_name = std::move(area);
    m.from_user = "user-" + m.msg_id;
    m.from_node = std::move(from_node);
    m.to_user = "to-" + m.msg_id;
    m.to_node = std::move(to_node);
    m.subject = "s";
    m.timestamp = "2024-01-01 10:00";
    m.body = std::move(body);
    m.from_pubkey = std::move(key);
    m.is_verified = verified;
    return m;
}

TEST_F(Powers, ModeratorCandidates) {
    EXPECT_TRUE(moderator_candidates("RU.TALK", "0x1").empty());

    const std::string own = own_pubkey();
    // The first message carries the 'A' form of k_req and the later post the 'a' form. Keys are
    // lowered before comparison, so both count as one person.
    const std::string k_req(64, 'a'), k_mail(64, 'b'), k_sent(64, 'c'), k_author(64, 'd');
    const std::string k_mod = pub_hex(mod_key());
    const std::string odd(64, 'z');  // not hex, still offered: only the length counts
    appoint("RU.TALK", k_mod);
    const std::string req_body = encode_request("RU.TALK", "Talk", "", "");
    const std::vector<models::Message> msgs = {
        // Requester, also an author later: listed once, as requester.
        mail("00000001", "NETMAIL", "0x10", "0x1", std::string(64, 'A'), true, req_body),
        // A request for another area: its sender is a correspondent only.
        mail("00000002", "NETMAIL", "0x11", "0x1", k_mail, true, encode_request("EN.TALK", "", "", "")),
        mail("00000003", "NETMAIL", "0x12", "0x1", std::string(63, 'e'), true),   // too short
        mail("00000004", "NETMAIL", "0x13", "0x1", std::string(64, 'f'), false),  // not verified
        mail("00000005", "NETMAIL", "0x14", "0x1", own, true),                    // own key
        mail("00000006", "NETMAIL", "0x15", "0x1", k_mod, true),                  // already moderator
        // Mail this node sent: named by the recipient's known author key.
        mail("00000007", "NETMAIL", "0x1", "0x20", std::nullopt, std::nullopt),
        mail("00000008", "NETMAIL", "0x1", "0x21", std::nullopt, std::nullopt),  // key unknown
        mail("00000009", "RU.TALK", "0x30", "*", k_author, true),
        mail("0000000a", "RU.TALK", "0x10", "*", k_req, true),
        mail("0000000b", "RU.TALK", "0x31", "*", odd, true),
        mail("0000000c", "RU.TALK", "0x32", "*", std::string(64, '9'), std::nullopt),
    };
    // Mail sent from here carries no key of its recipient, so it is looked up by node. Node 0x21
    // has no entry and yields no candidate.
    DatabaseManager::remember_node_author("0x20", k_sent);
    for (const auto& m : msgs) ASSERT_TRUE(DatabaseManager::add_message(m)) << m.msg_id;

    // Requesters come first, then correspondents, then authors, each group in message order here.
    // A recipient is named with the node in brackets.
    std::vector<ModeratorCandidate> expected = {
        {k_req, "user-00000001", "0x10", "requester"},     {k_mail, "user-00000002", "0x11", "netmail"},
        {k_sent, "to-00000007 (0x20)", "0x20", "netmail"}, {k_author, "user-00000009", "0x30", "author"},
        {odd, "user-0000000b", "0x31", "author"},
    };
    EXPECT_EQ(moderator_candidates("RU.TALK", "0x1"), expected);
    // The area is compared exactly: a lower-case name finds no requester, and
    // no moderators to leave out either.
    const auto lower = moderator_candidates("ru.talk", "0x1");
    // Stops the test before lower[0] would read an empty list.
    ASSERT_FALSE(lower.empty());
    EXPECT_EQ(lower[0].source, "netmail");
    EXPECT_EQ(expected[0].to_json().dump(),
              R"({"key":")" + k_req + R"(","name":"user-00000001","node":"0x10","source":"requester"})");
}

}  // namespace
}  // namespace vesk::stewardry
