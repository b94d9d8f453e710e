// Bad days in the composer, against the real program under tmux: a send that
// meets a full disk (the base directory on a small tmpfs of the test's own),
// the quit keys while a message is being written, the quit dialog's arrow
// keys, and a new message written from the Outbox. Each case says what the
// screen shows, how the program ends and what the store holds afterwards.
#include <sys/mount.h>
#include <unistd.h>

#include <functional>

#include "app/ui/tests/tmux_program.h"

namespace vesk::tmux_test {
namespace {

using vesk::models::Message;

Message seeded(const std::string& id, const std::string& subject) {
    Message m;
    m.msg_id = id;
    m.area_name = "EN.TALK";
    m.from_user = "Olga";
    m.from_node = "0x1234";
    m.to_user = "All";
    m.to_node = "*";
    m.subject = subject;
    m.timestamp = "2026-12-01 10:00";
    m.body = "Seeded body";
    return m;
}

class BadDays : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        if (IsSkipped()) return;
        // The base directory on a file system the test can fill.
        if (::geteuid() == 0) {
            const fs::path stash = home_.string() + "-stash";
            const std::string cmd = "cp -a " + quote(home_.string()) + "/. " + quote(stash.string()) +
                                    " && mount -t tmpfs -o size=16m tmpfs " + quote(home_.string()) + " && cp -a " +
                                    quote(stash.string()) + "/. " + quote(home_.string()) + " && rm -rf " +
                                    quote(stash.string());
            fs::create_directories(stash);
            mounted_ = std::system(cmd.c_str()) == 0;
        }
        write_config({{"language", "en"},
                      {"terms_accepted", true},
                      {"first_name", "Ann"},
                      {"last_name", "Tester"},
                      {"mock_mode", true},
                      {"device", "0xb53e3355"},
                      {"connection_type", "serial"}});
        use_store();
        DatabaseManager::init_db();
        DatabaseManager::add_echo_area("EN.TALK", "English talk");
        ASSERT_TRUE(DatabaseManager::add_message(seeded("aa000001", "Seeded topic")));
        DatabaseManager::close_thread_connection();
    }
    void TearDown() override {
        if (!socket_.empty()) end_server();
        // Detached at once; the file system goes when the program has let go of it.
        if (mounted_) ::umount2(home_.c_str(), MNT_DETACH);
        Program::TearDown();
    }

    // Every stored message as one text (id, area, recipient, subject, body).
    std::string messages() {
        use_store();
        std::string all;
        for (const char* area : {"EN.TALK", "NETMAIL", "OUT"})
            for (const auto& m : DatabaseManager::get_messages_for_area(area))
                all += m.msg_id + "|" + m.area_name + "|" + m.to_user + "|" + m.to_node.value_or("") + "|" + m.subject +
                       "|" + m.body + "\n";
        DatabaseManager::close_thread_connection();
        return all;
    }
    std::size_t messages_with(const std::string& subject) { return count_of(messages(), "|" + subject + "|"); }

    // Fills the base directory's file system to the last byte.
    void fill() {
        run("dd if=/dev/zero of=" + quote((home_ / "filler").string()) + " bs=64k 2>/dev/null; " +
            "dd if=/dev/zero of=" + quote((home_ / "filler-tail").string()) + " bs=1 2>/dev/null");
    }
    void free_room() {
        fs::remove(home_ / "filler");
        fs::remove(home_ / "filler-tail");
    }

    // The text of the notifications on screen, their lines joined (a toast
    // wraps its text in a narrow box, each line behind a bar U+258C).
    std::string toast_text() {
        std::string all;
        for (const auto& line : screen_lines()) {
            const auto bar = line.find("\u258C");
            if (bar == std::string::npos) continue;
            std::string part = line.substr(bar + std::string("\u258C").size());
            const auto b = part.find_first_not_of(' ');
            const auto e = part.find_last_not_of(" \u2502\u2518");
            if (b == std::string::npos) continue;
            part = part.substr(b, e == std::string::npos ? std::string::npos : e - b + 1);
            // The box's right edge may follow the toast on the same line.
            for (const char* edge : {"\u2502", "\u2518", "\u2510"}) {
                const auto at = part.rfind(edge);
                if (at != std::string::npos && at + std::string(edge).size() == part.size()) part.erase(at);
            }
            while (!part.empty() && part.back() == ' ') part.pop_back();
            all += (all.empty() ? "" : " ") + part;
        }
        return all;
    }

    bool mounted_ = false;
};

