// What the composers write and what travels, the contact search, and the
// posting check, over a real store in a temporary base directory.
#include <gtest/gtest.h>

#include "store/crypto_utils.h"
#include "store/database.h"
#include "app/ui/compose.h"
#include "app/ui/posting.h"
#include "ledger/wire_form.h"
#include "stewardry/powers.h"
#include "ui_fixture.h"

namespace {

using namespace vesk::screens;
using nlohmann::ordered_json;
using uitest::msg;
using vesk::database::DatabaseManager;

// The prefix counts as present when the subject starts with exactly "Re:" or "Fwd:", with or
// without a space after it. Another casing is ordinary text, so "RE: Hello" gets a second prefix.
TEST(Subjects, PrefixRulesAreExactAndCaseSensitive) {
    EXPECT_EQ(reply_subject("Hello"), "Re: Hello");
    EXPECT_EQ(reply_subject("Re:Hello"), "Re:Hello");
    EXPECT_EQ(reply_subject("RE: Hello"), "Re: RE: Hello");
    EXPECT_EQ(forward_subject("Fwd:x"), "Fwd:x");
    EXPECT_EQ(forward_subject("fwd: x"), "Fwd: fwd: x");
}

TEST(Quote, InitialsAndLines) {
    EXPECT_EQ(quote_initials("ivan petrov"), "IP");
    // A name of blanks yields no initials, so the fixed "AU" stands in and the quote prefix is not
    // left empty.
    EXPECT_EQ(quote_initials("   "), "AU");
    // The first letter takes two bytes in UTF-8, so this fails if initials are cut or upper-cased
    // byte by byte.
    EXPECT_EQ(quote_initials("\u0451\u0436 x"), "\u0401X");
    auto m = msg("q1");
    m.from_user = "ann lee";
    m.body = "one\n\nthree\n";
    // Blank lines are quoted too, but the final newline does not open a fourth quoted line. The
    // quote ends with an empty line, where the answer can begin.
    EXPECT_EQ(quote_text(m), "AL> one\nAL> \nAL> three\n\n");
    m.body = "";
    EXPECT_EQ(quote_text(m), "");
}

TEST(Reply, PublicAndPersonalRecipients) {
    const Sender me{"Me", "0xaa"};
    auto theirs = msg("t1", "EN.TALK");
    theirs.from_node = "0xBB";
    theirs.from_user = "Bob";

    // build_reply returns either a message or an error; std::get throws on the wrong one, which
    // fails the test.
    auto pub = std::get<Message>(build_reply("EN.TALK", theirs, false, "hi", me));
    EXPECT_EQ(pub.area_name, "EN.TALK");
    EXPECT_FALSE(pub.to_node.has_value());
    EXPECT_EQ(pub.reply_to_id, "t1");
    EXPECT_EQ(pub.to_user, "Bob");
    EXPECT_EQ(pub.msg_id.size(), 8u);
    EXPECT_TRUE(pub.is_read);

    // The flag or the area name is enough to make a reply personal: the first case has the flag in
    // an echo area, the second has NETMAIL without it.
    EXPECT_TRUE(reply_is_personal("EN.TALK", theirs, true));
    EXPECT_TRUE(reply_is_personal("NETMAIL", theirs, false));
    auto personal = std::get<Message>(build_reply("NETMAIL", theirs, true, "hi", me));
    EXPECT_EQ(personal.area_name, "NETMAIL");
    EXPECT_EQ(personal.to_node, "0xbb");  // the canonical form of the author's node

    // A personal reply to one's own message goes to its recipient ...
    auto mine = msg("m1", "NETMAIL");
    mine.from_node = "0xaa";
    mine.from_user = "Me";
    mine.to_node = "0xcc";
    auto again = std::get<Message>(build_reply("NETMAIL", mine, true, "more", me));
    EXPECT_EQ(again.to_node, "0xcc");
    // Just the node is redirected to the recipient; the name still comes from the author of the
    // quoted message, here "Me".
    EXPECT_EQ(again.to_user, "Me");
    // ... and one to an own echo message has nobody to go to.
    mine.to_node = "*";
    EXPECT_EQ(std::get<ComposeError>(build_reply("NETMAIL", mine, true, "x", me)).key, "err_netmail_no_recipient");
    mine.to_node = std::nullopt;
    EXPECT_EQ(std::get<ComposeError>(build_reply("NETMAIL", mine, true, "x", me)).key, "err_netmail_no_recipient");
}

TEST(NewMessage, FieldsAndRecipients) {
    const Sender me{"Me", "0xaa"};
    // Fields holding nothing but blanks count as empty and get the defaults checked below.
    auto echo = build_new("EN.TALK", "  ", "  ", "body", "*", me);
    EXPECT_EQ(echo.to_user, "All");
    EXPECT_EQ(echo.to_node, "*");
    EXPECT_EQ(echo.subject, "No subject");
    auto mail = build_new("NETMAIL", "", "Hi", "body", "0x2a", me);
    // Personal mail without a name falls back to the recipient's node id instead of "All".
    EXPECT_EQ(mail.to_user, "0x2a");

    struct R {
        std::optional<std::string> picked;
        std::string to;
        std::variant<std::string, ComposeError> expected;
    };
    // A typed address is accepted in hex or decimal and brought to lower-case hex: 42 is 2*16 +
    // 10, so "0x2a". Blank and unreadable input give different errors. A picked contact wins, so
    // in the last row "bob" causes no error.
    for (const auto& r : std::vector<R>{{std::nullopt, "0X2A", std::string("0x2a")},
                                        {std::nullopt, "42", std::string("0x2a")},
                                        {std::nullopt, "  ", ComposeError{"err_netmail_no_recipient"}},
                                        {std::nullopt, "bob", ComposeError{"err_netmail_bad_node_id"}},
                                        {std::string("0x7"), "bob", std::string("0x7")}}) {
        EXPECT_EQ(netmail_recipient(r.picked, r.to), r.expected) << r.to;
    }
}

TEST(Forward, TextAndFields) {
    auto src = msg("s1", "RU.TALK");
    src.body = "original";
    EXPECT_EQ(forward_text(src), "--- lbl_forwarded_from ---\n\noriginal");
    auto fwd = build_forward("EN.TALK", src, forward_text(src), {"Me", "0xaa"});
    EXPECT_EQ(fwd.to_node, "*");
    EXPECT_EQ(fwd.to_user, "All");
    EXPECT_EQ(fwd.subject, "Fwd: Subject s1");
    // A forward starts a new thread: it holds no link to the source message, unlike a reply.
    EXPECT_FALSE(fwd.reply_to_id.has_value());
}

// Fixture for the cases that need a store; the plain TEST cases run without it.
class Store : public uitest::HomeTest {};

TEST_F(Store, PersonalMailIsSealedWhenTheKeyIsKnown) {
    // The recipient's key is the own encryption key, so the test can open it.
    DatabaseManager::remember_encryption_key("0x2a", vesk::crypto::get_encryption_public_key_hex());
    Message stored = build_new("NETMAIL", "", "Hi", "secret text", "0x2a", {"Me", "0xaa"});
    // Signing comes before the wire form is made, so the signature check further down shows that
    // sealing carries the signature over unchanged.
    vesk::crypto::sign_message(stored);
    const Message wire = vesk::ledger::wire_form(stored);
    EXPECT_EQ(wire.body, "");
    ASSERT_TRUE(wire.encrypted_body.has_value());
    EXPECT_EQ(vesk::crypto::decrypt_message(*wire.encrypted_body), "secret text");
    EXPECT_EQ(wire.signature, stored.signature);
    // Without a known key, or for echo mail, the plain body travels.
    const Message other = build_new("NETMAIL", "", "Hi", "plain", "0x2b", {"Me", "0xaa"});
    // No key was remembered for 0x2b, so the whole message must come back equal, not just its
    // body.
    EXPECT_EQ(vesk::ledger::wire_form(other), other);
    const Message echo = build_new("EN.TALK", "", "Hi", "plain", "*", {"Me", "0xaa"});
    EXPECT_EQ(vesk::ledger::wire_form(echo), echo);
}

TEST_F(Store, ContactCandidatesOrderAndFilter) {
    ContactSources src;
    // The sources overlap on purpose. 0x1 is listed twice and the later name, "Anna", wins; 0x2 is
    // live with an empty short name and keeps "Bob" from the address book; the live entry without
    // a node id is dropped.
    src.address_book = {{"0x1", "Ann"}, {"0x2", "Bob"}, {"0x3", "Cy"}, {"0x1", "Anna"}, {"0x9", "Root"}};
    src.live_nodes = {ordered_json{{"node_id", "0x2"}, {"short_name", ""}},
                      ordered_json{{"node_id", "0x4"}, {"short_name", "Dee"}}, ordered_json{{"short_name", "no id"}}};
    src.frequent = {"0x3", "0x5"};
    src.own_node_id = "0xaa";
    src.root_node_id = "0x9";
    src.no_name_text = "?";
    src.root_label_text = "Root node";
    const auto c = contact_candidates(src);
    std::vector<std::string> labels;
    for (const auto& x : c) labels.push_back(x.label + (x.live ? "*" : ""));
    // The root node leads, then the frequent nodes 0x3 and 0x5, the live ones 0x2 and 0x4, and
    // last the rest of the address book. Each node appears once, at its earliest place, and 0x5,
    // named by no source, gets the "?" text. The star is added by this test.
    EXPECT_EQ(labels, (std::vector<std::string>{"Root node (0x9)", "Cy (0x3)", "? (0x5)", "Bob (0x2)*", "Dee (0x4)*",
                                                "Anna (0x1)"}));
    auto shown = [&](std::string mask) {
        std::vector<std::string> ids;
        const auto rows = filter_contacts(c, mask);
        // The filter returns positions in the candidate list, so they are valid for that same list
        // and order alone.
        for (auto i : rows.shown) ids.push_back(c[i].node_id);
        if (rows.manual_id) ids.push_back("manual:" + *rows.manual_id);
        return ids;
    };
    // A Cyrillic mask finds the root node although its label here is in Latin letters.
    EXPECT_EQ(shown("\u0440\u0443\u0442"), (std::vector<std::string>{"0x9"}));
    EXPECT_EQ(shown(" dee "), (std::vector<std::string>{"0x4"}));
    // No candidate matches, but the mask is a valid node id, so it is offered for manual use in
    // lower case.
    EXPECT_EQ(shown("0X77"), (std::vector<std::string>{"manual:0x77"}));
    EXPECT_EQ(shown("").size(), c.size());
}

TEST_F(Store, PostingCheck) {
    std::vector<Notice> notices;
    const Notify notify = [&](const Notice& n) { notices.push_back(n); };
    DatabaseManager::add_echo_area("EN.TALK", "English");
    DatabaseManager::add_echo_area("RU.TALK", "Russian");
    // Personal mail, SYS.ANNOUNCE and an empty name pass without a notice, though none of them was
    // added as an area above.
    EXPECT_FALSE(posting_blocked(notify, "NETMAIL"));
    EXPECT_FALSE(posting_blocked(notify, "SYS.ANNOUNCE"));
    EXPECT_FALSE(posting_blocked(notify, ""));
    EXPECT_FALSE(posting_blocked(notify, "EN.TALK"));
    EXPECT_TRUE(notices.empty());

    const std::string me = vesk::stewardry::own_pubkey();
    ASSERT_TRUE(publish("AUTHOR_WARN", "EN.TALK", me));
    // A warning does not block posting, yet it must be shown once.
    EXPECT_FALSE(posting_blocked(notify, "EN.TALK"));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].severity, Severity::warning);
    EXPECT_EQ(notices[0].text, "warn_notice");

    ASSERT_TRUE(publish("AUTHOR_BLOCK", "RU.TALK", me));
    // Notices pile up in the vector, so it is emptied before each further check to keep the count
    // at one.
    notices.clear();
    EXPECT_TRUE(posting_blocked(notify, "RU.TALK"));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], (Notice{"err_author_banned", Severity::error}));

    // The area's state comes before the author's: only the area notice.
    ASSERT_TRUE(publish("AREA_FREEZE", "RU.TALK", ""));
    notices.clear();
    EXPECT_TRUE(posting_blocked(notify, "RU.TALK"));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, "err_area_posting_blocked");
}

TEST(GovTag, States) {
    // No recorded state and "approved" both give an empty tag. The other tags begin with a space,
    // so they can be appended directly to an area name.
    EXPECT_EQ(gov_area_tag(std::nullopt), "");
    EXPECT_EQ(gov_area_tag("approved"), "");
    EXPECT_EQ(gov_area_tag("frozen"), " [area_state_frozen]");
    EXPECT_EQ(gov_area_tag("rejected"), " [area_state_rejected]");
}

}  // namespace
