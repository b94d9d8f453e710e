// Texts of the area list, the footer and census line, the message list and
// the reader, and the thread tree.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/area_rows.h"
#include "app/ui/editor_ops.h"
#include "app/ui/footer.h"
#include "app/ui/message_rows.h"
#include "app/ui/reader_view.h"
#include "app/ui/ui_text.h"
#include "platform/text/cells.h"
#include "ui_fixture.h"

namespace {

using namespace vesk::screens;
using nlohmann::ordered_json;
using uitest::msg;
using vesk::network_status::NetworkStatus;

// Fixture for tests that check whole display strings. Its text table holds just the keys listed in
// SetUp. Any other key comes out as its own name, so expected strings such as "lbl_hub_footer" or
// "tag_retracted" below are untranslated keys, and adding one of them to the table changes those
// results.
class Texts : public uitest::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        // Loaded after the base SetUp because it writes below dir(). The words in braces are
        // placeholders the code under test fills in, so "silent {seconds}s" becomes "silent 300s".
        uitest::load_texts(dir(), {{"lbl_radio_silence", "silent {seconds}s"},
                                   {"lbl_radio_resting", "resting until {until}"},
                                   {"lbl_mail_poll_progress_area", "poll {pulled}/{expected} {area}"},
                                   {"lbl_mail_poll_starting_area", "start {area}"},
                                   {"net_summary_prefix", "Net"},
                                   {"net_summary_fw", "fw {m}/{c}"},
                                   {"net_summary_age_now", "now"},
                                   {"net_summary_age_min", "{n} min"},
                                   {"net_summary_age_hr", "{n} h"},
                                   {"area_state_frozen", "Frozen"}});
    }
};

// ---- area list ---------------------------------------------------------------

TEST_F(Texts, TargetRowColumnsAndLiteralTitle) {
    // The number is right-aligned in three cells. "Talk" takes 4 of the title's 35 cells, which
    // leaves 31 blanks, and each count ends eight cells after the field before it.
    EXPECT_EQ(area_target_row(1, "Talk", 5, 2, "EN.TALK"),
              "  1\u25BA Talk" + std::string(31, ' ') + "       5       2  EN.TALK");
    // Markup and controls in a title are shown as written; the title still
    // takes exactly 35 cells.
    const std::string row = area_target_row(12, "[bold]x\x1b[31m", 0, 0, "A");
    EXPECT_EQ(row.rfind(" 12\u25BA ", 0), 0u);
    // An opening bracket gets a backslash so the markup parser does not take it for a tag, and the
    // escape byte turns into its visible symbol U+241B. The backslashes take no cell on the
    // screen, so this string is longer than the row it draws.
    EXPECT_NE(row.find("\\[bold]x\u241B\\[31m"), std::string::npos) << row;
    EXPECT_EQ(row.find('\x1b'), std::string::npos);
    // Double-width characters count two cells.
    const std::string wide =
        area_target_row(3, std::string(20, 'a') + "\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D", 0, 0, "Z");
    // 20 letters and eight wide characters would need 36 cells. Seven of them reach 34, the eighth
    // would cross the edge at 35 and is dropped, and one blank fills the title. The second blank
    // already belongs to the count column.
    EXPECT_NE(wide.find(std::string(20, 'a') + "\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D  "), std::string::npos);
}

// NETMAIL and the local folders are built in, so they are listed even when the source has no areas
// and no settings.
TEST_F(Texts, EmptyStoreShowsNetmailAndLocalSections) {
    AreaListSource src;
    const auto items = build_area_items(src);
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].type, "header");
    EXPECT_EQ(items[1].key, "NETMAIL");
    // Headers take an index in the list but no visible number: NETMAIL at index 1 is number 1, and
    // OUT at index 5 is number 4 because two headers stand before it.
    EXPECT_EQ(items[1].text.rfind("  1\u25BA", 0), 0u);
    EXPECT_EQ(items[2].type, "header");
    EXPECT_EQ(items[5].key, "OUT");
    EXPECT_EQ(items[5].text.rfind("  4\u25BA", 0), 0u);
}

