/*
 * Checks the signed bytes, the building and the verification of hub reports against fixed results.
 * Many cases use a fixed key and a fixed clock: Ed25519 gives the same signature for the same key
 * and bytes, so signatures can be compared with constants. Several verification tests start from a
 * valid report, change it or the clock, and state whether it must still pass. A golden value that
 * no longer matches means the wire contract has changed.
 */
#include "census_rumor/census_rumor.h"

#include "census_rumor/tests/test_keys.h"
#include "platform/text/ascii.h"
#include "platform/text/hex.h"

#include <gtest/gtest.h>

#include <functional>

namespace vesk::census_rumor {
namespace {

using nlohmann::ordered_json;
using testing::kRfcPub1;
using testing::rfc_key_1;
using testing::rfc_key_2;
using text::to_hex;

// A whole number, so the signed `t` is exactly 1000000 and the age bounds can be tested to the
// second.
constexpr double kNow = 1'000'000.0;

// `served` goes in before `fw`, and ordered_json keeps that order, so the expected text with `fw`
// first shows that canonical_bytes() sorts the members itself.
ordered_json example_meta() {
    ordered_json meta = ordered_json::object();
    meta["served"] = 3;
    meta["fw"] = "x";
    return meta;
}

std::string upper(const std::string& s) { return text::ascii_upper(s); }

TEST(CanonicalBytes, WorkedExample) {
    // The cast cuts 1000.9 to 1000, as canonical_bytes() takes whole seconds; the repeated 0xc3
    // must appear once.
    const auto bytes =
        canonical_bytes("0x1a2b", static_cast<std::int64_t>(1000.9), {"0xc3", "0xa1", "0xc3"}, example_meta());
    EXPECT_EQ(bytes,
              "tvesk-stats-v1\n"
              R"({"k":["0xa1","0xc3"],"m":{"fw":"x","served":3},"n":"0x1a2b","t":1000})");
    // 15 bytes of purpose line, its line feed included, and 69 of JSON.
    EXPECT_EQ(bytes.size(), 84u);
}

TEST(CanonicalBytes, NonAsciiEscapesAndFloatsGolden) {
    // Bytes and signature computed independently of this code.
    const ordered_json meta = ordered_json::parse(R"({
    "region": "Москва", "note": "a\"b\\c\n\t\r\b\f\u0001\u001f/\u007f",
    "f": 100.0, "e": 1e-05, "big": 1e16, "small": 0.0001, "neg": -2.5,
    "x": 1.5e300, "z": -0.0, "r": 0.1,
    "l": [true, false, null, -7, {"b": 1, "a": 2}], "ё": 1, "a": 0})");
    // The ids are sorted as text, so 0x1 comes before 0xab and 0xff, and the repeated 0x1 drops
    // out.
    const auto bytes = canonical_bytes("0x1a2b", 1700000000, {"0xff", "0x1", "0x1", "0xab"}, meta);
    const std::string expected_hex =
        "747665736b2d73746174732d76310a7b226b223a5b22307831222c2230786162222c2230786666225d2c22"
        "6d223a7b2261223a302c22626967223a31652b31362c2265223a31652d30352c2266223a3130302e302c22"
        "6c223a5b747275652c66616c73652c6e756c6c2c2d372c7b2261223a322c2262223a317d5d2c226e656722"
        "3a2d322e352c226e6f7465223a22615c22625c5c635c6e5c745c725c625c665c75303030315c7530303166"
        "2f7f222c2272223a302e312c22726567696f6e223a22d09cd0bed181d0bad0b2d0b0222c22736d616c6c22"
        "3a302e303030312c2278223a312e35652b3330302c227a223a2d302e302c22d191223a317d2c226e223a22"
        "307831613262222c2274223a313730303030303030307d";
    EXPECT_EQ(to_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}), expected_hex);

    // Built without the repeated 0x1: the set is the same, so the signature covers the bytes
    // checked above.
    ordered_json report =
        make_signed_report("0x1a2b", {"0xff", "0x1", "0xab"}, meta, rfc_key_1(), testing::wall_at(1700000000.0));
    EXPECT_EQ(report["sig"],
              "a0c5010b8b310247809bb7d61e93243a224347cacf1472e9e771dfd2779984ce77ab7a740747c5a8f95541"
              "2305781b6ce044e5125da1164a1e309cf1f76c5509");
    EXPECT_TRUE(verify_report(report, testing::wall_at(1700000000.0)));
}

