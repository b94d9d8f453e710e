/*
 * Pins the signed form of governance records and the rules by which they are accepted. Records are
 * built and signed with fixed keys and a fixed clock, so bytes and signatures can be compared with
 * literal values. The verification tables then change one property at a time; where a field rule
 * is under test, the record is signed again after the change, so that the signature cannot be the
 * cause of the refusal. Further tests cover what moderators may sign, where the root list comes
 * from, and the trip through a message body and back.
 */
#include "stewardry/governance.h"

#include "platform/text/ascii.h"
#include "platform/text/hex.h"
#include "frame_forge/deployment.h"
#include "stewardry/tests/keys.h"

#include <gtest/gtest.h>

#include <functional>

namespace vesk::stewardry {
namespace {

using nlohmann::ordered_json;
using testing::kRootPub;
using testing::mod_key;
using testing::other_key;
using testing::pub_hex;
using testing::root_key;

// Reference time of the records and of their verification. It is a double because the clock takes
// one, and that also makes it a ready example of a number that is whole in value but not an
// integer in JSON.
constexpr double kNow = 1'700'000'000.0;

// The std::string parameter lets a JSON value such as r["sig"] convert implicitly at the call.
std::string upper_ascii(const std::string& s) { return vesk::text::ascii_upper(s); }

TEST(CanonicalBytes, GoldenAreaApprove) {
    const auto rec = make_record("AREA_APPROVE", root_key(), {.area = "RU.MSK.TALK", .clock = testing::wall_at(kNow)});
    // The signed bytes are a purpose line followed by compact JSON with sorted keys. "sig" is left
    // out, since it cannot cover itself, and so is the unset "exp". A change to any of these bytes
    // would invalidate signatures already made.
    EXPECT_EQ(canonical_bytes(rec),
              "tvesk-gov-v1\n{\"act\":\"AREA_APPROVE\",\"area\":\"RU.MSK.TALK\",\"arg\":\"\",\"pk\":\"" + kRootPub +
                  "\",\"ts\":1700000000,\"v\":1}");
    // Ed25519 signatures are deterministic, so the same key and bytes give this exact text on
    // every run.
    EXPECT_EQ(rec["sig"],
              "dd678b8a25ac1b9a44c91cd59de8ff7753b9caa86782e76c539d4c559bee222c96fa45b5e60c2304c115ff"
              "fd5392d9fec5a18c5c419d4b7267f93e1a4196e10d");
    // The record itself keeps insertion order, which differs from the sorted order of the signed
    // bytes.
    std::vector<std::string> keys;
    for (const auto& item : rec.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "act", "area", "arg", "ts", "pk", "sig"}));
    EXPECT_TRUE(verify_record(rec, {.clock = testing::wall_at(kNow), .roots = std::vector<std::string>{kRootPub}}));
}

TEST(CanonicalBytes, GoldenAdWithExpAndNonAscii) {
    const auto rec = make_record(
        "AD_SET", root_key(),
        {.area = "RU.IRK", .arg = "Привет, \"мир\"\\ /", .clock = testing::wall_at(kNow + 0.7), .exp = kNow + 86400.9});
    // Both times are cut to whole seconds, not rounded: kNow + 0.7 stays 1700000000, and kNow +
    // 86400.9 becomes 1700086400 rather than 1700086401.
    EXPECT_EQ(rec["ts"], 1700000000);
    EXPECT_EQ(rec["exp"], 1700086400);
    // Non-ASCII text is signed as plain UTF-8 and the slash stays unescaped; only the quote and
    // the backslash gain a backslash. A JSON writer that escaped more would produce other bytes
    // and so another signature.
    EXPECT_EQ(canonical_bytes(rec),
              "tvesk-gov-v1\n{\"act\":\"AD_SET\",\"area\":\"RU.IRK\",\"arg\":\"Привет, \\\"мир\\\"\\\\ "
              "/\",\"exp\":1700086400,\"pk\":\"" +
                  kRootPub + "\",\"ts\":1700000000,\"v\":1}");
    EXPECT_EQ(rec["sig"],
              "1222037f70780b93656808acd815b0f647c3f7f2e75a0b2f7f35abe841e777deabf1d413c52dfd2148efc3"
              "e6053d0383434f5f8b0f923913ea8ac80efff73e0a");
    // The body holds every key, sig included, in sorted order.
    EXPECT_EQ(encode_body(rec),
              "GOV1 {\"act\":\"AD_SET\",\"area\":\"RU.IRK\",\"arg\":\"Привет, \\\"мир\\\"\\\\ "
              "/\",\"exp\":1700086400,\"pk\":\"" +
                  kRootPub + "\",\"sig\":\"" + rec["sig"].get<std::string>() + "\",\"ts\":1700000000,\"v\":1}");
}