TEST_F(Texts, SectionsOrderTagsAndHiddenAreas) {
    AreaListSource src;
    // Builds a store record with one unread message. A record without a state stands for an area
    // whose governance state is unknown.
    auto rec = [](std::string name, std::string desc, bool sub, std::optional<std::string> state = {}) {
        vesk::database::AreaRecord r;
        r.name = std::move(name);
        r.description = std::move(desc);
        r.is_subscribed = sub;
        r.gov_state = std::move(state);
        r.unread_count = 1;
        return r;
    };
    // Each record tries one rule. NETMAIL from the store must not appear a second time among the
    // echoes, SYS.ANNOUNCE is shown although it is not subscribed, CACHED is left out because it
    // is not, and RU.SECRET is dropped by the hidden pattern below.
    src.areas = {rec("EN.TALK", "English", true, "frozen"),
                 rec("NETMAIL", "nm", true),
                 rec("SYS.ANNOUNCE", "System", false, "frozen"),
                 rec("CACHED", "c", false),
                 rec("RU.SECRET", "s", true),
                 rec("RU.TALK", "Russian", true, "approved")};
    // The pattern is in lower case and ends in a star, so hiding RU.SECRET shows that matching
    // ignores case and accepts wildcards.
    src.cfg = {{"hidden_areas", ordered_json::array({"ru.sec*"})}};
    const auto items = build_area_items(src);
    std::vector<std::string> keys;
    // Headers are reduced to "-" so that one comparison checks both the section borders and the
    // order of the areas within them.
    for (const auto& i : items) keys.push_back(i.type == "header" ? "-" : i.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"-", "SYS.ANNOUNCE", "-", "NETMAIL", "-", "ARCHIVE", "IN", "OUT", "-",
                                              "EN.TALK", "RU.TALK"}));
    EXPECT_EQ(items[1].desc, "System");  // the system area never carries a state tag
    // The frozen state adds its translated label to the description, while "approved" on the next
    // area adds nothing.
    EXPECT_EQ(items[9].desc, "English [Frozen]");
    EXPECT_EQ(items[10].desc, "Russian");
    // Index 9 carries number 6: the system area, NETMAIL and the three local folders took 1 to 5,
    // and the four headers took none.
    EXPECT_EQ(items[9].text.rfind("  6\u25BA", 0), 0u);
    // The reading order leaves the local folders and hidden areas out.
    const auto order = read_targets_of(src.areas, src.cfg, true);
    // CACHED is missing here too, so an unsubscribed area is not walked for new mail. The type
    // beside each key tells NETMAIL, a virtual area, from the echoes.
    EXPECT_EQ(order, (std::vector<ReadTarget>{
                         {"echo", "SYS.ANNOUNCE"}, {"virtual", "NETMAIL"}, {"echo", "EN.TALK"}, {"echo", "RU.TALK"}}));
}

TEST(AreaItems, SpaceOpensUnreadOrNextWrapping) {
    auto t = [](std::int64_t unread) { return AreaItem{.type = "echo", .key = "k", .unread = unread}; };
    const AreaItem h{.type = "header"};
    const std::vector<AreaItem> items{h, t(0), t(3), h, t(0)};
    // The search starts at the cursor's own row, so a cursor already on an unread area stays
    // there: row 2 gives 2.
    EXPECT_EQ(next_unread_row(items, 2), 2u);
    EXPECT_EQ(next_unread_row(items, 4), 2u);  // wraps past the end
    EXPECT_EQ(next_unread_row(items, std::nullopt), 2u);
    // When no area has unread mail the wrap ends without a result, so the caller must handle an
    // empty answer. An empty list behaves the same.
    EXPECT_EQ(next_unread_row({h, t(0)}, 1), std::nullopt);
    EXPECT_EQ(next_unread_row({}, std::nullopt), std::nullopt);
    // Arguments are the old row and the new row count. A row past the end goes back to the first
    // row, not to the last, and a list without rows has no cursor at all.
    EXPECT_EQ(restore_cursor(7, 5), 0u);
    EXPECT_EQ(restore_cursor(3, 5), 3u);
    EXPECT_EQ(restore_cursor(3, 0), std::nullopt);
}

TEST(AreaItems, SearchCandidatesSkipHeaders) {
    const std::vector<AreaItem> items{{.type = "header"}, {.type = "echo", .key = "RU.TALK", .desc = "Talk"}};
    // The header gives no candidate, so positions among the candidates differ from rows in the
    // list. A chosen candidate is therefore turned back into a row by its key: candidate 0 here is
    // row 1.
    EXPECT_EQ(search_candidates(items), (std::vector<SearchCandidate>{{"RU.TALK", "RU.TALK \u2014 Talk"}}));
    EXPECT_EQ(row_of_key(items, "RU.TALK"), 1u);
    // An empty key must find nothing, although the header in row 0 was built without a key.
    EXPECT_EQ(row_of_key(items, ""), std::nullopt);
}

