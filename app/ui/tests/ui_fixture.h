// A fresh base directory with its own message store for one screen test, a
// governance rule set that takes every record signed "root", and message
// builders.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/database.h"
#include "store/models.h"
#include "tools/testkit/scratch.h"

namespace vesk::screens::uitest {

using nlohmann::ordered_json;

// Stateless rule set, so one instance can serve a whole test; HomeTest installs a new one in each
// SetUp. The methods return fixed or directly derived answers, which lets a test state the
// expected result by hand.
class RootRules : public database::GovernanceRules {
public:
    // The prefix is five characters with its blank, so substr(5) starts at the JSON. Parsing runs
    // with exceptions off: broken JSON comes back as a discarded value and ends as nullopt instead
    // of a throw. Valid JSON that is not an object, such as "GOV1 [1]", is turned down as well.
    std::optional<ordered_json> parse_body(std::string_view body) const override {
        if (!body.starts_with("GOV1 ")) return std::nullopt;
        auto j = ordered_json::parse(body.substr(5), nullptr, false);
        if (j.is_discarded() || !j.is_object()) return std::nullopt;
        return j;
    }
    // A record without "pk" reads as "" and fails; the list of strings passed in has no influence.
    // "pk" must be a string when present, because value() throws on another type.
    bool verify_record(const ordered_json& rec, const std::vector<std::string>&) const override {
        return rec.value("pk", "") == "root";
    }
    std::optional<database::GovernanceEffect> effect_of(std::string_view act) const override {
        // The transparent comparator std::less<> lets find() take the string_view as it is,
        // without building a std::string for the lookup.
        static const std::map<std::string, database::GovernanceEffect, std::less<>> acts{
            {"AREA_APPROVE", {"area", "approved"}}, {"AREA_FREEZE", {"area", "frozen"}},
            {"AREA_RETIRE", {"area", "retired"}},   {"AREA_REJECT", {"area", "rejected"}},
            {"MSG_RETRACT", {"msg", "retracted"}},  {"AUTHOR_BLOCK", {"author", "blocked"}},
            {"AUTHOR_WARN", {"warn", "warned"}},
        };
        auto it = acts.find(act);
        if (it == acts.end()) return std::nullopt;
        return it->second;
    }
    std::string ad_exempt_hash(std::string_view pubkey_hex) const override { return "hash-" + std::string(pubkey_hex); }
    int warn_limit() const override { return 2; }
};

class HomeTest : public ::testing::Test {
protected:
    // The order matters: the scratch directory must exist before the database path can point into
    // it, and the path must be set before init_db, or the store would open wherever the path
    // pointed before.
    void SetUp() override {
        home_.emplace("vesk-ui");
        dir_ = home_->path();
        database::set_db_file(dir_ / "tk-vesk.db");
        database::DatabaseManager::init_db();
        database::install_governance_rules(std::make_shared<RootRules>());
    }
    // Undoes SetUp. The connection is closed and the path cleared before the scratch home goes,
    // because the database file lies inside that directory.
    void TearDown() override {
        database::install_governance_rules(nullptr);
        database::DatabaseManager::close_thread_connection();
        database::set_db_file({});
        home_.reset();
    }
    const std::filesystem::path& dir() const { return dir_; }

    // Stores one governance record signed by "root".
    static bool publish(const std::string& act, const std::string& area, const std::string& arg,
                        std::optional<std::int64_t> exp = std::nullopt) {
        // Shared by all calls in the process and not reset between tests, so times, ids and
        // signatures keep rising. The first call yields ts 1700000001, msg_id "g1" and sig
        // "s1700000001"; the ids would repeat after ten million calls.
        static int ts = 1'700'000'000;
        ordered_json rec;
        rec["v"] = 1;
        rec["act"] = act;
        rec["area"] = area;
        rec["arg"] = arg;
        rec["ts"] = ++ts;
        rec["pk"] = "root";
        // Without an expiry the key is left out altogether, not written as null.
        if (exp) rec["exp"] = *exp;
        rec["sig"] = "s" + std::to_string(ts);
        models::Message m;
        m.msg_id = "g" + std::to_string(ts % 10000000);
        m.area_name = "SYS.ANNOUNCE";
        m.from_user = "Root";
        m.from_node = "0x1";
        m.to_user = "All";
        m.to_node = "*";
        m.subject = "gov";
        m.timestamp = "2026-01-01 00:00";
        m.body = "GOV1 " + rec.dump();
        return database::DatabaseManager::add_message(m);
    }

private:
    std::optional<testkit::ScratchHome> home_;
    std::filesystem::path dir_;
};

// Builds a message without storing it; the caller decides whether it goes into the database.
inline models::Message msg(std::string id, std::string area = "EN.TALK", bool read = true,
                           std::optional<std::string> reply_to = std::nullopt, std::string ts = "2026-12-01 10:00") {
    models::Message m;
    m.msg_id = std::move(id);
    m.area_name = std::move(area);
    m.from_user = "Ann";
    m.from_node = "0x1";
    m.to_user = "All";
    m.to_node = "*";
    // Reads m.msg_id because `id` has already been moved from; the same holds for the body below.
    m.subject = "Subject " + m.msg_id;
    m.timestamp = std::move(ts);
    m.body = "Body of " + m.msg_id;
    m.is_read = read;
    m.reply_to_id = std::move(reply_to);
    m.is_verified = true;
    return m;
}

}  // namespace vesk::screens::uitest

#include <fstream>

#include "core/locale_manager.h"

namespace vesk::screens::uitest {

// Loads a language "zz" made of `texts` from a directory of its own, so that
// placeholders show in the texts under test; keys it lacks show themselves.
inline void load_texts(const std::filesystem::path& dir, const ordered_json& texts) {
    std::filesystem::create_directories(dir / "language");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // load_language reads the file. It would not create a missing directory, hence the call above.
    std::ofstream(dir / "language" / "zz.json") << texts.dump();
    locale::LocaleManager::load_language("zz", dir / "language");
}

}  // namespace vesk::screens::uitest