TEST(CanonicalBytes, NullExpAndExtraKeysAreNotSigned) {
    auto rec = make_record("AREA_FREEZE", root_key(), {.area = "EN.TALK", .clock = testing::wall_at(kNow)});
    const auto bytes = canonical_bytes(rec);
    auto with_null = rec;
    // A null "exp" counts as absent and an unknown key is ignored, so the signature made before
    // both were added still holds. Extra keys therefore carry no authority: nothing signed vouches
    // for them.
    with_null["exp"] = nullptr;
    with_null["note"] = "x";
    EXPECT_EQ(canonical_bytes(with_null), bytes);
    const VerifyOptions opts{.clock = testing::wall_at(kNow), .roots = std::vector<std::string>{kRootPub}};
    EXPECT_TRUE(verify_record(with_null, opts));
    // A missing field is written as null.
    auto missing = rec;
    // Unlike "exp", a required field that is missing leaves a trace in the signed bytes.
    missing.erase("arg");
    EXPECT_NE(canonical_bytes(missing).find("\"arg\":null"), std::string::npos);
}

TEST(MakeRecord, UnknownActAndDefaults) {
    try {
        // The text of the error is checked as well as its type, hence the explicit try block.
        // Reaching FAIL() means that nothing was thrown.
        make_record("AREA_EXPLODE", root_key());
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown governance act: AREA_EXPLODE");
    }
    // Neither call names a clock, so the record is stamped and judged by the system clock. The
    // area may stay empty for this act, and an expiry that was not given is absent rather than
    // null.
    const auto rec = make_record("ROOT_NODE", root_key(), {.arg = "0x1a2b"});
    EXPECT_EQ(rec["area"], "");
    EXPECT_FALSE(rec.contains("exp"));
    EXPECT_TRUE(verify_record(rec, {.roots = std::vector<std::string>{kRootPub}}));
}

// The record is made by a function, so each one is built and signed only when the loop reaches its
// case; the name identifies the case in a failure.
struct Case {
    const char* name;
    std::function<ordered_json()> make;
    bool verifies;
};

ordered_json by_root(std::string_view act, RecordOptions o) {
    // The default clock stands for "not set" and is replaced by the fixed one. Otherwise the
    // record would bear the real present, far more than a day after kNow, and would be refused for
    // its time. A case that passes its own clock keeps it.
    if (o.clock == clock::system_clock()) o.clock = testing::wall_at(kNow);
    return make_record(act, root_key(), o);
}
ordered_json by_mod(std::string_view act, RecordOptions o) {
    // Same replacement as in by_root, for records signed by the moderator key.
    if (o.clock == clock::system_clock()) o.clock = testing::wall_at(kNow);
    return make_record(act, mod_key(), o);
}

