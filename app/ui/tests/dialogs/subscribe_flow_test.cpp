/*
 * Drives the subscription dialog's logic without a screen or a network. FakeHub stores the
 * callbacks of the questions the flow asks, and a test calls them when it likes: late, out of
 * order, with no reply, or after the flow is gone. A test opens the flow, answers the geography
 * question, chooses a place, answers the leaf question and then compares the view or the confirmed
 * picks. The last test uses the local functions of the backend instead, where answers come back
 * within the call.
 */
#include <deque>

#include <gtest/gtest.h>

#include "app/ui/dialogs/subscribe_flow.h"
#include "app/ui/tests/dialogs/temp_home.h"

namespace vesk::modals {
namespace {

using nlohmann::ordered_json;

// A network service that keeps every question until the test answers it.
struct FakeHub {
    // Callbacks waiting for the country and region index. Tests call the front one without
    // removing it, so the size still tells how many questions were asked.
    std::deque<SubscribeBackend::GeoCallback> geo;
    struct Leaf {
        std::string country;
        std::optional<std::string> region;
        SubscribeBackend::LeafCallback cb;
    };
    // Questions stay here in the order asked, even once answered. An index therefore names the
    // same question throughout a test, and the whole list can be compared at the end.
    std::vector<Leaf> leaves;
    // While true, both request functions return false and drop the callback, so no answer can
    // follow.
    bool refuse = false;