TEST(MakeSignedReport, FieldsOrderAndGoldenSignature) {
    const auto report =
        make_signed_report("0x1a2b", {"0xc3", "0xa1", "0xc3"}, example_meta(), rfc_key_1(), testing::wall_at(1000.9));
    std::vector<std::string> keys;
    for (const auto& item : report.items()) keys.push_back(item.key());
    // Comparing a vector makes the order count; it is the report's own order, not the sorted one
    // of the signed text.
    EXPECT_EQ(keys, (std::vector<std::string>{"n", "t", "k", "m", "pk", "sig"}));
    EXPECT_EQ(report["t"], 1000);
    // The JSON numbers 1000 and 1000.0 compare equal, so the type needs a check of its own.
    EXPECT_TRUE(report["t"].is_number_integer());
    EXPECT_EQ(report["k"], ordered_json::array({"0xa1", "0xc3"}));
    EXPECT_EQ(report["pk"], kRfcPub1);
    EXPECT_EQ(report["sig"],
              "9ad0caaf269a7c08d71cafb981fc8e7f6e1ee1edd8f888454c7dd286d9637575697f8ec312cadf94bffe"
              "23cc5ea8a2cee25d21b02031c1ec7fa1ed3167a3b008");
}

TEST(MakeSignedReport, NowZeroIsKept) {
    const auto report = make_signed_report("0x1", {}, ordered_json::object(), rfc_key_1(), testing::wall_at(0.0));
    EXPECT_EQ(report["t"], 0);
}

TEST(MakeSignedReport, WithoutNowUsesTheWallClock) {
    const double before = clock::system_clock()->wall();
    const auto report = make_signed_report("0x1", {}, ordered_json::object(), rfc_key_1());
    // `t` loses the fraction: a start at 5000.7 may give 5000, which is below `before` but not
    // below its floor.
    EXPECT_GE(report["t"].get<double>(), std::floor(before));
    EXPECT_TRUE(verify_report(report));
}

TEST(MakeSignedReport, KeepsTheLowestDistinctIds) {
    std::vector<std::string> known;
    // Gives 4000 entries: 2000 ids, each twice, in falling order. Four padded digits make text
    // order equal number order, so the lowest 1500 run from 0x0000 to 0x1499. Cutting to 1500
    // before removing repeats would leave only 750 ids.
    for (int i = 1999; i >= 0; --i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%04d", i);
        known.emplace_back(buf);
        known.emplace_back(buf);
    }
    const auto report = make_signed_report("0x1", known, ordered_json::object(), rfc_key_1(), testing::wall_at(kNow));
    ASSERT_EQ(report["k"].size(), MAX_KNOWN_IDS);
    EXPECT_EQ(report["k"].front(), "0x0000");
    EXPECT_EQ(report["k"].back(), "0x1499");
    EXPECT_TRUE(verify_report(report, testing::wall_at(kNow)));
}

ordered_json valid_report() {
    return make_signed_report("0x1a2b", {"0xc3", "0xa1"}, example_meta(), rfc_key_1(), testing::wall_at(kNow));
}

// One change to a valid report: `apply` edits it in place, and `verifies` is the verdict expected
// afterwards.
struct Mutation {
    const char* name;
    std::function<void(ordered_json&)> apply;
    bool verifies;
};

