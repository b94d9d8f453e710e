// The real program on the demo device, driven through tmux: first start
// through the set-up wizard and the terms, the area list, reading a thread,
// writing a reply and a new message, outside text shown literally, and the
// layout at 80x24 and 132x43. Each test runs its own tmux server (unique
// socket) and its own base directory.
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/database.h"
#include "app/core/models.h"
#include "app/ui/tests/tmux_program.h"

namespace {

using nlohmann::ordered_json;
using vesk::database::DatabaseManager;
using vesk::tmux_test::Program;
namespace fs = std::filesystem;

vesk::models::Message seeded(std::string id, std::string area, std::string subject, std::string body,
                             std::optional<std::string> reply_to = std::nullopt, std::string ts = "2026-12-01 10:00") {
    vesk::models::Message m;
    m.msg_id = std::move(id);
    m.area_name = std::move(area);
    m.from_user = "Olga";
    m.from_node = "0x1234";
    m.to_user = "All";
    m.to_node = "*";
    m.subject = std::move(subject);
    m.timestamp = std::move(ts);
    m.body = std::move(body);
    m.reply_to_id = std::move(reply_to);
    return m;
}

TEST_F(Program, FirstStartThroughWizardAndTermsToTheAreaList) {
    start(80, 24);
    ASSERT_TRUE(wait_for("input-first-name") || wait_for("lbl_first_name") || wait_for("First")) << screen();
    save_capture("wizard-80x24");
    type("Ann");
    keys("Tab");
    type("Tester");
    // Last name -> device -> language -> period -> OK.
    for (int i = 0; i < 4; ++i) keys("Tab");
    keys("Enter");
    ASSERT_TRUE(wait_until([&] {
        const auto cfg = read_config();
        return cfg.is_object() && cfg.contains("first_name");
    })) << screen();
    const auto cfg = read_config();
    EXPECT_EQ(cfg.value("first_name", ""), "Ann");
    EXPECT_EQ(cfg.value("last_name", ""), "Tester");
    EXPECT_EQ(cfg.value("device", ""), "0xb53e3355");
    EXPECT_EQ(cfg.value("mock_mode", false), true);
    EXPECT_EQ(cfg.value("connection_type", ""), "serial");
    // The terms screen: the accept button has the focus.
    ASSERT_TRUE(wait_for("terms_title") || wait_for("btn_accept") || wait_for("Accept")) << screen();
    save_capture("terms-80x24");
    keys("Enter");
    ASSERT_TRUE(wait_for("NETMAIL")) << screen();
    EXPECT_TRUE(wait_until([&] { return read_config().value("terms_accepted", false); }));
    save_capture("area-list-first-start-80x24");
}

class ConfiguredProgram : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        if (IsSkipped()) return;
        write_config({{"language", "en"}, {"terms_accepted", true}, {"tree_mode", true},
                      {"first_name", "Ann"}, {"last_name", "Tester"}, {"mock_mode", true},
                      {"device", "0xb53e3355"}, {"connection_type", "serial"}});
        use_store();
        DatabaseManager::init_db();
        DatabaseManager::add_echo_area("EN.TALK", "English talk");
        ASSERT_TRUE(DatabaseManager::add_message(
            seeded("aa000001", "EN.TALK", "Hello [bold]all[/bold]",
                   "Line one [red]not red[/red]\n\x1b[2J\x1b]0;evil\x07 tail")));
        ASSERT_TRUE(DatabaseManager::add_message(
            seeded("aa000002", "EN.TALK", "Re: Hello", "A reply", "aa000001", "2026-12-01 11:00")));
        DatabaseManager::close_thread_connection();
    }
};

