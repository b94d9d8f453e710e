// The intake on a real SQLite file: every row of the table through take_in and
// take_in_all under the hub's area rule and the client's, one result per row.
#include <thread>

#include <gtest/gtest.h>

#include "ledger/take_in.h"
#include "ledger/tests/intake_table.h"

namespace vesk::ledger {
namespace {

using database::DatabaseManager;
using models::Message;

struct Form {
    std::string name;
    table::Rule rule;
    table::Path path;
};

TakeInOptions options_for(table::Rule rule) {
    return TakeInOptions{table::kOwn, rule == table::Rule::governance ? AreaRule::governance : AreaRule::store};
}

table::Answer answer_of(const TakenIn& t) { return {t.message.msg_id, t.stored, t.message.is_verified}; }

std::vector<Form> forms() {
    std::vector<Form> out;
    for (const auto rule : {table::Rule::governance, table::Rule::store}) {
        const std::string suffix = rule == table::Rule::governance ? "/governance" : "/store";
        out.push_back({"take_in" + suffix, rule, [rule](const std::vector<Message>& ms) {
                           std::vector<table::Answer> answers;
                           for (const auto& m : ms) {
                               // The hub's intake names the area's title; the client's has none.
                               const auto title = rule == table::Rule::governance
                                                      ? std::optional<std::string>(m.area_name)
                                                      : std::nullopt;
                               answers.push_back(answer_of(take_in(m, options_for(rule), title)));
                           }
                           return answers;
                       }});
        out.push_back({"take_in_all" + suffix, rule, [rule](const std::vector<Message>& ms) {
                           std::vector<table::Answer> answers;
                           for (const auto& t : take_in_all(ms, options_for(rule))) answers.push_back(answer_of(t));
                           return answers;
                       }});
    }
    return out;
}

class TakeIn : public stewardry::testing::StoreFixture, public ::testing::WithParamInterface<Form> {};

TEST_P(TakeIn, EveryRowHasOneResult) { table::run_rows(GetParam().path, GetParam().rule); }

INSTANTIATE_TEST_SUITE_P(Forms, TakeIn, ::testing::ValuesIn(forms()), [](const auto& info) {
    std::string name = info.param.name;
    for (auto& c : name) {
        if (c == '/') c = '_';
    }
    return name;
});

class TakeInAnswers : public stewardry::testing::StoreFixture {};

// What each call answers: stored now, and the message opened and verified as stored.
TEST_F(TakeInAnswers, StoredNowAndVerifiedAsTheKeyRulesLeftIt) {
    table::decide_areas();
    const Message plain = table::signed_by(1, "a0000001", "EN.TALK", "0xaaaa");
    const Message forged = table::signed_by(6, "a0000002", "EN.TALK", "0xaaaa");
    const Message sealed = table::sealed_to_us(2, "b0000001", "0xbbbb");
    const Message retired = table::signed_by(1, "f0000002", "RU.OLD", "0xaaaa");

    const auto batch = take_in_all({plain, plain, forged, sealed}, options_for(table::Rule::store));
    ASSERT_EQ(batch.size(), 4u);
    EXPECT_TRUE(batch[0].stored);
    EXPECT_FALSE(batch[1].stored);  // the same id again in the batch
    EXPECT_TRUE(batch[2].stored);
    EXPECT_TRUE(batch[3].stored);
    EXPECT_EQ(batch[0].message.is_verified, true);
    EXPECT_EQ(batch[1].message.is_verified, true);
    EXPECT_EQ(batch[2].message.is_verified, false);
    EXPECT_EQ(batch[3].message.body, "Just for you");
    EXPECT_FALSE(batch[0].message.is_read);

    const auto hub = options_for(table::Rule::governance);
    const auto refused = take_in(retired, hub, std::string("Old"));
    EXPECT_FALSE(refused.stored);
    EXPECT_EQ(refused.message.is_verified, true);
    EXPECT_FALSE(DatabaseManager::get_area("RU.OLD").has_value()) << "a refused area is not recorded";
    EXPECT_FALSE(take_in(plain, hub, std::string("Talk")).stored);
    EXPECT_TRUE(take_in(retired, options_for(table::Rule::store)).stored);
    EXPECT_TRUE(take_in_all({}, hub).empty());
}

// The hub's intake records a new area under the title it was given, before the
// message is stored and also when the store then refuses it (a frozen area); the
// client's records it only with a message stored, under its name.
TEST_F(TakeInAnswers, TheAreaRecordFollowsTheForm) {
    table::decide_areas();
    const auto hub = options_for(table::Rule::governance);
    EXPECT_FALSE(take_in(table::signed_by(1, "f0000001", "ZH.TALK", "0xaaaa"), hub, std::string("Chinese")).stored);
    ASSERT_TRUE(DatabaseManager::get_area("ZH.TALK").has_value());
    EXPECT_EQ(DatabaseManager::get_area("ZH.TALK")->description, "Chinese");
    EXPECT_TRUE(take_in(table::signed_by(1, "f0000004", "EN.CLUB", "0xaaaa"), hub, std::string("Club")).stored);
    EXPECT_EQ(DatabaseManager::get_area("EN.CLUB")->description, "Club");

    open_store(home_ / "client.db");
    table::decide_areas();
    const auto client = options_for(table::Rule::store);
    EXPECT_FALSE(take_in_all({table::signed_by(1, "f0000001", "ZH.TALK", "0xaaaa")}, client).front().stored);
    EXPECT_FALSE(DatabaseManager::get_area("ZH.TALK").has_value());
    EXPECT_TRUE(take_in_all({table::signed_by(1, "f0000004", "EN.CLUB", "0xaaaa")}, client).front().stored);
    EXPECT_EQ(DatabaseManager::get_area("EN.CLUB")->description, "EN.CLUB");
    // Personal mail is never an area of its own, and remembers the own node: the
    // folder of mail addressed to it holds one of the two.
    EXPECT_TRUE(
        take_in_all({table::sealed_to_us(2, "b0000001", "0xbbbb"), table::sealed_to_another(3, "c0000001", "0xcccc")},
                    client)
            .front()
            .stored);
    EXPECT_FALSE(DatabaseManager::get_area(database::NETMAIL_AREA).has_value());
    EXPECT_EQ(DatabaseManager::get_virtual_folder_stats(database::FOLDER_IN).total_count, 1);
}

// First contacts of one node by several authors at once, each on its own thread and
// connection: the store's transaction makes them one after another, so one author
// key is pinned, the encryption key taught is that author's, and only that author's
// message reads verified.
TEST_F(TakeInAnswers, ConcurrentFirstContactsPinOneAuthor) {
    constexpr int kThreads = 8;
    std::vector<TakenIn> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&results, i] {
            const auto seed = static_cast<std::uint8_t>(20 + i);
            results[i] = take_in(table::signed_by(seed, "0f00000" + std::to_string(i), "EN.TALK", "0x0f0f",
                                                  "First contact " + std::to_string(i)),
                                 options_for(table::Rule::store));
            DatabaseManager::close_thread_connection();
        });
    }
    for (auto& t : threads) t.join();
    const auto identity = DatabaseManager::get_node_identity("0x0f0f");
    ASSERT_TRUE(identity && identity->author_pubkey);
    int verified = 0;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(results[i].stored) << i;
        if (results[i].message.is_verified != true) continue;
        ++verified;
        const auto seed = static_cast<std::uint8_t>(20 + i);
        EXPECT_EQ(identity->author_pubkey, table::author_key(seed)) << i;
        EXPECT_EQ(DatabaseManager::get_known_encryption_key("0x0f0f"), table::encryption_key(seed)) << i;
    }
    EXPECT_EQ(verified, 1);
}

}  // namespace
}  // namespace vesk::ledger