// The cases that still pass show what may vary under one signature: the order and repeats of `k`,
// the letter case of the hex fields, white space between hex pairs and members outside the signed
// set. The others alter signed content, break a type or shape, or swap the key or signature.
TEST(VerifyReport, Mutations) {
    std::vector<std::string> ids1500;
    for (int i = 0; i < 1500; ++i) ids1500.push_back("0x" + std::to_string(i));
    const Mutation cases[] = {
        {"unchanged", [](ordered_json&) {}, true},
        {"n changed", [](ordered_json& r) { r["n"] = "0x1a2c"; }, false},
        {"t changed", [](ordered_json& r) { r["t"] = static_cast<std::int64_t>(kNow) - 1; }, false},
        {"m changed", [](ordered_json& r) { r["m"]["served"] = 4; }, false},
        {"k member added", [](ordered_json& r) { r["k"].push_back("0xd4"); }, false},
        {"k member removed", [](ordered_json& r) { r["k"].erase(0); }, false},
        {"k reordered and repeated",
         [](ordered_json& r) {
             // Both forms reduce to the set 0xa1, 0xc3, which is what canonical_bytes() writes.
             r["k"] = ordered_json::array({"0xc3", "0xa1", "0xc3"});
         },
         true},
        {"pk upper case", [](ordered_json& r) { r["pk"] = upper(r["pk"].get<std::string>()); }, true},
        {"sig upper case", [](ordered_json& r) { r["sig"] = upper(r["sig"].get<std::string>()); }, true},
        {"white space between hex groups",
         [](ordered_json& r) { r["sig"] = " " + r["sig"].get<std::string>().insert(2, "\t ") + "\n"; }, true},
        {"white space inside a hex group",
         [](ordered_json& r) { r["sig"] = r["sig"].get<std::string>().insert(1, " "); }, false},
        {"extra member", [](ordered_json& r) { r["x"] = "not signed"; }, true},
        {"empty n", [](ordered_json& r) { r["n"] = ""; }, false},
        {"n not text", [](ordered_json& r) { r["n"] = 6699; }, false},
        {"t written with a fraction", [](ordered_json& r) { r["t"] = kNow; }, false},
        {"t as text", [](ordered_json& r) { r["t"] = "1000000"; }, false},
        {"t boolean", [](ordered_json& r) { r["t"] = true; }, false},
        {"m a list", [](ordered_json& r) { r["m"] = ordered_json::array(); }, false},
        {"k a map", [](ordered_json& r) { r["k"] = ordered_json::object(); }, false},
        {"k entry a number", [](ordered_json& r) { r["k"].push_back(5); }, false},
        {"pk of 31 bytes", [](ordered_json& r) { r["pk"] = r["pk"].get<std::string>().substr(2); }, false},
        {"sig with odd digits", [](ordered_json& r) { r["sig"] = r["sig"].get<std::string>() + "0"; }, false},
        {"sig not hex", [](ordered_json& r) { r["sig"] = "zz" + r["sig"].get<std::string>().substr(2); }, false},
        {"sig of another report",
         [](ordered_json& r) {
             // Same key, id, time and telemetry; only the empty `k` differs, so a signature valid
             // in itself must fail here.
             r["sig"] = make_signed_report("0x1a2b", {}, example_meta(), rfc_key_1(), testing::wall_at(kNow))["sig"];
         },
         false},
        {"missing sig", [](ordered_json& r) { r.erase("sig"); }, false},
        {"missing m", [](ordered_json& r) { r.erase("m"); }, false},
        {"pk of another key", [](ordered_json& r) { r["pk"] = to_hex(rfc_key_2().public_key()); }, false},
    };
    for (const auto& c : cases) {
        auto report = valid_report();
        c.apply(report);
        EXPECT_EQ(verify_report(report, testing::wall_at(kNow)), c.verifies) << c.name;
    }
}

TEST(VerifyReport, KnownIdLimit) {
    std::vector<std::string> ids;
    for (int i = 0; i < 1500; ++i) ids.push_back("0x" + std::to_string(100000 + i));
    auto report = make_signed_report("0x1", ids, ordered_json::object(), rfc_key_1(), testing::wall_at(kNow));
    EXPECT_TRUE(verify_report(report, testing::wall_at(kNow)));
    // A 1501st entry fails on the count, whatever the signature: a repeat keeps the
    // signed set the same.
    report["k"].push_back(ids.front());
    EXPECT_FALSE(verify_report(report, testing::wall_at(kNow)));
}