// ---- footer and census ---------------------------------------------------------

struct SilenceCase {
    // No value means the time since the last radio activity is not known, which must not be shown
    // as silence.
    std::optional<double> seconds;
    std::string expected;  // "" when no tag
};

TEST_F(Texts, SilenceTagFromThreeHundredSeconds) {
    // The limit is inclusive: 300.0 shows the tag and 299.9 does not. The fraction is cut off, not
    // rounded, so 301.7 reads 301.
    for (const auto& c :
         std::vector<SilenceCase>{{300.0, "silent 300s"}, {299.9, ""}, {301.7, "silent 301s"}, {std::nullopt, ""}}) {
        // A default status describes the demo device, and the silence tag appears there all the
        // same. The resting tag in the next test does not.
        NetworkStatus s;
        s.seconds_since_radio_activity = c.seconds;
        const std::string line = footer_line(s, std::nullopt, true);
        if (c.expected.empty()) {
            EXPECT_EQ(line.find("silent"), std::string::npos);
        } else {
            EXPECT_NE(line.find("[red]" + c.expected + "[/red]"), std::string::npos) << line;
        }
    }
}

TEST_F(Texts, TheRadiosDutyCycleRestNamesItsEnd) {
    const double until = 1'800'000'000.0 + 3 * 3600 + 25 * 60;
    NetworkStatus s;
    // Has to be cleared by hand, because a default status is the demo device and would suppress
    // the tag.
    s.is_mock = false;
    s.radio_resting_until = until;
    const std::string line = footer_line(s, std::nullopt, true);
    // The expected time comes from the helper the footer is compared with, so no fixed clock time
    // is written here. The test itself pins its length of five characters.
    const std::string time = clock_time_text(until);
    EXPECT_EQ(time.size(), 5u) << time;
    EXPECT_NE(line.find("[yellow]resting until " + time + "[/yellow]"), std::string::npos) << line;
    // Not resting, or on the demo device: no tag.
    s.radio_resting_until.reset();
    EXPECT_EQ(footer_line(s, std::nullopt, true).find("resting"), std::string::npos);
    // The resting time is set again so that the demo flag is the one reason left for the missing
    // tag.
    s.radio_resting_until = until;
    s.is_mock = true;
    EXPECT_EQ(footer_line(s, std::nullopt, true).find("resting"), std::string::npos);
}

TEST_F(Texts, RoleLinkInternetHubAndChannelTags) {
    // A hub on a real radio: is_base gives [H], mqtt_connected gives the internet tick, and a
    // count of zero reachable hubs gives the red cross.
    NetworkStatus base;
    base.is_mock = false;
    base.is_base = true;
    base.nearby_clients = 2;
    base.reachable_hubs = 0;
    base.mqtt_connected = true;
    std::string line = footer_line(base, std::nullopt, true);
    // Searching at position 0 pins the start of the line, so this checks the order and spacing of
    // the role, link, internet and hub tags as well as their presence.
    EXPECT_EQ(line.rfind(" [bold green][H] C:2 H:0[/bold green] [bold cyan]RADIO[/bold cyan] "
                         "[green]nbr_col_internet: \u2713[/green] [red]lbl_hub_footer: \u2717[/red]",
                         0),
              0u)
        << line;
    EXPECT_EQ(line.find("lbl_channel_health"), std::string::npos);  // unknown: no tag

    // Nothing but the hub count and the channel health is set. The defaults supply the rest: the
    // client role [C], the MOCK link and no internet connection.
    NetworkStatus client;
    client.reachable_hubs = 1;
    client.channel_health = "amber";
    line = footer_line(client, std::nullopt, false);
    // The last argument is false here, and the client role and the amber health tag then carry hex
    // colours in place of named ones.
    EXPECT_NE(line.find("[bold #0072a3][C]"), std::string::npos);
    EXPECT_NE(line.find("[red]MOCK[/red]"), std::string::npos);
    EXPECT_NE(line.find("[red]nbr_col_internet: \u2717[/red]"), std::string::npos);
    EXPECT_NE(line.find("[green]lbl_hub_footer: \u2713[/green]"), std::string::npos);
    EXPECT_NE(line.find(" [#9a6700]lbl_channel_health: lbl_channel_health_amber[/#9a6700]"), std::string::npos);
    EXPECT_NE(line.find("   [dim]Q/Esc:[/dim] btn_quit"), std::string::npos);
}