    SubscribeBackend backend() {
        SubscribeBackend b;
        // The lambdas keep a pointer to this hub, so it must outlive the flow that uses them and
        // must not be moved. The tests declare the hub before the flow for that reason.
        b.request_geo_index = [this](SubscribeBackend::GeoCallback cb) {
            if (refuse) return false;
            geo.push_back(std::move(cb));
            return true;
        };
        b.request_leaf = [this](const std::string& c, const std::optional<std::string>& r,
                                SubscribeBackend::LeafCallback cb) {
            if (refuse) return false;
            leaves.push_back({c, r, std::move(cb)});
            return true;
        };
        return b;
    }
};

// The order is deliberately unsorted, RU before BY and SPB before MSK, and ordered_json keeps it.
// Sorted lists in the view are therefore the work of the flow.
ordered_json geo_answer() { return {{"geo_index", {{"RU", {"SPB", "MSK"}}, {"BY", {"MINSK"}}}}}; }

ordered_json leaf(std::initializer_list<const char*> names) {
    // Starting from an array makes push_back append the name and title pairs as one object, and an
    // empty list of names gives [] rather than null.
    ordered_json out = ordered_json::array();
    // The entries carry no scope, country or region, so the flow has to manage with the name and
    // title alone.
    for (const char* n : names) out.push_back({{"name", n}, {"title", std::string("T ") + n}});
    return out;
}

std::vector<std::string> values(const std::vector<SubscribeOption>& o) {
    std::vector<std::string> out;
    for (const auto& x : o) out.push_back(x.value);
    return out;
}

TEST(SubscribePeriods, LoraOnlyNodesGetWeekAndDay) {
    testing::TempHome home;
    EXPECT_EQ(values(replication_period_options(false)),
              (std::vector<std::string>{"all", "year", "month", "week", "day"}));
    EXPECT_EQ(values(replication_period_options(true)), (std::vector<std::string>{"week", "day"}));
    EXPECT_EQ(replication_period_options(true)[0].label, "week") << "labels default to the value words";
    // "week" stands in both lists above, so the preselected period is among the options offered
    // whichever kind of node asks.
    EXPECT_EQ(preselected_period(true), "week");
    EXPECT_EQ(preselected_period(false), "week");
}

TEST(SubscribeFlow, GeoIndexAnswers) {
    testing::TempHome home;
    // The areas give their scope in three ways: as "global", not at all, and as null. The first
    // and the last are both offered, so a null scope must not drop an area.
    const ordered_json globals =
        ordered_json::array({{{"name", "EN.TALK"}, {"title", "English"}, {"scope", "global"}},
                             {{"name", "SYS.ANNOUNCE"}, {"title", "System"}},  // every node has it: never offered
                             {{"name", "RU.TALK"}, {"title", "Russian"}, {"scope", nullptr}}});
    ordered_json both = geo_answer();
    both["global_areas"] = globals;
    struct Case {
        const char* name;
        // No value means that no hub replied, while an empty object is a reply without areas. The
        // two lead to different messages.
        std::optional<ordered_json> answer;
        std::vector<std::string> countries;
        const char* prompt;
        const char* status;
        // Filled just for the case where the global areas are the only place. With countries
        // present as well, the user has to choose first, so nothing is listed yet.
        std::vector<std::string> echoes;  // offered at once
    } cases[] = {
        {"no hub answered",
         std::nullopt,
         {},
         "Хаб не ответил, попробуйте позже",
         "Хаб не ответил, попробуйте позже",
         {}},
        {"no areas at all",
         ordered_json{{"geo_index", ordered_json::object()}, {"global_areas", ordered_json::array()}},
         {},
         "У хаба нет эхоконференций",
         "У хаба нет эхоконференций",
         {}},
        {"missing keys", ordered_json::object(), {}, "У хаба нет эхоконференций", "У хаба нет эхоконференций", {}},
        {"countries sorted", geo_answer(), {"BY", "RU"}, "Страна", "", {}},
        // Only global areas (the base areas of a new network): chosen and listed at once.
        {"global areas only",
         ordered_json{{"geo_index", ordered_json::object()}, {"global_areas", globals}},
         {SUB_GLOBAL},
         "Страна",
         "",
         {"EN.TALK", "RU.TALK"}},
        {"global areas first, then the countries", both, {SUB_GLOBAL, "BY", "RU"}, "Страна", "", {}},
    };
    for (const auto& c : cases) {
        FakeHub hub;
        auto flow = std::make_shared<SubscribeFlow>(hub.backend(), false, false);
        flow->open();
        EXPECT_EQ(flow->view().status, "Опрашиваю хаб…") << c.name;
        EXPECT_EQ(flow->view().country_prompt, "Загрузка…") << c.name;
        ASSERT_EQ(hub.geo.size(), 1u);
        // Counting starts after open(), so the changes made by opening are left out and one answer
        // must give exactly one notification.
        int changes = 0;
        flow->set_on_change([&] { ++changes; });
        hub.geo.front()(c.answer);
        EXPECT_EQ(changes, 1) << c.name;
        EXPECT_EQ(values(flow->view().countries), c.countries) << c.name;
        EXPECT_EQ(flow->view().country_prompt, c.prompt) << c.name;
        EXPECT_EQ(flow->view().status, c.status) << c.name;
        EXPECT_EQ(values(flow->view().echoes), c.echoes) << c.name;
        // The area list is visible exactly when it has something to show, so the wanted value
        // follows from the wanted areas.
        EXPECT_EQ(flow->view().echo_visible, !c.echoes.empty()) << c.name;
        EXPECT_TRUE(hub.leaves.empty()) << "no automatic retry or leaf question";
    }
}

// The global areas are a place of their own: choosing it asks nothing more, the picks
// carry global scope, and an answer still due for a country no longer changes the list.
TEST(SubscribeFlow, GlobalAreasAreChosenWithoutAQuestion) {
    testing::TempHome home;
    FakeHub hub;
    auto flow = std::make_shared<SubscribeFlow>(hub.backend(), false, false);
    flow->open();
    ordered_json answer = geo_answer();
    answer["global_areas"] = ordered_json::array({{{"name", "ZH.TALK"}, {"title", "Chinese"}}});
    hub.geo.front()(answer);
    // This question stays unanswered on purpose, so that its answer can arrive after the place has
    // changed.
    flow->choose_country("RU");
    ASSERT_EQ(hub.leaves.size(), 1u);
    flow->choose_country(SUB_GLOBAL);
    EXPECT_EQ(hub.leaves.size(), 1u) << "the global areas came with the index";
    EXPECT_FALSE(flow->view().region_enabled);
    hub.leaves.front().cb(leaf({"RU.MSK.CHESS"}));  // late answer for RU
    // RU.MSK.CHESS from the late answer must not appear: the list belongs to the place chosen
    // last, not to the answer that came last.
    EXPECT_EQ(values(flow->view().echoes), (std::vector<std::string>{"ZH.TALK"}));
    flow->set_ticked({"ZH.TALK"});
    const auto r = flow->confirm();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->picks.size(), 1u);
    // The answer gave no scope for ZH.TALK. "global" comes from the list it arrived in, and
    // country and region stay empty.
    EXPECT_EQ(r->picks[0], (SubscribePick{"ZH.TALK", "Chinese", "global", std::nullopt, std::nullopt}));
}

TEST(SubscribeFlow, QuestionNotQueuedCountsAsNoReply) {
    testing::TempHome home;
    FakeHub hub;
    hub.refuse = true;
    auto flow = std::make_shared<SubscribeFlow>(hub.backend(), false, false);
    // The refusal is known inside open(), so the failure shows at once instead of a wait for a
    // callback that was dropped.
    flow->open();
    EXPECT_EQ(flow->view().status, "Хаб не ответил, попробуйте позже");
}

// The leaf state machine with answers arriving late, out of order or after
// the dialog closed. Each step is an action; the view is checked after it.
TEST(SubscribeFlow, LeafAnswersLateAndOutOfOrder) {
    testing::TempHome home;
    // The actions a step can take: choosing a place, delivering a stored answer, setting the
    // ticks, or closing the dialog.
    enum Kind { Country, Region, Answer, Tick, Close };
    struct Step {
        Kind kind;
        std::string arg;  // country, region, ticked name
        // An index into hub.leaves. After choosing RU and then BY, 0 is the question for RU and 1
        // the one for BY, so answering 1 before 0 makes the RU answer the late one.
        int leaf = -1;    // which question an answer is for
        // In an Answer step, no value stands for a hub that did not reply; in the other steps it
        // is unused.
        std::optional<ordered_json> answer{};
        std::vector<std::string> want_echoes{};
        bool want_visible = false;
        std::string want_status{};
        // Whether Subscribe may be pressed after the step. It follows the ticks: on with one area
        // ticked, off again when the ticks are cleared or another place is chosen.
        bool want_confirm = false;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // The country and region of each question in order. No region means the whole country,
        // which is what choosing a country asks for before a region is picked.
        std::vector<std::pair<std::string, std::optional<std::string>>> want_questions;
    } cases[] = {
        {"country asks for the whole country at once",
         {{Country, "RU", -1, {}, {}, false, "Запрашиваю список эхоконференций у хаба…"},
          {Answer, "", 0, leaf({"RU.SPB.TALK", "RU.MSK.CHESS"}), {"RU.SPB.TALK", "RU.MSK.CHESS"}, true, ""}},
         {{"RU", std::nullopt}}},
        {"A then B, A answers last: B stays",
         {{Country, "RU", -1, {}, {}, false, "Запрашиваю список эхоконференций у хаба…"},
          {Country, "BY", -1, {}, {}, false, "Запрашиваю список эхоконференций у хаба…"},
          {Answer, "", 1, leaf({"BY.MINSK.TALK"}), {"BY.MINSK.TALK"}, true, ""},
          {Answer, "", 0, leaf({"RU.SPB.TALK"}), {"BY.MINSK.TALK"}, true, ""}},
         {{"RU", std::nullopt}, {"BY", std::nullopt}}},
        {"A then B, A answers first: dropped, still waiting for B",
         {{Country, "RU", -1, {}, {}, false, "Запрашиваю список эхоконференций у хаба…"},
          {Region, "SPB", -1, {}, {}, false, "Запрашиваю список эхоконференций у хаба…"},
          {Answer, "", 0, leaf({"RU.SPB.TALK", "RU.MSK.TALK"}), {}, false, "Запрашиваю список эхоконференций у хаба…"},
          {Answer, "", 1, leaf({"RU.SPB.TALK"}), {"RU.SPB.TALK"}, true, ""}},
         {{"RU", std::nullopt}, {"RU", "SPB"}}},
        {"no reply, then asking again",
         {{Country, "RU", -1, {}, {}, false, "Запрашиваю список эхоконференций у хаба…"},
          {Answer, "", 0, std::nullopt, {}, false, "Хаб не ответил, попробуйте позже"},
          {Region, "MSK", -1, {}, {}, false, "Запрашиваю список эхоконференций у хаба…"},
          {Answer, "", 1, leaf({"RU.MSK.TALK"}), {"RU.MSK.TALK"}, true, ""}},
         {{"RU", std::nullopt}, {"RU", "MSK"}}},
        {"folders and nameless entries are never offered",
         {{Country, "RU", -1, {}, {}, false, "Запрашиваю список эхоконференций у хаба…"},
          {Answer,
           "",
           0,
           ordered_json{{{"name", "NETMAIL"}},
                        {{"name", "IN"}},
                        {{"name", "OUT"}},
                        {{"name", "ARCHIVE"}},
                        {{"title", "no name"}},
                        {{"name", ""}}},
           {},
           false,
           "У хаба нет эхоконференций этого места"}},
         {{"RU", std::nullopt}}},
        {"ticks enable Subscribe; a new place forgets them",
         {{Country, "RU", -1, {}, {}, false, "Запрашиваю список эхоконференций у хаба…"},
          {Answer, "", 0, leaf({"RU.SPB.TALK"}), {"RU.SPB.TALK"}, true, ""},
          {Tick, "RU.SPB.TALK", -1, {}, {"RU.SPB.TALK"}, true, "", true},
          {Tick, "", -1, {}, {"RU.SPB.TALK"}, true, "", false},
          {Tick, "RU.SPB.TALK", -1, {}, {"RU.SPB.TALK"}, true, "", true},
          {Region, "SPB", -1, {}, {}, false, "Запрашиваю список эхоконференций у хаба…", false}},
         {{"RU", std::nullopt}, {"RU", "SPB"}}},
        {"answer after close changes nothing",
         {{Country, "RU", -1, {}, {}, false, "Запрашиваю список эхоконференций у хаба…"},
          {Close, ""},
          {Answer, "", 0, leaf({"RU.SPB.TALK"}), {}, false, "Запрашиваю список эхоконференций у хаба…"}},
         {{"RU", std::nullopt}}},
    };
    for (const auto& c : cases) {
        FakeHub hub;
        auto flow = std::make_shared<SubscribeFlow>(hub.backend(), false, false);
        flow->open();
        // The index is answered first so that the countries are known; the steps then deal with
        // leaf questions alone.
        hub.geo.front()(geo_answer());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            switch (s.kind) {
                case Country:
                    flow->choose_country(s.arg);
                    break;
                case Region:
                    flow->choose_region(s.arg);
                    break;
                case Answer:
                    // at() throws when the flow asked fewer questions than the step expects,
                    // instead of reading past the end. The callback stays stored after the call.
                    hub.leaves.at(static_cast<std::size_t>(s.leaf)).cb(s.answer);
                    break;
                case Tick:
                    // The set replaces the earlier ticks rather than adding to them, so an empty
                    // argument clears them.
                    flow->set_ticked(s.arg.empty() ? std::set<std::string>{} : std::set<std::string>{s.arg});
                    break;
                case Close:
                    flow->close();
                    break;
            }
            // A Close step has no wanted view. The Answer step after it checks that the view still
            // stands as it did before closing, with the waiting message included.
            if (s.kind == Close) continue;
            const auto& v = flow->view();
            std::vector<std::string> echoes = values(v.echoes);
            EXPECT_EQ(echoes, s.want_echoes) << c.name << " step " << i;
            EXPECT_EQ(v.echo_visible, s.want_visible) << c.name << " step " << i;
            EXPECT_EQ(v.status, s.want_status) << c.name << " step " << i;
            EXPECT_EQ(v.confirm_enabled, s.want_confirm) << c.name << " step " << i;
        }
        std::vector<std::pair<std::string, std::optional<std::string>>> asked;
        for (const auto& l : hub.leaves) asked.emplace_back(l.country, l.region);
        // Comparing the whole list also catches questions that should not have been asked, such as
        // a repeat after a missing reply.
        EXPECT_EQ(asked, c.want_questions) << c.name;
    }
}