TEST_F(ConfiguredProgram, ReadAThreadReplyAndWriteANewMessage) {
    start(80, 24);
    ASSERT_TRUE(wait_for("EN.TALK")) << screen();
    expect_whole_layout(80, 24, "Enter:");
    save_capture("area-list-80x24");
    // Rows: header, NETMAIL, header, ARCHIVE, IN, OUT, header, EN.TALK.
    for (int i = 0; i < 7; ++i) keys("Down");
    keys("Enter");
    ASSERT_TRUE(wait_for("Hello [bold]all[/bold]")) << screen();
    save_capture("message-list-80x24");
    // The tree: the reply is listed under its parent.
    EXPECT_NE(screen().find("\u2514\u2500 Olga (0x1234): Re: Hello"), std::string::npos) << screen();
    keys("Home");
    keys("Enter");
    ASSERT_TRUE(wait_for("SUBJ: Hello [bold]all[/bold]")) << screen();
    const std::string reader = screen();
    save_capture("reader-literal-80x24");
    EXPECT_NE(reader.find("Line one [red]not red[/red]"), std::string::npos) << reader;
    EXPECT_NE(reader.find("\u241B[2J\u241B]0;evil\u2407 tail"), std::string::npos) << reader;
    // N goes along the thread to the reply.
    keys("n");
    ASSERT_TRUE(wait_for("SUBJ: Re: Hello")) << screen();
    // R: a public reply.
    keys("r");
    ASSERT_TRUE(wait_for("reply") || wait_for("Reply")) << screen();
    type("My answer");
    keys("C-s");
    use_store();
    ASSERT_TRUE(wait_until([&] {
        for (const auto& m : DatabaseManager::get_messages_for_area("EN.TALK")) {
            if (m.body.rfind("My answer", 0) == 0) return true;
        }
        return false;
    })) << screen();
    std::optional<vesk::models::Message> reply;
    for (const auto& m : DatabaseManager::get_messages_for_area("EN.TALK")) {
        if (m.body.rfind("My answer", 0) == 0) reply = m;
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->reply_to_id, "aa000002");
    EXPECT_EQ(reply->subject, "Re: Hello");
    EXPECT_EQ(reply->from_user, "Ann Tester");
    EXPECT_FALSE(reply->to_node.has_value());
    EXPECT_TRUE(reply->signature.has_value());
    // Back in the reader, then the list: C writes a new message.
    ASSERT_TRUE(wait_for("SUBJ: Re: Hello")) << screen();
    keys("Escape");
    ASSERT_TRUE(wait_for("hdr_area") || wait_for("EN.TALK")) << screen();
    keys("c");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    type("Fresh topic");
    keys("Tab");
    type("New body");
    keys("F2");
    ASSERT_TRUE(wait_until([&] {
        for (const auto& m : DatabaseManager::get_messages_for_area("EN.TALK")) {
            if (m.subject == "Fresh topic") return true;
        }
        return false;
    })) << screen();
    for (const auto& m : DatabaseManager::get_messages_for_area("EN.TALK")) {
        if (m.subject != "Fresh topic") continue;
        EXPECT_EQ(m.to_node, "*");
        EXPECT_EQ(m.to_user, "All");
        EXPECT_EQ(m.body.rfind("New body", 0), 0u);
    }
    // Both messages were handed to the network service.
    EXPECT_TRUE(wait_until([&] {
        std::ifstream in(home_ / "tk-vesk.log");
        const std::string log((std::istreambuf_iterator<char>(in)), {});
        std::size_t count = 0;
        for (auto p = log.find("SendMessage"); p != std::string::npos; p = log.find("SendMessage", p + 1)) ++count;
        return count >= 2;
    }, 30));
    DatabaseManager::close_thread_connection();
}

TEST_F(ConfiguredProgram, LayoutAt132x43) {
    start(132, 43);
    ASSERT_TRUE(wait_for("EN.TALK")) << screen();
    expect_whole_layout(132, 43, "Enter:");
    save_capture("area-list-132x43");
    for (int i = 0; i < 7; ++i) keys("Down");
    keys("Enter");
    ASSERT_TRUE(wait_for("Hello [bold]all[/bold]")) << screen();
    expect_whole_layout(132, 43, "Esc:");
    save_capture("message-list-132x43");
    keys("Enter");
    ASSERT_TRUE(wait_for("SUBJ:")) << screen();
    expect_whole_layout(132, 43, "Space:");
    save_capture("reader-132x43");
}

}  // namespace