// One step of a case: keys to press, text to type, a screen text to wait
// for (or to see gone), the disk filled or freed.
struct Step {
    enum Kind { keys, type, see, toast, gone, fill, free } kind;
    std::string arg{};
};

struct Case {
    const char* name;
    bool full_disk;  // needs the base directory on the test's own file system
    std::vector<Step> steps;
    std::optional<int> exit_status;   // nothing: still running at the end (then left with Q)
    std::vector<std::string> stored;  // subjects stored exactly once each at the end
    bool unchanged;                   // the messages as before the start
};

const std::vector<Step> kOpenTalkAndWrite = {
    // Area list -> EN.TALK (the eighth row), C, a subject, Tab, a text.
    {Step::see, "EN.TALK"},
    {Step::keys, "Down Down Down Down Down Down Down Enter"},
    {Step::see, "Seeded topic"},
    {Step::keys, "c"},
    {Step::see, "F2/Ctrl+S:"},
    {Step::type, "Kept subject"},
    {Step::keys, "Tab"},
    {Step::type, "Typed text that must stay"},
    {Step::see, "Typed text that must stay"},
};

std::vector<Step> then(std::vector<Step> first, const std::vector<Step>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

TEST_F(BadDays, ComposerSendAndQuitTable) {
    const std::string unsent = "has not been sent";
    const std::vector<Case> cases = {
        {"F2 on a full disk says why, keeps the text, and sends once there is room",
         true,
         {// A first message while there is room (the keys are made then).
          {Step::see, "EN.TALK"},
          {Step::keys, "Down Down Down Down Down Down Down Enter"},
          {Step::see, "Seeded topic"},
          {Step::keys, "c"},
          {Step::see, "F2/Ctrl+S:"},
          {Step::type, "First message"},
          {Step::keys, "Tab"},
          {Step::type, "Sent while there was room"},
          {Step::keys, "F2"},
          {Step::gone, "F2/Ctrl+S:"},
          {Step::see, "First message"},
          // Then the disk fills up under the second.
          {Step::keys, "c"},
          {Step::see, "F2/Ctrl+S:"},
          {Step::type, "Kept subject"},
          {Step::keys, "Tab"},
          {Step::type, "Typed text that must stay"},
          {Step::see, "Typed text that must stay"},
          {Step::fill},
          {Step::keys, "F2"},
          {Step::toast, "Not stored and not sent: the disk is full. The text is kept: press F2 again"},
          {Step::see, "Typed text that must stay"},
          {Step::see, "Kept subject"},
          {Step::see, "F2/Ctrl+S:"},
          {Step::free},
          {Step::keys, "F2"},
          {Step::gone, "F2/Ctrl+S:"},
          {Step::see, "Kept subject"}},  // now a row of the message list
         std::nullopt,
         {"First message", "Kept subject"},
         false},
        {"Ctrl+Q with unsent text asks; Esc and No keep the text; Left then Enter leaves",
         false,
         then(kOpenTalkAndWrite, {{Step::keys, "C-q"},
                                  {Step::see, unsent},
                                  {Step::keys, "Escape"},
                                  {Step::gone, unsent},
                                  {Step::see, "Typed text that must stay"},
                                  {Step::keys, "C-q"},
                                  {Step::see, unsent},
                                  {Step::keys, "Enter"},  // No has the focus
                                  {Step::gone, unsent},
                                  {Step::see, "Kept subject"},
                                  {Step::keys, "C-q"},
                                  {Step::see, unsent},
                                  {Step::keys, "Left Enter"}}),
         0,
         {},
         true},
        {"Ctrl+C in the subject field asks; a second Ctrl+C leaves",
         false,
         {{Step::see, "EN.TALK"},
          {Step::keys, "Down Down Down Down Down Down Down Enter"},
          {Step::see, "Seeded topic"},
          {Step::keys, "c"},
          {Step::see, "F2/Ctrl+S:"},
          {Step::type, "Kept subject"},
          {Step::keys, "C-c"},
          {Step::see, unsent},
          {Step::keys, "Right Right Enter"},  // round to No again
          {Step::gone, unsent},
          {Step::see, "Kept subject"},
          {Step::keys, "C-c"},
          {Step::see, unsent},
          {Step::keys, "C-c"}},
         0,
         {},
         true},
        {"Ctrl+Q in a composer with nothing typed leaves at once",
         false,
         {{Step::see, "EN.TALK"},
          {Step::keys, "Down Down Down Down Down Down Down Enter"},
          {Step::see, "Seeded topic"},
          {Step::keys, "c"},
          {Step::see, "F2/Ctrl+S:"},
          {Step::keys, "C-q"}},
         0,
         {},
         true},
        {"Q on the area list, Enter stays (No has the focus); Q, Left, Enter leaves",
         false,
         {{Step::see, "EN.TALK"},
          {Step::keys, "q"},
          {Step::see, "Do you really want to quit?"},
          {Step::keys, "Enter"},
          {Step::gone, "Do you really want to quit?"},
          {Step::see, "Q/Esc:"},
          {Step::keys, "q"},
          {Step::see, "Do you really want to quit?"},
          {Step::keys, "Left Right Left Enter"}},
         0,
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.full_disk && !mounted_) {
            std::cout << "[ SKIPPED CASE ] " << c.name << ": no file system of its own (needs root)\n";
            continue;
        }
        const std::string before = messages();
        start(100, 30, true);
        for (const auto& s : c.steps) {
            switch (s.kind) {
                case Step::keys:
                    keys(s.arg);
                    break;
                case Step::type:
                    type(s.arg);
                    break;
                case Step::see:
                    ASSERT_TRUE(wait_for(s.arg)) << s.arg << "\n" << screen();
                    break;
                case Step::toast:
                    ASSERT_TRUE(wait_until([&] { return toast_text().find(s.arg) != std::string::npos; }))
                        << s.arg << "\n"
                        << toast_text() << "\n"
                        << screen();
                    break;
                case Step::gone:
                    ASSERT_TRUE(wait_until([&] { return screen().find(s.arg) == std::string::npos; })) << s.arg << "\n"
                                                                                                       << screen();
                    break;
                case Step::fill:
                    fill();
                    break;
                case Step::free:
                    free_room();
                    break;
            }
        }
        if (c.exit_status) {
            ASSERT_TRUE(wait_until([&] { return exit_status().has_value(); }, 30)) << screen();
            EXPECT_EQ(exit_status(), *c.exit_status) << screen();
        } else {
            // Still running: nothing is being written any more, so Q and Enter leave.
            EXPECT_FALSE(exit_status().has_value());
            ASSERT_TRUE(wait_without_toasts()) << screen();
            keys("Escape");
            ASSERT_TRUE(wait_for("Q/Esc:")) << screen();
            keys("q");
            ASSERT_TRUE(wait_for("Do you really want to quit?")) << screen();
            keys("Left Enter");
            ASSERT_TRUE(wait_until([&] { return exit_status().has_value(); }, 30)) << screen();
            EXPECT_EQ(exit_status(), 0) << screen();
        }
        const std::string after = messages();
        if (c.unchanged) EXPECT_EQ(after, before);
        // Each subject stored once, and nothing else changed.
        std::string rest;
        std::istringstream lines(after);
        for (std::string line; std::getline(lines, line);) {
            bool ours = false;
            for (const auto& subject : c.stored) ours = ours || line.find("|" + subject + "|") != std::string::npos;
            if (!ours) rest += line + "\n";
        }
        for (const auto& subject : c.stored) EXPECT_EQ(count_of(after, "|" + subject + "|"), 1u) << after;
        EXPECT_EQ(rest, before);
        end_session();
    }
}

// Personal mail written from the Outbox is stored in NETMAIL for the node
// typed in the To field, addressed once by its canonical node id.
TEST_F(BadDays, OutboxMailIsPersonalMailToTheTypedNode) {
    start(100, 30, true);
    ASSERT_TRUE(wait_for("EN.TALK")) << screen();
    keys("Down Down Down Down Down Enter");
    ASSERT_TRUE(wait_for("Outbox")) << screen();
    keys("c");
    ASSERT_TRUE(wait_for("\u2192 NETMAIL")) << screen();
    keys("BTab");
    type("0x4D2");
    keys("Tab");
    type("Outbox subject");
    keys("F2");
    ASSERT_TRUE(wait_for("Outbox subject")) << screen();
    ASSERT_TRUE(wait_until([&] { return messages_with("Outbox subject") == 1; })) << messages();
    use_store();
    const auto out = DatabaseManager::get_messages_for_area("NETMAIL");
    DatabaseManager::close_thread_connection();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to_node, "0x4d2");
    EXPECT_EQ(out[0].to_user, "0x4d2");
    // The reader names the recipient once.
    keys("Enter");
    ASSERT_TRUE(wait_for("SUBJ: Outbox subject")) << screen();
    EXPECT_EQ(count_of(screen(), "0x4d2"), 1u) << screen();
}

}  // namespace
}  // namespace vesk::tmux_test