TEST(VerifyReport, AgeAndSkewBounds) {
    const auto report = valid_report();
    // Both bounds are inclusive: a report made at 1000000 passes from 999700 to 1001800 and fails
    // one second outside either end.
    EXPECT_TRUE(verify_report(report, testing::wall_at(kNow + MAX_REPORT_AGE)));
    EXPECT_FALSE(verify_report(report, testing::wall_at(kNow + MAX_REPORT_AGE + 1)));
    EXPECT_TRUE(verify_report(report, testing::wall_at(kNow - MAX_FUTURE_SKEW)));
    EXPECT_FALSE(verify_report(report, testing::wall_at(kNow - MAX_FUTURE_SKEW - 1)));
}

TEST(VerifyReport, WrongPurposeTagFails) {
    // A signature over the same JSON with another purpose line (a governance tag)
    // must not pass as a report signature.
    auto report = valid_report();
    std::string bytes = canonical_bytes("0x1a2b", static_cast<std::int64_t>(kNow), {"0xa1", "0xc3"}, example_meta());
    // The key and the JSON stay as they were, so the purpose line alone decides the result.
    bytes.replace(0, _SIG_PREFIX.size(), "tvesk-gov-v1\n");
    const auto sig = rfc_key_1().sign({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    report["sig"] = to_hex(sig);
    EXPECT_FALSE(verify_report(report, testing::wall_at(kNow)));
}

// A report shows only that the holder of the key in `pk` signed it, not that this key belongs to
// the hub in `n`. StatsReportStore refuses another `pk` for a hub as long as it holds a report of
// it.
TEST(VerifyReport, AnotherHubsKeyVerifies) {
    const auto report = make_signed_report("0x1a2b", {}, ordered_json::object(), rfc_key_2(), testing::wall_at(kNow));
    EXPECT_TRUE(verify_report(report, testing::wall_at(kNow)));
}

// verify_report is noexcept, so an exception escaping from it would end the test program instead
// of failing one case.
TEST(VerifyReport, NonMapsFailWithoutThrowing) {
    for (const auto& value : {ordered_json::array({1, 2}), ordered_json("text"), ordered_json(5), ordered_json(nullptr),
                              ordered_json::object()}) {
        EXPECT_FALSE(verify_report(value, testing::wall_at(kNow))) << value.dump();
    }
}

TEST(VerifyReport, EscapedNonAsciiIsNotTheSignedForm) {
    ordered_json meta = ordered_json::object();
    meta["region"] = "Москва";
    const auto report = make_signed_report("0x1", {}, meta, rfc_key_1(), testing::wall_at(kNow));
    EXPECT_TRUE(verify_report(report, testing::wall_at(kNow)));
    // The same report after a round trip through text stays valid...
    EXPECT_TRUE(verify_report(ordered_json::parse(report.dump()), testing::wall_at(kNow)));
    // ...but a signature made over escaped text does not verify.
    std::string escaped =
        "tvesk-stats-v1\n{\"k\":[],\"m\":{\"region\":" + ordered_json(meta["region"]).dump(-1, ' ', true) +
        "},\"n\":\"0x1\",\"t\":1000000}";
    // Only the signature is replaced. The hand-built text differs from the signed form in its
    // escapes alone (the third argument of dump() asks for ASCII output), so the failure comes
    // from the escaping.
    auto forged = report;
    forged["sig"] = to_hex(rfc_key_1().sign({reinterpret_cast<const std::uint8_t*>(escaped.data()), escaped.size()}));
    EXPECT_FALSE(verify_report(forged, testing::wall_at(kNow)));
}

// 31 bytes is one short of a seed. The second check ties the test key to its expected public key,
// on which the golden signatures rest.
TEST(Ed25519Key, RejectsSeedsOfOtherLengths) {
    const std::vector<std::uint8_t> seed(31, 1);
    EXPECT_THROW(Ed25519Key::from_seed(seed), std::invalid_argument);
    EXPECT_EQ(to_hex(rfc_key_1().public_key()), kRfcPub1);
}

}  // namespace
}  // namespace vesk::census_rumor