// While the board link is down the link tag says so, and the hub count and tick both follow
// the hubs reachable on the other roads (the published count then holds those alone).
TEST_F(Texts, TheHubTickFollowsTheHubCountWhileTheBoardLinkIsDown) {
    struct Case {
        const char* name;
        const char* state;
        std::int64_t hubs;
        const char* link_tag;
        const char* hub_tag;
    };
    // The third case keeps an internet route but has no hub and expects the cross, so the tick
    // follows the hub count and not the route.
    const Case cases[] = {
        {"lost, an internet hub", "lost", 1, "lbl_board_link_lost", "[green]lbl_hub_footer: \u2713[/green]"},
        {"reconnecting, two internet hubs", "reconnecting", 2, "lbl_board_link_reconnecting",
         "[green]lbl_hub_footer: \u2713[/green]"},
        {"lost, no hub", "lost", 0, "lbl_board_link_lost", "[red]lbl_hub_footer: \u2717[/red]"},
        {"up, a hub", "up", 1, "RADIO", "[green]lbl_hub_footer: \u2713[/green]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkStatus s;
        s.is_mock = false;
        s.reachable_hubs = c.hubs;
        s.has_internet_route = true;
        // Set in each case, so a missing health tag can come from the link state alone and not
        // from an unknown value.
        s.channel_health = "green";
        vesk::network_status::BoardLinkStatus link;
        link.state = c.state;
        link.reason = "cannot connect";
        link.attempts = 3;
        s.board_link = link;
        const std::string line = footer_line(s, std::nullopt, true);
        // The bracket that opens the closing tag ends the match, so a count of 1 cannot be
        // satisfied by 10.
        EXPECT_NE(line.find(" H:" + std::to_string(c.hubs) + "["), std::string::npos) << line;
        EXPECT_NE(line.find(c.link_tag), std::string::npos) << line;
        EXPECT_NE(line.find(c.hub_tag), std::string::npos) << line;
        // The channel's health is a radio measure: left out while the link is down.
        EXPECT_EQ(line.find("lbl_channel_health") != std::string::npos, std::string(c.state) == "up") << line;
    }
}

// At most one notice when a poll ends; a poll that worked and brought nothing says nothing,
// and "no hub answered" is said when that state begins, not again at the polls that follow.
TEST_F(Texts, WhatAnEndedPollSays) {
    using R = ordered_json;
    struct Poll {
        // Outcome of one poll. The cancelled flag is passed beside the result because it outranks
        // it: a quiet result that was cancelled still gives a notice.
        R result;
        bool cancelled;
        std::optional<std::string> said;  // the notice's key, nothing for none
    };
    struct Case {
        const char* name;
        std::vector<Poll> polls;
    };
    // Differs from no_hub although both brought nothing: here a peer answered, so there is nothing
    // to report.
    const R quiet = {{"pulled", 0}, {"expected", 0}, {"radio_peer", "0xa9ea0001"}};
    const R no_hub = {{"pulled", 0}, {"expected", 0}, {"no_hub", true}};
    const R failed = {{"pulled", 0}, {"expected", 0}, {"error", "the disk is full"}};
    const R brought = {{"pulled", 2}, {"expected", 2}};
    const R partial = {{"pulled", 1}, {"expected", 3}};
    // Polls within a case run in order and depend on each other. After "no hub" has been said, a
    // quiet poll ends that state and the next "no hub" is said again. A failed poll in between
    // reports itself but does not end the state, so the "no hub" after it stays silent.
    const Case cases[] = {
        {"quiet polls", {{quiet, false, std::nullopt}, {quiet, false, std::nullopt}}},
        {"mail", {{brought, false, "msg_sync_pulled"}, {quiet, false, std::nullopt}}},
        {"fewer than offered", {{partial, false, "msg_sync_partial"}}},
        {"cancelled", {{quiet, true, "msg_sync_cancelled"}}},
        {"no hub, three polls",
         {{no_hub, false, "msg_mail_poll_no_hub"}, {no_hub, false, std::nullopt}, {no_hub, false, std::nullopt}}},
        {"no hub, a hub, no hub again",
         {{no_hub, false, "msg_mail_poll_no_hub"},
          {quiet, false, std::nullopt},
          {no_hub, false, "msg_mail_poll_no_hub"},
          {no_hub, false, std::nullopt}}},
        {"no hub, a failure between",
         {{no_hub, false, "msg_mail_poll_no_hub"},
          {failed, false, "msg_mail_poll_failed"},
          {no_hub, false, std::nullopt}}},
        {"failed polls: each says so once",
         {{failed, false, "msg_mail_poll_failed"}, {failed, false, "msg_mail_poll_failed"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Memory that mail_poll_notice reads and updates from poll to poll. It must live outside
        // the inner loop, or each poll without a hub would be announced, and it starts afresh for
        // each case.
        bool no_hub_said = false;
        for (std::size_t i = 0; i < c.polls.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& p = c.polls[i];
            const auto notice = mail_poll_notice(p.result, p.cancelled, no_hub_said);
            if (!p.said) {
                EXPECT_FALSE(notice) << notice->text;
                continue;
            }
            ASSERT_TRUE(notice);
            // These message keys are not in the loaded table, so the notice begins with the key
            // itself. Just the start is compared, which leaves room for details after it.
            EXPECT_EQ(notice->text.rfind(*p.said, 0), 0u) << notice->text;
        }
    }
    // The function needs a flag it can change, so a literal false would not do. The temporary bool
    // lives until the end of this statement, after the call has returned.
    const auto failure = mail_poll_notice(failed, false, *std::make_unique<bool>(false));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->severity, Severity::error);
}

TEST_F(Texts, MailPollTagAndLiteralArea) {
    NetworkStatus s;
    // An area name may contain markup characters, so it is escaped inside the dim tag. With
    // nothing expected yet, the count is replaced by the starting text, and an empty area name
    // selects the wording without an area.
    EXPECT_NE(footer_line(s, MailPollProgress{3, 5, "[x]"}, true).find(" [dim]poll 3/5 \\[x][/dim]"),
              std::string::npos);
    EXPECT_NE(footer_line(s, MailPollProgress{0, 0, "EN"}, true).find(" [dim]start EN[/dim]"), std::string::npos);
    EXPECT_NE(footer_line(s, MailPollProgress{0, 0, ""}, true).find(" [dim]lbl_mail_poll_starting[/dim]"),
              std::string::npos);
}

// The current time is part of the case, so ages are worked out against a fixed clock and the
// limits can be hit to the second.
struct CensusCase {
    const char* name;
    ordered_json census;
    double now;
    std::string expected;
};

TEST_F(Texts, CensusLine) {
    const double t0 = 1'000'000;
    // Without a map or the "c" count there is no line. Countries go by falling count, then by
    // code, so AT comes before DE at 3 each; the seventh, A with 1, is dropped. Missing firmware
    // counts read 0/0. Ages below 90 seconds, and times in the future, read "now"; 90 seconds
    // gives 1 min and 3599 gives 59 min, both rounded down, and 3600 switches to hours.
    const std::vector<CensusCase> cases{
        {"not_a_map", ordered_json::array(), t0, ""},
        {"no_clients_key", {{"h", 2}}, t0, ""},
        {"clients_only", {{"c", 7}}, t0, " [dim]Net: 7 \u00B7 fw 0/0[/dim]"},
        {"countries_by_count_then_code",
         {{"c", 1}, {"cc", {{"DE", 3}, {"AT", 3}, {"RU", 9}}}},
         t0,
         " [dim]Net: 1 \u00B7 RU 9 \u00B7 AT 3 \u00B7 DE 3 \u00B7 fw 0/0[/dim]"},
        {"at_most_six",
         {{"c", 1}, {"cc", {{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}, {"E", 5}, {"F", 6}, {"G", 7}}}},
         t0,
         " [dim]Net: 1 \u00B7 G 7 \u00B7 F 6 \u00B7 E 5 \u00B7 D 4 \u00B7 C 3 \u00B7 B 2 \u00B7 fw 0/0[/dim]"},
        {"firmware", {{"c", 1}, {"fw", {{"m", 4}, {"c", 1}}}}, t0, " [dim]Net: 1 \u00B7 fw 4/1[/dim]"},
        {"age_89_now", {{"c", 1}, {"t", t0 - 89}}, t0, " [dim]Net: 1 \u00B7 fw 0/0 \u00B7 now[/dim]"},
        {"age_90_min", {{"c", 1}, {"t", t0 - 90}}, t0, " [dim]Net: 1 \u00B7 fw 0/0 \u00B7 1 min[/dim]"},
        {"age_3599", {{"c", 1}, {"t", t0 - 3599}}, t0, " [dim]Net: 1 \u00B7 fw 0/0 \u00B7 59 min[/dim]"},
        {"age_3600", {{"c", 1}, {"t", t0 - 3600}}, t0, " [dim]Net: 1 \u00B7 fw 0/0 \u00B7 1 h[/dim]"},
        {"future", {{"c", 1}, {"t", t0 + 500}}, t0, " [dim]Net: 1 \u00B7 fw 0/0 \u00B7 now[/dim]"},
    };
    for (const auto& c : cases) EXPECT_EQ(census_line(c.census, c.now), c.expected) << c.name;
}

// ---- message list ---------------------------------------------------------------

TEST_F(Texts, FlatRowColumns) {
    auto m = msg("a1");
    m.is_read = false;
    m.is_verified = std::nullopt;
    m.from_user = "A very long author name";
    m.subject = "[b]Hi\x07";
    // The sender column is 22 cells. The name alone has 23, so its last letter and the whole node
    // address are cut. An unknown verification state counts as unverified, and the brackets of
    // that tag are escaped like those of the subject.
    EXPECT_EQ(flat_row(m, 1, true),
              "* [01] 2026-12-01 10:00 | A very long author nam | \\[b]Hi\u2407 \\[UNVERIFIED] tag_retracted");
    m.is_verified = true;
    m.is_read = true;
    m.from_user = "Bo";
    // "Bo (0x1)" takes 8 cells and 14 blanks fill the 22. Numbers are padded to two digits but not
    // cut, so 100 makes the row one cell wider.
    EXPECT_EQ(flat_row(m, 100, false),
              "  [100] 2026-12-01 10:00 | Bo (0x1)" + std::string(14, ' ') + " | \\[b]Hi\u2407");
}

// Columns are counted in terminal cells: a name of wide characters (CJK,
// emoji) or with combining marks ends its column where a Latin one does, in
// the message list, the reader's header and the area list's header; one
// longer than the column is cut, never in the middle of a wide character.
TEST_F(Texts, ColumnsLineUpInTerminalCells) {
    using vesk::text::text_cells;
    // Cells before the first occurrence of `mark` in a row.
    auto column_of = [](const std::string& row, const std::string& mark) {
        // find gives an offset in bytes, which is not a column once the text holds wide or
        // combining characters, so the part before the mark is measured in cells. A missing mark
        // gives -1, which equals no expected column.
        const auto at = row.find(mark);
        return at == std::string::npos ? -1 : text_cells(row.substr(0, at));
    };
    struct Case {
        const char* name;
        std::string user;
    } cases[] = {
        {"Latin", "Bo"},
        {"CJK", "\u674E\u660E"},                       // 李明: 4 cells
        {"emoji", "\U0001F600 Ann"},                   // 😀 takes 2
        {"combining marks", "Jose\u0301 Rene\u0301"},  // zero-width accents
        {"CJK longer than the column", std::string(12, 'x') + "\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D"},
        {"Hangul longer than the column", "\uD55C\uAD6D\uC5B4\uD55C\uAD6D\uC5B4\uD55C\uAD6D\uC5B4\uD55C\uAD6D"},
    };
    auto m = msg("a1");
    m.is_verified = true;
    m.from_node = "0x1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m.from_user = c.user;
        const std::string row = flat_row(m, 1, false);
        // "  [01] 2026-12-01 10:00 | " is 26 cells, the sender column 22, then " | ".
        EXPECT_EQ(column_of(row, " | Subject"), 26 + 22) << row;
        const auto lines = split_lines(reader_header(m, 0, 1, false), false);
        ASSERT_GE(lines.size(), 2u);
        // Each header field has a 7-cell label and a 30-cell value, so DATE starts at 37. Senders
        // wider than 30 cells are not checked against it.
        if (text_cells(m.display_from()) <= 30) EXPECT_EQ(column_of(lines[1], " DATE:"), 7 + 30) << lines[1];
    }
    // A wide character that would cross the column's edge is left out, the cell padded.
    m.from_user = std::string(21, 'y') + "\u4E2D";
    const std::string row = flat_row(m, 1, false);
    // 21 letters leave one cell, too narrow for a character of two. One of the two blanks fills
    // that cell, the other belongs to the separator.
    EXPECT_NE(row.find(std::string(21, 'y') + "  | Subject"), std::string::npos) << row;
    EXPECT_EQ(column_of(row, " | Subject"), 26 + 22) << row;
    // The area list's header and rows pad their localised titles by cells too: the last
    // column's title stands where it stands with Latin titles.
    auto echo_offset = [&](const ordered_json& texts, const std::string& echo_title, const std::string& title) {
        // Replaces the texts loaded by the fixture, so each call sees its own titles.
        uitest::load_texts(dir(), texts);
        const std::string header = area_column_header();
        const std::string target = area_target_row(1, title, 5, 2, "ZH.TALK");
        // The distance between the header's last title and the row's tag is returned instead of a
        // fixed column. Titles padded by bytes or characters would shift it between the Latin and
        // the Chinese texts.
        return column_of(header, echo_title) - column_of(target, "ZH.TALK");
    };
    const int latin = echo_offset(
        {{"col_num", "N"}, {"col_desc", "Desc"}, {"col_total", "All"}, {"col_unread", "New"}, {"col_echo", "Echo"}},
        "Echo", "Chinese");
    const int wide = echo_offset({{"col_num", "\u53F7"},
                                  {"col_desc", "\u63CF\u8FF0"},
                                  {"col_total", "\u5171"},
                                  {"col_unread", "\u672A\u8BFB"},
                                  {"col_echo", "\u533A"}},
                                 "\u533A", "\u4E2D\u6587");
    EXPECT_EQ(wide, latin);
}

// Rows of the tree as (message id, prefix + branch).
std::vector<std::pair<std::string, std::string>> tree_of(const std::vector<Message>& msgs) {
    std::vector<std::pair<std::string, std::string>> out;
    // A row refers to its message by its index in the input, which the tree does not reorder.
    for (const auto& r : build_tree(msgs)) out.emplace_back(msgs[r.index].msg_id, r.prefix + r.branch);
    return out;
}

TEST(Tree, PrefixesAndOrder) {
    const std::vector<Message> msgs{msg("R"),
                                    msg("A", "EN.TALK", true, "R"),
                                    msg("X"),
                                    msg("A1", "EN.TALK", true, "A"),
                                    msg("B", "EN.TALK", true, "R"),
                                    msg("O", "EN.TALK", true, "gone")};
    using P = std::pair<std::string, std::string>;
    // Replies follow their parent directly, in input order, before the next root. A has a later
    // sibling, B, so it gets the tee and its child A1 carries the vertical line on; B is the last
    // and gets the corner. O names a parent that is not in the list and becomes a root.
    EXPECT_EQ(tree_of(msgs), (std::vector<P>{{"R", "\u2500 "},
                                             {"A", " \u251C\u2500 "},
                                             {"A1", " \u2502  \u2514\u2500 "},
                                             {"B", " \u2514\u2500 "},
                                             {"X", "\u2500 "},
                                             {"O", "\u2500 "}}));
}

TEST(Tree, LoopsBecomeRootsAndEveryMessageIsShown) {
    // S names itself; P and Q name each other, C hangs off the loop.
    const std::vector<Message> msgs{msg("S", "E", true, "S"), msg("P", "E", true, "Q"), msg("Q", "E", true, "P"),
                                    msg("C", "E", true, "Q")};
    using P = std::pair<std::string, std::string>;
    // A self-reference is treated as no parent. In the loop of P and Q the one that comes first in
    // the input, P, becomes the root, and its own link to Q is ignored, so Q and C hang below it
    // and nothing is listed twice. C is indented by blanks because Q has no later sibling.
    EXPECT_EQ(
        tree_of(msgs),
        (std::vector<P>{{"S", "\u2500 "}, {"P", "\u2500 "}, {"Q", " \u2514\u2500 "}, {"C", "    \u2514\u2500 "}}));
}

TEST(Tree, LongChainIsListedWithoutRecursion) {
    std::vector<Message> msgs;
    msgs.push_back(msg("m0"));
    // Each message answers the one before it, which makes the tree 20000 levels deep. A walk with
    // one call per level could exhaust the stack.
    for (int i = 1; i < 20000; ++i)
        msgs.push_back(msg("m" + std::to_string(i), "E", true, "m" + std::to_string(i - 1)));
    const auto rows = build_tree(msgs);
    ASSERT_EQ(rows.size(), msgs.size());
    EXPECT_EQ(rows.back().index, msgs.size() - 1);
}

TEST(ListView, FirstUnreadAndReaderIndexInTreeMode) {
    const std::vector<Message> msgs{msg("R"), msg("X", "E", false), msg("A", "E", false, "R")};
    // order maps a row on the screen to an index in msgs. X is older in the list than A, but A
    // moves up below its parent R.
    const auto view = build_list_view(msgs, true, {});
    // Tree rows: R, A, X: the first unread row is A's, not the oldest unread.
    EXPECT_EQ(view.order, (std::vector<std::size_t>{0, 2, 1}));
    EXPECT_EQ(first_unread_row(msgs, view), 1u);
    // The reader works on message indices, so row 1 must become index 2, A's. A row past the end,
    // such as 9, is handed back unchanged, and the caller still has to check the range.
    EXPECT_EQ(reader_index(msgs, view, 1), 2u);
    EXPECT_EQ(reader_index(msgs, view, 9), 9u);
    // In flat mode rows and indices are the same. The set names the retracted messages by id, and
    // X's row carries the tag.
    const auto flat = build_list_view(msgs, false, {"X"});
    EXPECT_EQ(reader_index(msgs, flat, 1), 1u);
    EXPECT_NE(flat.rows[1].find("tag_retracted"), std::string::npos);
}

TEST_F(Texts, TitleLineEscapesAreaTexts) {
    // The bracket in the description is escaped while the line's own bold and dim tags stay live.
    EXPECT_EQ(list_title_line("EN.TALK", "Talk [Frozen]", true),
              " hdr_area: [bold]EN.TALK[/bold] \u2014 Talk \\[Frozen]  ([dim]tree_title:[/dim] "
              "[bold green]tree_on[/bold green])");
}

// ---- reader -------------------------------------------------------------------------

TEST_F(Texts, ReaderHeaderAndLiteralBody) {
    auto m = msg("a1", "NETMAIL");
    // A failed check shows the same tag as the unknown state in the flat row.
    m.is_verified = false;
    m.to_user = "Bob";
    m.to_node = "0x2";
    m.body = "[red]x[/red]\x1b]0;title\x07\r\nline2";
    const std::string header = reader_header(m, 0, 3, true);
    const auto lines = split_lines(header, false);
    ASSERT_EQ(lines.size(), 5u);
    // The index 0 is shown as 1. "NETMAIL" takes 7 of the value's 30 cells, which leaves 23 blanks
    // before MSG.
    EXPECT_EQ(lines[0], " AREA: NETMAIL" + std::string(23, ' ') + " MSG: 1 of 3  \\[UNVERIFIED]  tag_retracted");
    EXPECT_EQ(lines[2], " TO  : Bob (0x2)" + std::string(21, ' '));
    // The carriage return of a CRLF line end is dropped, whereas the other control characters turn
    // into visible symbols. The closing bracket after the escape symbol needs no backslash; the
    // opening ones get it.
    EXPECT_EQ(reader_body(m, false), "\\[red]x\\[/red]\u241B]0;title\u2407\nline2");
    // For a retracted message the notice takes the place of the text, so none of the original body
    // is shown.
    EXPECT_EQ(reader_body(m, true), "msg_retracted_body");
}

TEST(Reader, ThreadMovesAndJump) {
    const std::vector<Message> msgs{msg("R"), msg("X"), msg("A", "E", true, "R"), msg("B", "E", false, "R")};
    // Moving on from R goes to its first reply, A, and passes over X, which is not in the thread.
    // A has no reply of its own, so the move ends there and does not go on to its sibling B.
    EXPECT_EQ(next_in_thread(msgs, 0), 2u);
    EXPECT_EQ(next_in_thread(msgs, 2), std::nullopt);
    // Moving back goes to the parent: from B to R, not to the sibling A listed just before it.
    EXPECT_EQ(prev_in_thread(msgs, 3), 0u);
    EXPECT_EQ(prev_in_thread(msgs, 1), std::nullopt);
    EXPECT_EQ(next_unread_after(msgs, 0), 3u);
    // Looks strictly after the given message and does not wrap, unlike the search in the area
    // list, so the unread B does not find itself.
    EXPECT_EQ(next_unread_after(msgs, 3), std::nullopt);
    struct J {
        std::string text;
        std::optional<long long> expected;
    };
    // With four messages 1 to 4 are accepted, and blanks around the number are ignored. The whole
    // text must be a number, so "1.5" is refused and not read as 1. Too many digits for the
    // integer type are refused too, not wrapped or clamped into the range.
    for (const auto& j : std::vector<J>{{" 2 ", 2},
                                        {"4", 4},
                                        {"0", {}},
                                        {"-1", {}},
                                        {"5", {}},
                                        {"x", {}},
                                        {"", {}},
                                        {"99999999999999999999999", {}},
                                        {"1.5", {}}}) {
        EXPECT_EQ(parse_jump_number(j.text, 4), j.expected) << j.text;
    }
}

}  // namespace
