/*
 * Checks the input parsing, the moderation of messages in the reader and the moderation dialog
 * without drawing a window. Plain tables of cases cover the parsers and label builders. For the
 * rest, a fixture supplies hooks that record each prompt, notice and publication and answer at
 * once, so a whole flow has finished when the call returns. Publications are logged before the
 * hook returns its verdict, so a refused act still shows up in the record. The dialog tests also
 * read and write echo areas through DatabaseManager, which is why they build a TempHome before
 * touching it.
 */
#include <gtest/gtest.h>

#include "app/ui/dialogs/governance_logic.h"
#include "app/ui/tests/dialogs/temp_home.h"
#include "platform/text/ascii.h"

namespace vesk::modals {
namespace {

// One recorded publication: the act, the area it applies to, the act's argument (a message id, a
// key or empty) and an optional number of days. The defaulted comparison lets whole vectors be
// checked at once, order included, and an absent day count differs from every number.
struct Published {
    std::string act, area, arg;
    std::optional<int> days;
    bool operator==(const Published&) const = default;
};

// Surrounding blanks are dropped, then only plain ASCII digits giving 1 to 3650 pass. Blank text
// never yields a number, and whether it counts as valid follows empty_allowed. Leading zeros are
// tolerated up to four characters: "0030" gives 30, while "00030" is refused. The twenty-digit
// case must be rejected, not wrap round or throw.
TEST(GovernanceInput, DaysField) {
    struct Case {
        const char* text;
        bool empty_allowed;
        DaysField want;
    } cases[] = {
        {"", true, {true, std::nullopt}},
        {"  ", true, {true, std::nullopt}},
        {"", false, {false, std::nullopt}},
        {"1", false, {true, 1}},
        {" 3650 ", false, {true, 3650}},
        {"0", true, {}},
        {"3651", true, {}},
        {"1.5", true, {}},
        {"-3", true, {}},
        {"+3", true, {}},
        {"00030", true, {}},
        {"0030", true, {true, 30}},
        {"１", true, {}},  // full-width digit
        {"99999999999999999999", true, {}},
    };
    // Printing the typed text on failure identifies the row, since all the cases share this one
    // line.
    for (const auto& c : cases) EXPECT_EQ(parse_days_field(c.text, c.empty_allowed), c.want) << c.text;
}

// A key is exactly 64 hex digits after trimming, and comes back in lower case. The cases stand on
// both sides of the length, 63 and 65, and one has the right length but ends in a letter outside a
// to f.
TEST(GovernanceInput, ModeratorKey) {
    const std::string k(64, 'a');
    EXPECT_EQ(normalize_hex_key(k), k);
    EXPECT_EQ(normalize_hex_key("  " + std::string(64, 'F') + "\n"), std::string(64, 'f'));
    EXPECT_EQ(normalize_hex_key(std::string(63, 'a')), std::nullopt);
    EXPECT_EQ(normalize_hex_key(std::string(65, 'a')), std::nullopt);
    EXPECT_EQ(normalize_hex_key(std::string(63, 'a') + "g"), std::nullopt);
    EXPECT_EQ(normalize_hex_key(""), std::nullopt);
}

// Names are trimmed, upper-cased and limited to ASCII letters, digits, dot, dash and underscore,
// with a letter or digit first. The last two rows pin the length limit: 40 characters pass and 41
// fail. A good name is still refused when the title is blank.
TEST(GovernanceInput, EchoRequestNames) {
    struct Case {
        const char* name;
        const char* title;
        std::optional<std::string> area;
    } cases[] = {
        {"RU.MSK.CHESS", "Chess", "RU.MSK.CHESS"},
        {" ru.msk.chess ", "Chess", "RU.MSK.CHESS"},
        {"1ST_AREA-X", "t", "1ST_AREA-X"},
        {".RU", "t", std::nullopt},
        {"-RU", "t", std::nullopt},
        {"RU TALK", "t", std::nullopt},
        {"RU.ÄRGER", "t", std::nullopt},
        {"RU.ЧАТ", "t", std::nullopt},
        {"", "t", std::nullopt},
        {"RU.MSK.CHESS", "  ", std::nullopt},
        {"ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJ", "t", "ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJ"},
        {"ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJK", "t", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = validate_echo_request(c.name, c.title, "  d ", " ru ");
        // An empty result is mapped to nullopt, so accepted and rejected names go through the same
        // comparison.
        EXPECT_EQ(r ? std::optional<std::string>(r->area) : std::nullopt, c.area) << c.name;
        if (r) {
            EXPECT_EQ(r->desc, "d");
            EXPECT_EQ(r->lang, "ru");
        }
    }
    // The ASCII helper must leave the Cyrillic letter alone, in contrast to the name field checked
    // below, where one letter may even grow into two, as in "STRASSE".
    EXPECT_EQ(vesk::text::ascii_upper("ru.msk-ё"), "RU.MSK-ё");
    // The name field upper-cases every script, not ASCII alone.
    for (const auto& [typed, shown] : std::vector<std::pair<std::string, std::string>>{{"ru.msk-ё", "RU.MSK-Ё"},
                                                                                       {"эхо", "ЭХО"},
                                                                                       {"straße", "STRASSE"},
                                                                                       {"αβγ.9", "ΑΒΓ.9"},
                                                                                       {"EN.TALK", "EN.TALK"}})
        EXPECT_EQ(echo_name_upper(typed), shown) << typed;
}

// A choice pairs the action with its days. An empty field is fine for a warning and means no term,
// but "0" spoils a ban, so the whole choice comes back empty and not as a ban without end.
TEST(GovernanceInput, PunishChoiceAndStatus) {
    testing::TempHome home;
    EXPECT_EQ(punish_choice("warn", ""), (PunishChoice{"warn", std::nullopt}));
    EXPECT_EQ(punish_choice("ban", " 30 "), (PunishChoice{"ban", 30}));
    EXPECT_EQ(punish_choice("ban", "0"), std::nullopt);
    EXPECT_EQ(punish_choice("clear", "nonsense"), (PunishChoice{"clear", std::nullopt})) << "clear ignores the field";
    EXPECT_EQ(punish_act("warn"), "AUTHOR_WARN");
    EXPECT_EQ(punish_act("ban"), "AUTHOR_BLOCK");
    EXPECT_EQ(punish_act("clear"), "AUTHOR_UNBLOCK");

    // The initialisers give, in order, whether a ban is in force, when it ends and the number of
    // warnings. Warnings are shown out of 2, a ban with no end date gets its own wording, and both
    // parts are joined with a semicolon when present.
    EXPECT_EQ(punish_status_text({}), "Наказаний нет");
    EXPECT_EQ(punish_status_text({false, std::nullopt, 1}), "Предупреждений: 1/2");
    EXPECT_EQ(punish_status_text({true, std::nullopt, 2}), "Бан: до бессрочно; Предупреждений: 2/2");
    // Only the start of the year is compared, because the printed date may depend on the local
    // time zone: west of UTC this moment still falls in 2029.
    const std::string dated = punish_status_text({true, 1893456000, 0});  // 2030-01-01 UTC
    EXPECT_TRUE(dated.rfind("Бан: до 20", 0) == 0) << dated;
}

// The label falls back step by step: name with address in brackets, then name alone, then address
// alone, then the start of the key. The source of the candidate is appended in each case.
TEST(GovernanceInput, CandidateLabels) {
    testing::TempHome home;
    // The first 16 digits all differ, so the last case proves that exactly the first 12 characters
    // of the key are shown.
    const std::string key = "0123456789abcdef" + std::string(48, '0');
    struct Case {
        stewardry::ModeratorCandidate c;
        const char* want;
    } cases[] = {
        {{key, "Ann", "0x1", "requester"}, "Ann (0x1) · requester"},
        {{key, "Ann", "", "netmail"}, "Ann · netmail"},
        {{key, "", "0x1", "author"}, "0x1 · author"},
        {{key, "", "", "author"}, "0123456789ab · author"},
    };
    for (const auto& c : cases) EXPECT_EQ(candidate_label(c.c), c.want);
}

// Tests address these messages by position, a being 0 and g being 6, so inserting or reordering
// entries changes what the indexes below mean. Position 7 is the first one past the end.
std::vector<models::Message> thread() {
    auto msg = [](std::string id, std::optional<std::string> parent) {
        models::Message m;
        m.msg_id = std::move(id);
        m.area_name = "RU.TALK";
        m.reply_to_id = std::move(parent);
        return m;
    };
    // a <- b <- d ; a <- c ; e alone ; f <-> g loop
    return {msg("a", std::nullopt), msg("b", "a"), msg("c", "a"), msg("d", "b"),
            msg("e", std::nullopt), msg("f", "g"), msg("g", "f")};
}

// Turns the pointers into ids for readable comparison. The pointers refer to messages owned by the
// caller, so that vector has to outlive the call.
std::vector<std::string> ids(const std::vector<const models::Message*>& v) {
    std::vector<std::string> out;
    for (const auto* m : v) out.push_back(m->msg_id);
    return out;
}

// Starting at a, a depth-first walk would give a, b, d, c; the expected order puts both direct
// replies before d. Starting at f, the walk reaches g and then meets f again, which must neither
// repeat it nor hang. An index out of range gives an empty branch.
TEST(ReaderModeration, BranchIsBreadthFirstAndEndsOnLoops) {
    const auto msgs = thread();
    EXPECT_EQ(ids(collect_branch(msgs, 0)), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(ids(collect_branch(msgs, 1)), (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(ids(collect_branch(msgs, 4)), (std::vector<std::string>{"e"}));
    EXPECT_EQ(ids(collect_branch(msgs, 5)), (std::vector<std::string>{"f", "g"}));
    EXPECT_TRUE(collect_branch(msgs, 99).empty());
}

// A reader with hooks that record what happens.
struct ReaderFixture {
    // Everything the hooks see is gathered here, while the fields from answer onwards are the
    // replies they give. A test sets those replies before the call and reads the records after it.
    std::vector<Published> published;
    std::vector<std::string> notices;
    std::vector<std::string> prompts;
    int redraws = 0;
    // Three replies are possible: true for yes, false for no, and nullopt for a dialog closed
    // without an answer.
    std::optional<bool> answer = true;
    std::optional<PunishChoice> punishment;
    std::set<std::string> retracted;
    std::vector<std::string> mods;
    bool root = true, moderator = true, allow = true;

    // Every hook that records or replies captures this fixture by pointer, so the fixture must
    // outlive the context. The context itself can be a temporary, because the callbacks run before
    // the moderation call returns.
    ReaderModerationContext ctx(std::vector<models::Message> msgs, std::size_t index, std::string area = "RU.TALK") {
        ReaderModerationContext c;
        c.area = std::move(area);
        c.messages = std::move(msgs);
        c.index = index;
        c.reload_and_render = [this] { ++redraws; };
        // Severity and text are joined into one string, which is why expected notices start with
        // "warning:" or "information:".
        c.notify = [this](const std::string& t, const std::string& sev) { notices.push_back(sev + ":" + t); };
        c.confirm = [this](const std::string& p, std::function<void(std::optional<bool>)> cb) {
            prompts.push_back(p);
            cb(answer);
        };
        // The prompt is logged with the author's name, then the preset choice is handed over;
        // nullopt plays the part of a cancelled dialog.
        c.punish = [this](const std::string& author, const std::string&, const database::AuthorStatus&,
                          std::function<void(std::optional<PunishChoice>)> cb) {
            prompts.push_back("punish " + author);
            cb(punishment);
        };
        c.publish = [this](const std::string& act, const std::string& area, const std::string& arg,
                           std::optional<int> days) {
            // Logging precedes the verdict, so published counts attempts, not successes.
            published.push_back({act, area, arg, days});
            return allow;
        };
        c.is_root = [this] { return root; };
        c.can_moderate = [this](const std::string&) { return moderator; };
        c.is_retracted = [this](const std::string&, const std::string& id) { return retracted.contains(id); };
        c.retracted_ids = [this](const std::string&) { return retracted; };
        // A fresh status every time: no test here depends on earlier warnings or bans of the
        // author.
        c.author_status = [](const std::string&, const std::string&) { return database::AuthorStatus{}; };
        c.moderators = [this](const std::string&) { return mods; };
        return c;
    }
};

// The default key is in upper case on purpose. Publications are expected with 64 lower-case
// letters, which shows that the key is normalised before it is sent.
models::Message authored(bool verified, std::optional<std::string> key = std::string(64, 'A')) {
    models::Message m;
    m.msg_id = "m1";
    m.area_name = "RU.TALK";
    m.from_user = "Bob";
    m.from_pubkey = std::move(key);
    m.is_verified = verified;
    return m;
}

// One action toggles: a message not yet retracted is retracted, a retracted one is restored. Each
// block uses a fresh fixture so that its counts start from zero.
TEST(ReaderModeration, RetractRestoreAndRefusals) {
    testing::TempHome home;
    {
        ReaderFixture f;
        moderate_retract(f.ctx(thread(), 1));
        EXPECT_EQ(f.published, (std::vector<Published>{{"MSG_RETRACT", "RU.TALK", "b", std::nullopt}}));
        EXPECT_EQ(f.redraws, 1);
        // The publish hook only records, so the retraction has to be marked by hand before the
        // second call can see it and choose the restore.
        f.retracted.insert("b");
        moderate_retract(f.ctx(thread(), 1));
        EXPECT_EQ(f.published.back(), (Published{"MSG_RESTORE", "RU.TALK", "b", std::nullopt}));
    }
    {
        ReaderFixture f;  // No to the confirmation, and Esc
        // Both no and a closed dialog count as refusal; two prompts with nothing published show
        // that the question was really asked each time.
        f.answer = false;
        moderate_retract(f.ctx(thread(), 0));
        f.answer = std::nullopt;
        moderate_retract(f.ctx(thread(), 0));
        EXPECT_TRUE(f.published.empty());
        EXPECT_EQ(f.prompts.size(), 2u);
    }
    {
        ReaderFixture f;  // a refused publication does not redraw
        f.allow = false;
        moderate_retract(f.ctx(thread(), 0));
        EXPECT_EQ(f.published.size(), 1u);
        EXPECT_EQ(f.redraws, 0);
    }
    {
        ReaderFixture f;
        // The right to moderate is checked before the confirmation: the user gets a warning and no
        // question.
        f.moderator = false;
        moderate_retract(f.ctx(thread(), 0));
        EXPECT_EQ(f.notices, (std::vector<std::string>{"warning:mod_not_moderator"}));
        EXPECT_TRUE(f.prompts.empty());
    }
    // In these areas the action does nothing at all, not even a notice, unlike the case of a
    // missing right above.
    for (const char* area : {"SYS.ANNOUNCE", "NETMAIL"}) {
        ReaderFixture f;
        moderate_retract(f.ctx(thread(), 0, area));
        EXPECT_TRUE(f.prompts.empty() && f.notices.empty()) << area;
    }
    {
        ReaderFixture f;
        auto c = f.ctx(thread(), 0);
        // Virtual areas, an index past the end and an empty list are all ignored silently. The
        // last two would read outside the message vector if the bounds were not checked first.
        c.is_virtual = true;
        moderate_retract(c);
        moderate_retract(f.ctx(thread(), 7));  // past the end
        moderate_retract(f.ctx({}, 0));
        EXPECT_TRUE(f.prompts.empty() && f.notices.empty());
    }
}

// One confirmation covers the whole branch. With c already retracted, the branch a, b, c, d yields
// three publications in branch order.
TEST(ReaderModeration, RetractBranchSkipsRetractedAndCountsTheRest) {
    testing::TempHome home;
    ReaderFixture f;
    f.retracted = {"c"};
    f.allow = false;  // every item is tried whatever the result of each
    moderate_retract_tree(f.ctx(thread(), 0));
    ASSERT_EQ(f.prompts.size(), 1u);
    EXPECT_EQ(f.published, (std::vector<Published>{{"MSG_RETRACT", "RU.TALK", "a", std::nullopt},
                                                   {"MSG_RETRACT", "RU.TALK", "b", std::nullopt},
                                                   {"MSG_RETRACT", "RU.TALK", "d", std::nullopt}}));
    // Unlike the single retract, the branch redraws once at the end even though all three
    // publications were refused.
    EXPECT_EQ(f.redraws, 1);

    ReaderFixture done;
    // The branch from position 1 is b and d, both retracted, so nothing is left to confirm.
    done.retracted = {"b", "d"};
    moderate_retract_tree(done.ctx(thread(), 1));
    EXPECT_TRUE(done.prompts.empty()) << "a branch already retracted asks nothing";
    EXPECT_TRUE(done.published.empty());
}

// The table covers success, cancellation and the two refusals. Being root is not needed to punish,
// as the second case shows, and days pass through unchanged, including their absence. A cancelled
// choice leaves no publication and no notice.
TEST(ReaderModeration, PunishAndModeratorNeedAVerifiedAuthorKey) {
    testing::TempHome home;
    struct Case {
        const char* name;
        models::Message msg;
        bool root;
        std::optional<PunishChoice> choice;
        std::vector<Published> want_punish;
        std::vector<std::string> want_notices;
    } cases[] = {
        {"warn with days",
         authored(true),
         true,
         PunishChoice{"warn", 7},
         {{"AUTHOR_WARN", "RU.TALK", std::string(64, 'a'), 7}},
         {"information:mod_punish_done"}},
        {"ban without end",
         authored(true),
         false,
         PunishChoice{"ban", std::nullopt},
         {{"AUTHOR_BLOCK", "RU.TALK", std::string(64, 'a'), std::nullopt}},
         {"information:mod_punish_done"}},
        {"cancelled", authored(true), true, std::nullopt, {}, {}},
        {"no key", authored(true, std::nullopt), true, PunishChoice{"warn", 1}, {}, {"warning:mod_no_author_key"}},
        {"unverified",
         authored(false),
         true,
         PunishChoice{"warn", 1},
         {},
         {"warning:Подпись сообщения не проверена: автора нельзя наказать или назначить."}},
    };
    for (const auto& c : cases) {
        ReaderFixture f;
        f.root = c.root;
        f.punishment = c.choice;
        moderate_block_author(f.ctx({c.msg}, 0));
        EXPECT_EQ(f.published, c.want_punish) << c.name;
        EXPECT_EQ(f.notices, c.want_notices) << c.name;
    }

    // With an empty moderator list the toggle adds the author. Once the lower-case key is in mods,
    // the same upper-case key in the message must match it and lead to removal.
    ReaderFixture f;
    moderator_toggle(f.ctx({authored(true)}, 0));
    EXPECT_EQ(f.published, (std::vector<Published>{{"MOD_ADD", "RU.TALK", std::string(64, 'a'), std::nullopt}}));
    f.mods = {std::string(64, 'a')};
    moderator_toggle(f.ctx({authored(true)}, 0));
    EXPECT_EQ(f.published.back().act, "MOD_REMOVE");
    EXPECT_EQ(f.notices, (std::vector<std::string>{"information:mod_done", "information:mod_done"}));

    // Appointing moderators takes root rights, retracting takes only the moderator's right. The
    // single publication counted at the end is therefore the retract, the toggle having added
    // none.
    ReaderFixture notroot;  // a moderator who is no root
    notroot.root = false;
    moderator_toggle(notroot.ctx({authored(true)}, 0));
    EXPECT_EQ(notroot.notices, (std::vector<std::string>{"warning:mod_not_root"}));
    moderate_retract(notroot.ctx({authored(true)}, 0));
    EXPECT_EQ(notroot.published.size(), 1u) << "retract stays open to a moderator";

    // The signature check comes before the question, so an unverified author causes neither a
    // prompt nor a publication.
    ReaderFixture unverified;
    moderator_toggle(unverified.ctx({authored(false)}, 0));
    EXPECT_TRUE(unverified.published.empty());
    EXPECT_TRUE(unverified.prompts.empty());
}

// The moderation dialog over a real store for the areas, with the
// governance reads supplied by the test.
struct ModerationFixture {
    // These fields are read each time a hook runs, so a test can change states, answers or
    // refusals after building the actions and the next call will see the change.
    std::vector<Published> published;
    std::vector<std::string> errors, statuses, prompts;
    int rebuilds = 0;
    std::map<std::string, std::string> states;
    std::map<std::string, std::vector<std::string>> mods;
    std::vector<stewardry::PendingEchoRequest> requests;
    std::optional<bool> answer = true;
    std::optional<std::string> key;
    std::set<std::string> refuse;  // acts refused

    // Starts from the real defaults and replaces only the governance reads; whatever is not
    // overridden here keeps its default, including the access to stored areas.
    ModerationStore store() {
        ModerationStore s = ModerationStore::defaults();
        s.pending_requests = [this](const std::string&) { return requests; };
        s.area_states = [this] { return states; };
        // Looking up an unknown area inserts an empty list, so an area without moderators needs no
        // setup.
        s.moderators = [this](const std::string& a) { return mods[a]; };
        s.candidates = [](const std::string&, const std::string&) {
            return std::vector<stewardry::ModeratorCandidate>{};
        };
        return s;
    }
    // The returned actions hold pointers to this fixture, which must stay in place and outlive
    // them. Confirmation and key dialogs answer immediately from answer and key.
    ModerationActions actions() {
        ModerationUi ui;
        ui.confirm = [this](const std::string& p, std::function<void(std::optional<bool>)> cb) {
            prompts.push_back(p);
            cb(answer);
        };
        ui.ask_moderator_key = [this](const std::string&, std::vector<stewardry::ModeratorCandidate>,
                                      std::function<void(std::optional<std::string>)> cb) { cb(key); };
        ui.error = [this](const std::string& t) { errors.push_back(t); };
        ui.status = [this](const std::string& t) { statuses.push_back(t); };
        ui.rebuild = [this] { ++rebuilds; };
        return ModerationActions(
            [this](const std::string& act, const std::string& area, const std::string& arg, std::optional<int> d) {
                // The act is logged even if it is listed in refuse, so tests can tell an attempt
                // that failed from one never made.
                published.push_back({act, area, arg, d});
                return !refuse.contains(act);
            },
            store(), ui, "0xroot");
    }
};

// Pending requests come first, then the areas sorted by name, although they are added here out of
// order. The system area must not appear at all.
TEST(ModerationDialog, RowsListRequestsThenAreasByName) {
    testing::TempHome home;
    using database::DatabaseManager;
    DatabaseManager::add_echo_area_if_missing("ZZ.LAST", "z", std::nullopt, std::nullopt, std::nullopt, true);
    DatabaseManager::add_echo_area_if_missing("RU.TALK", "ru", std::nullopt, std::nullopt, std::nullopt, true);
    DatabaseManager::add_echo_area_if_missing("AA.FROZEN", "a", std::nullopt, std::nullopt, std::nullopt, true);
    DatabaseManager::add_echo_area_if_missing("SYS.ANNOUNCE", "s", std::nullopt, std::nullopt, std::nullopt, true);
    DatabaseManager::add_echo_area_if_missing("A_VERY_LONG_AREA_NAME_OF_THIRTY", "l", std::nullopt, std::nullopt,
                                              std::nullopt, true);
    ModerationFixture f;
    // Only this area has a recorded decision. The others show how the remaining ones are labelled:
    // the base area gets its own mark and the rest read as undecided.
    f.states = {{"AA.FROZEN", "frozen"}};
    f.mods["ZZ.LAST"] = {"k1", "k2"};
    // The brackets in the title must come out unchanged, since text from a request is data and not
    // markup.
    f.requests = {{"RU.NEW.AREA", "New [b]", "d", "ru", "Ann", "0x9", "m1", std::nullopt}};
    const auto rows = build_moderation_rows(f.store(), "0xroot");
    std::vector<std::string> got;
    for (const auto& r : rows) got.push_back(plain_text(r.label));
    // Short names are padded so that the states line up. The long name is not cut: its state just
    // moves right after one space. A moderator count appears only where there are moderators.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "ЗАЯВКА RU.NEW.AREA — New [b] (Ann 0x9)",
                       "AA.FROZEN                    [frozen]",
                       "A_VERY_LONG_AREA_NAME_OF_THIRTY [без решения]",
                       "RU.TALK                      [базовая]",
                       "ZZ.LAST                      [без решения] модераторов: 2",
                   }));
    EXPECT_EQ(rows[0].label[0].style, "bold");
    EXPECT_TRUE(rows[0].is_request);
}

// The steps share one fixture, and records are cleared between them, so their order matters.
TEST(ModerationDialog, ButtonsPublishTheirActs) {
    testing::TempHome home;
    using database::DatabaseManager;
    DatabaseManager::add_echo_area_if_missing("RU.TALK", "ru", std::nullopt, std::nullopt, std::nullopt, true);
    DatabaseManager::add_echo_area_if_missing("XX.ONE", "x", std::nullopt, std::nullopt, std::nullopt, true);
    DatabaseManager::add_echo_area_if_missing("XX.TWO", "x", std::nullopt, std::nullopt, std::nullopt, true);
    ModerationFixture f;
    f.states = {{"XX.TWO", "frozen"}};
    auto a = f.actions();
    // Hand-made rows with an empty label: the current state comes from the fixture's states and
    // not from the row.
    ModerationRow one{false, "XX.ONE", std::nullopt, {}};
    ModerationRow two{false, "XX.TWO", std::nullopt, {}};

    // Freeze is a toggle: the undecided area is frozen, the frozen one is released. Each of these
    // three acts also triggers a rebuild, hence the count of 3.
    a.freeze(one);
    a.freeze(two);
    a.reject(one);
    EXPECT_EQ(f.published, (std::vector<Published>{{"AREA_FREEZE", "XX.ONE", "", std::nullopt},
                                                   {"AREA_UNFREEZE", "XX.TWO", "", std::nullopt},
                                                   {"AREA_REJECT", "XX.ONE", "", std::nullopt}}));
    EXPECT_EQ(f.rebuilds, 3);

    f.published.clear();
    a.bulk_approve();  // XX.ONE only: RU.TALK is a base area, XX.TWO is decided
    EXPECT_EQ(f.prompts.back(), "Одобрить 1 эх без решения?");
    EXPECT_EQ(f.published, (std::vector<Published>{{"AREA_APPROVE", "XX.ONE", "", std::nullopt}}));
    EXPECT_EQ(f.statuses.back(), "Одобрено эх: 1");

    // Approval has to be entered by hand, as the publish hook does not change states. With nothing
    // undecided left, the action reports that and asks no question.
    f.states["XX.ONE"] = "approved";
    f.prompts.clear();
    a.bulk_approve();
    EXPECT_TRUE(f.prompts.empty());
    EXPECT_EQ(f.statuses.back(), "Нет эх без решения.");

    f.published.clear();
    // The key dialog is answered with this value, and it becomes the argument of the publication.
    f.key = std::string(64, 'b');
    a.assign_moderator(one);
    EXPECT_EQ(f.published, (std::vector<Published>{{"MOD_ADD", "XX.ONE", std::string(64, 'b'), std::nullopt}}));
    EXPECT_EQ(f.statuses.back(), "Модератор назначен: XX.ONE");

    f.published.clear();
    // Retiring needs a confirmation: the same call publishes nothing after a no and goes through
    // after a yes.
    f.answer = false;
    a.retire(one);
    EXPECT_TRUE(f.published.empty());
    f.answer = true;
    a.retire(one);
    EXPECT_EQ(f.published.back().act, "AREA_RETIRE");
}

// The area is stored locally whatever the verdict on the approval, but the requester becomes a
// moderator only if the approval was accepted. Scope and country are expected to follow from the
// name, whose first part is RU.
TEST(ModerationDialog, ApproveRequestCreatesAreaEvenWhenRefused) {
    testing::TempHome home;
    ModerationFixture f;
    f.refuse = {"AREA_APPROVE"};
    stewardry::PendingEchoRequest req{"RU.MSK.CHESS", "", "d", "ru", "Ann", "0x9", "m1", std::string(64, 'c')};
    auto a = f.actions();
    a.approve({true, "RU.MSK.CHESS", req, {}});
    const auto area = database::DatabaseManager::get_area("RU.MSK.CHESS");
    // Stops the test here if the area is absent, since the checks below dereference it.
    ASSERT_TRUE(area);
    EXPECT_EQ(area->description, "RU.MSK.CHESS") << "title falls back to the name";
    EXPECT_EQ(area->scope, "region");
    EXPECT_EQ(area->country, "RU");
    EXPECT_TRUE(area->is_subscribed);
    EXPECT_EQ(f.published.size(), 1u) << "no MOD_ADD after a refused approval";
    EXPECT_EQ(f.errors, (std::vector<std::string>{"Этот узел не является root сети."}));

    f.refuse.clear();
    f.published.clear();
    // Approving again, with the area now already stored, must still work and publish both acts,
    // approval first.
    a.approve({true, "RU.MSK.CHESS", req, {}});
    EXPECT_EQ(f.published, (std::vector<Published>{{"AREA_APPROVE", "RU.MSK.CHESS", "", std::nullopt},
                                                   {"MOD_ADD", "RU.MSK.CHESS", std::string(64, 'c'), std::nullopt}}));
}

// All three removals are attempted although each is refused, and the status counts accepted ones
// only: three attempts, zero dismissed.
TEST(ModerationDialog, DismissCountsTheDismissalsPublished) {
    testing::TempHome home;
    ModerationFixture f;
    f.mods["XX.ONE"] = {"k1", "k2", "k3"};
    f.refuse = {"MOD_REMOVE"};
    auto a = f.actions();
    a.dismiss_moderators({false, "XX.ONE", std::nullopt, {}});
    EXPECT_EQ(f.published.size(), 3u);
    EXPECT_EQ(f.statuses.back(), "Модераторов снято: 0");
}

}  // namespace
}  // namespace vesk::modals