TEST(SubscribeFlow, AnswerForADestroyedDialogIsHarmless) {
    testing::TempHome home;
    FakeHub hub;
    {
        // The block holds the owning pointer, so the flow is destroyed at its end while the hub
        // still keeps the callback.
        auto flow = std::make_shared<SubscribeFlow>(hub.backend(), false, false);
        flow->open();
    }
    hub.geo.front()(geo_answer());  // must not touch freed memory
    // There is no view left to compare; the test passes by getting here.
    SUCCEED();
}

TEST(SubscribeFlow, CountryListsRegionsWithAllRegionsFirst) {
    testing::TempHome home;
    FakeHub hub;
    auto flow = std::make_shared<SubscribeFlow>(hub.backend(), false, false);
    flow->open();
    hub.geo.front()(geo_answer());
    EXPECT_FALSE(flow->view().region_enabled);
    flow->choose_country("RU");
    // The entry for all regions comes before the sorted ones. The index gave SPB before MSK.
    EXPECT_EQ(values(flow->view().regions), (std::vector<std::string>{SUB_ALL_REGIONS, "MSK", "SPB"}));
    EXPECT_EQ(flow->view().regions[0].label, "— все регионы —");
    EXPECT_TRUE(flow->view().region_enabled);
    // All regions is selected from the start, which matches the question for the whole country
    // that was just sent.
    EXPECT_EQ(flow->view().region, std::optional<std::string>(SUB_ALL_REGIONS));
    flow->choose_country("");  // a blank choice is ignored
    // The one question is the one for RU: the blank choice neither asks again nor clears anything.
    EXPECT_EQ(hub.leaves.size(), 1u);
}

