// The one wire form, on a table of the messages each sender meets: what a
// composer posts, what the sync pushes and what a hub answers with. Every row
// has one result, through wire_form itself and through a post (whose
// announcement is where a composer hands its copy to the network).
#include "ledger/take_in.h"
#include "ledger/wire_form.h"

#include <string>
#include <vector>

#include "ledger/post.h"
#include "ledger/tests/posting_fixture.h"
#include "store/crypto_utils.h"
#include "store/database.h"

namespace vesk::ledger {
namespace {

using models::Message;
using testing::KNOWN_RECIPIENT;
using testing::UNKNOWN_RECIPIENT;

// How a message travels.
enum class Travels {
    as_it_is,    // the message itself
    sealed_now,  // empty body, the body sealed for the recipient now
    its_own_box  // empty body, the sealed body it already carried
};

std::string name_of(Travels t) {
    switch (t) {
        case Travels::as_it_is:
            return "as it is";
        case Travels::sealed_now:
            return "sealed now";
        case Travels::its_own_box:
            return "with its own sealed body";
    }
    return "?";
}

// How `wire` travels as the copy of `given`; nothing when it is none of the three (a
// changed field, a box that does not open to the body). A copy of a message that already
// carries a sealed body and no plain one is taken as travelling with that sealed body.
std::optional<Travels> travels(const Message& given, const Message& wire) {
    Message rest = wire;
    rest.body = given.body;
    rest.encrypted_body = given.encrypted_body;
    const bool only_the_box = rest == given && wire.body.empty() && wire.encrypted_body;
    const bool carried_a_box = given.encrypted_body && !given.encrypted_body->empty();
    if (only_the_box && carried_a_box && wire.encrypted_body == given.encrypted_body) return Travels::its_own_box;
    if (wire == given) return Travels::as_it_is;
    if (only_the_box && !carried_a_box && crypto::decrypt_message(*wire.encrypted_body) == given.body) {
        return Travels::sealed_now;
    }
    return std::nullopt;
}

struct Row {
    const char* name;
    std::string area;
    std::optional<std::string> to_node;
    std::string body;
    // The sealed body the message carries: none, one sealed for the own key, or an empty text.
    enum class Box { none, sealed, empty } box;
    Travels expected;
};

std::vector<Row> rows() {
    using Box = Row::Box;
    const std::string netmail = database::NETMAIL_AREA;
    const std::string gov(database::GOV_AREA);
    return {
        {"plain echo", "EN.TALK", "*", "hello all", Box::none, Travels::as_it_is},
        {"echo carrying a sealed body", "EN.TALK", "*", "hello all", Box::sealed, Travels::as_it_is},
        {"personal to a canonical id", netmail, KNOWN_RECIPIENT, "secret text", Box::none, Travels::sealed_now},
        {"personal to another spelling of the id", netmail, "0X2A", "secret text", Box::none, Travels::sealed_now},
        {"personal to the id in decimal", netmail, "42", "secret text", Box::none, Travels::sealed_now},
        {"personal to a text that is no node id", netmail, "bob", "secret text", Box::none, Travels::as_it_is},
        {"personal to everybody (a forward)", netmail, "*", "secret text", Box::none, Travels::as_it_is},
        {"personal without to_node", netmail, std::nullopt, "secret text", Box::none, Travels::as_it_is},
        {"personal to a node whose key is unknown", netmail, UNKNOWN_RECIPIENT, "secret text", Box::none,
         Travels::as_it_is},
        {"personal already sealed, plain body kept", netmail, KNOWN_RECIPIENT, "secret text", Box::sealed,
         Travels::its_own_box},
        {"personal already sealed, body empty (a hub's copy)", netmail, KNOWN_RECIPIENT, "", Box::sealed,
         Travels::its_own_box},
        {"personal already sealed, plain body kept, key unknown", netmail, UNKNOWN_RECIPIENT, "secret text",
         Box::sealed, Travels::its_own_box},
        {"personal already sealed, body empty, key unknown", netmail, UNKNOWN_RECIPIENT, "", Box::sealed,
         Travels::its_own_box},
        {"personal with an empty sealed body field", netmail, KNOWN_RECIPIENT, "secret text", Box::empty,
         Travels::sealed_now},
        {"personal with an empty body", netmail, KNOWN_RECIPIENT, "", Box::none, Travels::sealed_now},
        {"personal with an empty body, key unknown", netmail, UNKNOWN_RECIPIENT, "", Box::none, Travels::as_it_is},
        {"empty echo body", "EN.TALK", "*", "", Box::none, Travels::as_it_is},
        {"announce", gov, "*", "GOV1 {}", Box::none, Travels::as_it_is},
    };
}

Message message_of(const Row& row, const std::string& id) {
    Message m = testing::message(id, row.area, row.to_node, row.body);
    if (row.box == Row::Box::sealed) {
        m.encrypted_body =
            crypto::seal_for_key("secret text", crypto::load_or_create_encryption_identity()->public_key());
    } else if (row.box == Row::Box::empty) {
        m.encrypted_body = "";
    }
    return m;
}

class WireForm : public testing::PostingTest {};

TEST_F(WireForm, OneResultPerRow) {
    for (const auto& row : rows()) {
        Message m = message_of(row, "w1");
        crypto::sign_message(m);
        const auto got = travels(m, wire_form(m));
        EXPECT_EQ(got, row.expected) << row.name << ": travels " << (got ? name_of(*got) : "otherwise") << ", expected "
                                     << name_of(row.expected);
    }
}

// The same rows posted: the store keeps the plain message and the announcement hands on
// the same wire form as above.
TEST_F(WireForm, APostHandsOnTheSameForm) {
    int n = 0;
    for (const auto& row : rows()) {
        const std::string id = "p" + std::to_string(++n);
        const Message given = message_of(row, id);
        std::vector<Message> announced;
        const Posted posted = post({given}, [&](const Message& wire) { announced.push_back(wire); });
        ASSERT_FALSE(posted.failed()) << row.name;
        ASSERT_EQ(announced.size(), 1u) << row.name;
        // Signatures are deterministic: this is the message as the post signed it.
        Message signed_copy = given;
        crypto::sign_message(signed_copy);
        const auto stored = database::DatabaseManager::get_message(id);
        ASSERT_TRUE(stored.has_value()) << row.name;
        EXPECT_EQ(stored->body, row.body) << row.name;
        EXPECT_EQ(stored->signature, signed_copy.signature) << row.name;
        const auto got = travels(signed_copy, announced[0]);
        EXPECT_EQ(got, row.expected) << row.name << ": travels " << (got ? name_of(*got) : "otherwise") << ", expected "
                                     << name_of(row.expected);
        EXPECT_EQ(posted.wire, std::vector<std::optional<Message>>{announced[0]}) << row.name;
    }
}

// Sealing leaves the signature alone: the recipient opens the body, then the signature holds.
TEST_F(WireForm, TheRecipientOpensAndVerifies) {
    Message m = testing::message("v1", database::NETMAIL_AREA, KNOWN_RECIPIENT, "secret text");
    crypto::sign_message(m);
    Message wire = wire_form(m);
    ASSERT_TRUE(wire.encrypted_body.has_value());
    EXPECT_EQ(wire.signature, m.signature);
    EXPECT_FALSE(crypto::verify_message(wire));
    const TakenIn opened = take_in(wire, TakeInOptions{});
    EXPECT_TRUE(opened.stored);
    EXPECT_EQ(opened.message.body, "secret text");
    EXPECT_EQ(opened.message.is_verified, true);
}

}  // namespace
}  // namespace vesk::ledger