// Applies `change` and signs the result anew with `key`. The signature then fits the altered
// content, so a refusal must come from the rule on the changed field.
ordered_json resigned(ordered_json rec, const std::function<void(ordered_json&)>& change,
                      const census_rumor::Ed25519Key& key) {
    change(rec);
    // Must follow the change; bytes taken earlier would carry the old content and every such case
    // would fail on its signature.
    const auto bytes = canonical_bytes(rec);
    rec["sig"] = vesk::text::to_hex(key.sign({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    return rec;
}

TEST(VerifyRecord, Checks) {
    const std::string hash64(64, 'a');
    // Areas must equal their own upper-case form under full Unicode mapping: "RU.STRAßE" fails
    // because its upper case is "RU.STRASSE", while the Cyrillic "RU.ЧАТ" passes. Expiry is
    // required for AD_SET, optional for AUTHOR_BLOCK, refused for AREA_FREEZE, AUTHOR_UNBLOCK and
    // AD_WITHDRAW, and must be later than "ts".
    const Case cases[] = {
        {"area approve", [] { return by_root("AREA_APPROVE", {.area = "RU.MSK.TALK"}); }, true},
        {"not a map", [] { return ordered_json::array({1}); }, false},
        {"v 2",
         [] {
             return resigned(
                 by_root("AREA_APPROVE", {.area = "A"}), [](auto& r) { r["v"] = 2; }, root_key());
         },
         false},
        {"unknown act",
         [] {
             // make_record would throw for this name, so a valid record is renamed afterwards.
             return resigned(
                 by_root("AREA_APPROVE", {.area = "A"}), [](auto& r) { r["act"] = "AREA_NUKE"; }, root_key());
         },
         false},
        {"ts as text",
         [] {
             return resigned(
                 by_root("AREA_APPROVE", {.area = "A"}), [](auto& r) { r["ts"] = "1"; }, root_key());
         },
         false},
        {"ts with fraction",
         [] {
             // kNow is a double, so "ts" becomes a floating-point JSON number. It is refused for
             // its type even though its value is whole.
             return resigned(
                 by_root("AREA_APPROVE", {.area = "A"}), [](auto& r) { r["ts"] = kNow; }, root_key());
         },
         false},
        {"arg missing",
         [] {
             // The signed bytes hold a null "arg" here, and the signature over them is correct;
             // the missing field alone decides.
             return resigned(
                 by_root("AREA_APPROVE", {.area = "A"}), [](auto& r) { r.erase("arg"); }, root_key());
         },
         false},
        {"area a number",
         [] {
             return resigned(
                 by_root("AREA_APPROVE", {.area = "A"}), [](auto& r) { r["area"] = 5; }, root_key());
         },
         false},
        {"area empty", [] { return by_root("AREA_APPROVE", {}); }, false},
        {"retract without id", [] { return by_root("MSG_RETRACT", {.area = "RU.TALK"}); }, false},
        {"root node, empty area", [] { return by_root("ROOT_NODE", {.arg = "0x1"}); }, true},
        {"root node, empty arg", [] { return by_root("ROOT_NODE", {}); }, false},
        {"tampered area",
         [] {
             auto r = by_root("AREA_APPROVE", {.area = "RU.TALK"});
             // Not signed again: the new area is valid by itself, so only the stale signature
             // gives the change away.
             r["area"] = "EN.TALK";
             return r;
         },
         false},
        {"tampered ts",
         [] {
             auto r = by_root("AREA_APPROVE", {.area = "RU.TALK"});
             // One second later is still within the permitted time, so again the signature
             // decides.
             r["ts"] = 1700000001;
             return r;
         },
         false},
        {"tampered sig",
         [] {
             auto r = by_root("AREA_APPROVE", {.area = "RU.TALK"});
             auto s = r["sig"].get<std::string>();
             // Picks a digit that surely differs: '0' becomes '1' and anything else becomes '0'.
             // The text stays valid hex of full length.
             s[0] = s[0] == '0' ? '1' : '0';
             r["sig"] = s;
             return r;
         },
         false},
        {"sig upper case",
         [] {
             auto r = by_root("AREA_APPROVE", {.area = "RU.TALK"});
             // The signature is decoded from hex without regard to case, and it is not part of the
             // signed bytes.
             r["sig"] = upper_ascii(r["sig"]);
             return r;
         },
         true},
        {"sig short",
         [] {
             auto r = by_root("AREA_APPROVE", {.area = "RU.TALK"});
             // Drops the first byte, leaving 126 hex digits of the 128.
             r["sig"] = r["sig"].get<std::string>().substr(2);
             return r;
         },
         false},
        {"pk upper case, signed so",
         [] {
             // The key is matched to the roots in any case, but enters the signed bytes exactly as
             // written. Upper case therefore verifies when it was signed that way, and fails in
             // the next case, where the spelling changes after signing.
             return resigned(
                 by_root("AREA_APPROVE", {.area = "RU.TALK"}), [](auto& r) { r["pk"] = upper_ascii(r["pk"]); },
                 root_key());
         },
         true},
        {"pk upper case, signed lower",
         [] {
             auto r = by_root("AREA_APPROVE", {.area = "RU.TALK"});
             r["pk"] = upper_ascii(r["pk"]);
             return r;
         },
         false},
        {"wrong purpose tag",
         [] {
             auto r = by_root("AREA_APPROVE", {.area = "RU.TALK"});
             auto bytes = canonical_bytes(r);
             // Right key, right JSON, other purpose line. The tag keeps a signature made for one
             // kind of message from counting as a governance record.
             bytes.replace(0, SIG_PURPOSE.size(), "tvesk-stats-v1\n");
             r["sig"] = vesk::text::to_hex(
                 root_key().sign({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
             return r;
         },
         false},
        {"lower-case area", [] { return by_root("AREA_APPROVE", {.area = "RU.Talk"}); }, false},
        {"sharp s upper-cases to SS", [] { return by_root("AREA_APPROVE", {.area = "RU.STRAßE"}); }, false},
        {"cyrillic upper case area", [] { return by_root("AREA_APPROVE", {.area = "RU.ЧАТ"}); }, true},
        {"ad global", [] { return by_root("AD_SET", {.area = "*", .arg = "hi", .exp = kNow + 10}); }, true},
        {"ad country", [] { return by_root("AD_SET", {.area = "RU", .arg = "hi", .exp = kNow + 10}); }, true},
        {"ad city", [] { return by_root("AD_SET", {.area = "RU.IRK", .arg = "hi", .exp = kNow + 10}); }, true},
        {"ad three capitals", [] { return by_root("AD_SET", {.area = "RUS", .arg = "hi", .exp = kNow + 10}); }, false},
        {"ad lower-case city", [] { return by_root("AD_SET", {.area = "RU.irk", .arg = "hi", .exp = kNow + 10}); },
         false},
        {"ad city of 33",
         [] { return by_root("AD_SET", {.area = "RU." + std::string(33, 'A'), .arg = "hi", .exp = kNow + 10}); },
         false},
        {"ad target with new line", [] { return by_root("AD_SET", {.area = "RU\n", .arg = "hi", .exp = kNow + 10}); },
         false},
        {"ad of 160 code points",
         [] {
             // The limit counts code points, not bytes: this letter takes two bytes in UTF-8, so
             // the accepted text is 320 bytes long.
             std::string t;
             for (int i = 0; i < 160; ++i) t += "ж";
             return by_root("AD_SET", {.area = "*", .arg = t, .exp = kNow + 10});
         },
         true},
        {"ad of 161 code points",
         [] {
             // One code point more than the limit, 322 bytes.
             std::string t;
             for (int i = 0; i < 161; ++i) t += "ж";
             return by_root("AD_SET", {.area = "*", .arg = t, .exp = kNow + 10});
         },
         false},
        {"ad with a tab", [] { return by_root("AD_SET", {.area = "*", .arg = "a\tb", .exp = kNow + 10}); }, false},
        {"ad with DEL", [] { return by_root("AD_SET", {.area = "*", .arg = "a\x7f", .exp = kNow + 10}); }, true},
        {"ad set without exp", [] { return by_root("AD_SET", {.area = "*", .arg = "hi"}); }, false},
        {"ad withdraw with exp", [] { return by_root("AD_WITHDRAW", {.area = "*", .arg = "hi", .exp = kNow + 10}); },
         false},
        {"freeze with exp", [] { return by_root("AREA_FREEZE", {.area = "RU.TALK", .exp = kNow + 10}); }, false},
        {"unblock with exp",
         [] { return by_root("AUTHOR_UNBLOCK", {.area = "RU.TALK", .arg = "k", .exp = kNow + 10}); }, false},
        {"block with exp", [] { return by_root("AUTHOR_BLOCK", {.area = "RU.TALK", .arg = "k", .exp = kNow + 10}); },
         true},
        {"exp equal to ts", [] { return by_root("AUTHOR_WARN", {.area = "RU.TALK", .arg = "k", .exp = kNow}); }, false},
        {"exp true",
         [] {
             // JSON true must not pass as the integer 1.
             return resigned(
                 by_root("AUTHOR_WARN", {.area = "RU.TALK", .arg = "k"}), [](auto& r) { r["exp"] = true; }, root_key());
         },
         false},
        {"exp with fraction",
         [] {
             // The value lies after "ts", so the fraction is what is refused.
             return resigned(
                 by_root("AUTHOR_WARN", {.area = "RU.TALK", .arg = "k"}), [](auto& r) { r["exp"] = kNow + 10.5; },
                 root_key());
         },
         false},
        {"exempt", [hash64] { return by_root("AD_EXEMPT", {.arg = hash64}); }, true},
        {"exempt upper-case hash", [] { return by_root("AD_EXEMPT", {.arg = std::string(64, 'A')}); }, false},
        {"exempt with area", [hash64] { return by_root("AD_EXEMPT", {.area = "RU", .arg = hash64}); }, false},
        {"exempt hash of 63", [] { return by_root("AD_EXEMPT", {.arg = std::string(63, 'a')}); }, false},
        {"mod add upper-case hex",
         [] { return by_root("MOD_ADD", {.area = "RU.TALK", .arg = upper_ascii(pub_hex(mod_key()))}); }, true},
        {"mod add not hex", [] { return by_root("MOD_ADD", {.area = "RU.TALK", .arg = std::string(64, 'g')}); }, false},
        {"a day ahead",
         [] { return by_root("AREA_APPROVE", {.area = "RU.TALK", .clock = testing::wall_at(kNow + 86400)}); }, true},
        {"a day and a second ahead",
         [] { return by_root("AREA_APPROVE", {.area = "RU.TALK", .clock = testing::wall_at(kNow + 86401)}); }, false},
        {"ten years old",
         [] { return by_root("AREA_APPROVE", {.area = "RU.TALK", .clock = testing::wall_at(kNow - 315360000)}); },
         true},
        {"empty object", [] { return ordered_json::object(); }, false},
    };
    // Verification time equals the usual "ts". A record may lie up to 86400 seconds ahead of it,
    // that bound included, while one ten years old still passes.
    const VerifyOptions opts{.clock = testing::wall_at(kNow), .roots = std::vector<std::string>{kRootPub}};
    for (const auto& c : cases) {
        EXPECT_EQ(verify_record(c.make(), opts), c.verifies) << c.name;
    }
}

TEST(VerifyRecord, ModeratorPowers) {
    const std::vector<std::string> roots{kRootPub};
    // The moderator list is compared without regard to case, unlike a root list given by the
    // caller.
    const std::vector<std::string> mods{upper_ascii(pub_hex(mod_key()))};  // any case counts
    // A moderator's signature counts for five acts: retract, restore, block, unblock and warn.
    // Even those are refused when the target of a block, unblock or warning is a root key, in
    // either case of letters. A root signature needs no entry in the moderator list.
    const struct {
        const char* name;
        ordered_json rec;
        std::vector<std::string> moderators;
        bool verifies;
    } cases[] = {
        {"retract by moderator", by_mod("MSG_RETRACT", {.area = "RU.TALK", .arg = "abcd1234"}), mods, true},
        {"restore by moderator", by_mod("MSG_RESTORE", {.area = "RU.TALK", .arg = "abcd1234"}), mods, true},
        {"block by moderator", by_mod("AUTHOR_BLOCK", {.area = "RU.TALK", .arg = pub_hex(other_key())}), mods, true},
        {"unblock by moderator", by_mod("AUTHOR_UNBLOCK", {.area = "RU.TALK", .arg = pub_hex(other_key())}), mods,
         true},
        {"warn by moderator", by_mod("AUTHOR_WARN", {.area = "RU.TALK", .arg = pub_hex(other_key())}), mods, true},
        {"retract, not a moderator", by_mod("MSG_RETRACT", {.area = "RU.TALK", .arg = "abcd1234"}), {}, false},
        {"retract, other moderators",
         by_mod("MSG_RETRACT", {.area = "RU.TALK", .arg = "abcd1234"}),
         {pub_hex(other_key())},
         false},
        {"freeze by moderator", by_mod("AREA_FREEZE", {.area = "RU.TALK"}), mods, false},
        {"mod add by moderator", by_mod("MOD_ADD", {.area = "RU.TALK", .arg = pub_hex(other_key())}), mods, false},
        {"ad by moderator", by_mod("AD_SET", {.area = "*", .arg = "x", .exp = kNow + 5}), mods, false},
        {"moderator blocks a root key", by_mod("AUTHOR_BLOCK", {.area = "RU.TALK", .arg = upper_ascii(kRootPub)}), mods,
         false},
        {"moderator warns a root key", by_mod("AUTHOR_WARN", {.area = "RU.TALK", .arg = kRootPub}), mods, false},
        {"moderator unblocks a root key", by_mod("AUTHOR_UNBLOCK", {.area = "RU.TALK", .arg = kRootPub}), mods, false},
        {"root blocks a root key", by_root("AUTHOR_BLOCK", {.area = "RU.TALK", .arg = kRootPub}), {}, true},
        {"root retracts without being moderator", by_root("MSG_RETRACT", {.area = "RU.TALK", .arg = "x"}), {}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verify_record(c.rec, {.clock = testing::wall_at(kNow), .roots = roots, .moderators = c.moderators}),
                  c.verifies)
            << c.name;
    }
}

TEST(VerifyRecord, RootsFromTheDeployment) {
    const auto rec = by_root("AREA_APPROVE", {.area = "RU.TALK"});
    // An empty list given by the caller accepts no root signature.
    EXPECT_FALSE(verify_record(rec, {.clock = testing::wall_at(kNow), .roots = std::vector<std::string>{}}));
    // Given roots are used unchanged: an upper-case entry matches nothing.
    EXPECT_FALSE(verify_record(
        rec, {.clock = testing::wall_at(kNow), .roots = std::vector<std::string>{upper_ascii(kRootPub)}}));

    // From here the roots are left unset, which differs from an empty list: verification falls
    // back to the deployment. Its upper-case entry is lowered by root_pubkeys(), so it matches
    // where the same entry given directly did not.
    auto values = frame_forge::Deployment::placeholders();
    values.root_pubkeys = {upper_ascii(kRootPub)};
    frame_forge::use_deployment(values);
    EXPECT_EQ(root_pubkeys(), std::vector<std::string>{kRootPub});
    EXPECT_TRUE(verify_record(rec, {.clock = testing::wall_at(kNow)}));
    // The deployment is shared by the whole process, so it must be put back for later tests. The
    // checks above are EXPECT, not ASSERT, so a failed one does not skip this step.
    frame_forge::reset_deployment();
}

TEST(ParseBody, Forms) {
    // The prefix must stand at the very start, in upper case and with its space, and a JSON object
    // must follow; an array or cut-off JSON gives nothing.
    EXPECT_FALSE(parse_body(""));
    EXPECT_FALSE(parse_body("GOV1"));
    EXPECT_FALSE(parse_body("gov1 {}"));
    EXPECT_FALSE(parse_body(" GOV1 {}"));
    EXPECT_FALSE(parse_body("GOV1 [1,2]"));
    EXPECT_FALSE(parse_body("GOV1 {\"a\":"));
    // Spaces around the object are tolerated. Parsing judges only the form, so an empty object
    // comes back and it is left to verify_record to refuse it.
    const auto empty = parse_body("GOV1  {}  ");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(verify_record(*empty));

    const auto rec = by_root("MSG_RETRACT", {.area = "RU.TALK", .arg = "abcd1234"});
    const auto back = parse_body(encode_body(rec));
    ASSERT_TRUE(back);
    // ordered_json compares members in sequence, and the body is sorted while the record is not.
    // Converting both to plain json sorts them alike.
    EXPECT_EQ(nlohmann::json(*back), nlohmann::json(rec));  // same members, any order
    EXPECT_TRUE(verify_record(*back, {.clock = testing::wall_at(kNow), .roots = std::vector<std::string>{kRootPub}}));
}

}  // namespace
}  // namespace vesk::stewardry