TEST(SubscribeFlow, PicksTakeGeographyFromTheAnswerOrTheName) {
    testing::TempHome home;
    FakeHub hub;
    auto flow = std::make_shared<SubscribeFlow>(hub.backend(), false, true);
    flow->open();
    hub.geo.front()(geo_answer());
    flow->choose_country("RU");
    EXPECT_FALSE(flow->confirm()) << "nothing ticked";
    // Three ways to learn the geography. RU.MSK.CHESS has three parts, so its name gives RU and
    // MSK; RU.TALK has two and counts as global; RU.SPB.X states its place in the answer itself.
    hub.leaves[0].cb(ordered_json{
        {{"name", "RU.MSK.CHESS"}, {"title", ""}},
        {{"name", "RU.TALK"}},
        {{"name", "RU.SPB.X"}, {"title", "Piter"}, {"scope", "region"}, {"country", "RU"}, {"region", "SPB"}},
    });
    // An empty title is replaced by the name, as is a missing one, so the name stands on both
    // sides of the dash.
    EXPECT_EQ(flow->view().echoes[0].label, "RU.MSK.CHESS — RU.MSK.CHESS");
    flow->set_ticked({"RU.MSK.CHESS", "RU.TALK", "RU.SPB.X", "NOT.LISTED"});
    flow->choose_period("day");
    const auto r = flow->confirm();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->period, "day");
    // Four names were ticked but three were listed. NOT.LISTED is dropped, so a pick always stems
    // from the hub's answer.
    ASSERT_EQ(r->picks.size(), 3u);
    EXPECT_EQ(r->picks[0], (SubscribePick{"RU.MSK.CHESS", "RU.MSK.CHESS", "region", "RU", "MSK"}));
    EXPECT_EQ(r->picks[1], (SubscribePick{"RU.TALK", "RU.TALK", "global", std::nullopt, std::nullopt}));
    EXPECT_EQ(r->picks[2], (SubscribePick{"RU.SPB.X", "Piter", "region", "RU", "SPB"}));
    EXPECT_EQ(r->to_json()["picks"][1]["scope"], "global");
}

TEST(SubscribeFlow, HubNodeReadsItsOwnStoreAtOnce) {
    testing::TempHome home;
    database::DatabaseManager::add_echo_area_if_missing("RU.IRK.TALK", "Irkutsk", "region", "RU", "IRK", false);
    // This area has no country, and the index built below passes on countries and regions only, so
    // it must not show up among the choices.
    database::DatabaseManager::add_echo_area_if_missing("EN.TALK", "English", std::nullopt, std::nullopt, std::nullopt,
                                                        false);
    SubscribeBackend b;
    b.local_geo_index = [] {
        ordered_json gi = ordered_json::object();
        for (const auto& [c, rs] : database::DatabaseManager::geo_index()) gi[c] = rs;
        return ordered_json{{"geo_index", gi}};
    };
    b.local_leaf = [](const std::string& c, const std::optional<std::string>& r) {
        ordered_json out = ordered_json::array();
        // An area without a scope is passed on with an empty one, because the optional may not be
        // read when it holds nothing.
        for (const auto& a : database::DatabaseManager::areas_for_leaf(c, r))
            out.push_back({{"name", a.name}, {"title", a.description}, {"scope", a.scope ? *a.scope : ""}});
        return out;
    };
    // Only the local functions are set in this backend, and the second argument tells the flow to
    // use them.
    auto flow = std::make_shared<SubscribeFlow>(b, true, false);
    flow->open();
    EXPECT_EQ(values(flow->view().countries), (std::vector<std::string>{"RU"}));
    flow->choose_country("RU");
    // No callback is called in between: the areas are in the view as soon as choose_country
    // returns.
    EXPECT_EQ(values(flow->view().echoes), (std::vector<std::string>{"RU.IRK.TALK"}));
    EXPECT_EQ(flow->view().echoes[0].label, "RU.IRK.TALK — Irkutsk");
    // The counter belongs to questions sent to a hub, so reading the own store leaves it at zero.
    EXPECT_EQ(flow->leaf_counter(), 0) << "no hub question on a hub node";

    SubscribeBackend empty;
    empty.local_geo_index = [] { return ordered_json{{"geo_index", ordered_json::object()}}; };
    auto none = std::make_shared<SubscribeFlow>(empty, true, false);
    none->open();
    EXPECT_EQ(none->view().status, "У хаба нет эхоконференций");
}

}  // namespace
}  // namespace vesk::modals
