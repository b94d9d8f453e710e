/*
 * Checks the crypto module against fixed reference values and in-memory state: message and
 * presence signatures, canonical JSON, sealed mail, board keys, key files and hex decoding. The
 * CryptoTest fixture swaps the module's key directory for a MemoryDirectory, so a test can plant a
 * key in its maps, call the module and read back what was pinned. Fixed seeds feed the key
 * objects, and the sample message and payload feed the constants, so a change to any of these
 * breaks the byte comparisons. Each test restores the earlier directory when it ends. The last
 * tests are plain functions that need no fixture.
 */
#include "store/crypto_utils.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include "core/logging.h"
#include "core/tests/temp_home.h"
#include "platform/text/ascii.h"
#include "platform/text/hex.h"
#include "platform/text/utf8.h"
#include "core/tests/temp_home.h"

namespace {

using namespace vesk::crypto;
using nlohmann::ordered_json;
using vesk::models::Message;
using vesk::text::from_hex;
using vesk::text::to_hex;
namespace fs = std::filesystem;

// Keys of other nodes held in memory; the check-then-set steps are
// deliberately not atomic here, so only the module's own lock keeps them one step.
class MemoryDirectory : public KeyDirectory {
public:
    std::optional<std::string> known_encryption_key(std::string_view node) override {
        // The lock covers this one look-up only. It is released before the caller acts on the
        // answer, so another thread can write in between.
        std::lock_guard l(mu);
        auto it = enc.find(std::string(node));
        if (it == enc.end()) return std::nullopt;
        return it->second;
    }
    bool remember_encryption_key(std::string_view node, std::string_view key) override {
        // Gives other threads a chance to run between a caller's look-up and this write, which
        // makes a missing outer lock more likely to show.
        std::this_thread::yield();
        std::lock_guard l(mu);
        enc[std::string(node)] = std::string(key);  // overwrites: the caller must check first
        ++enc_writes;
        return true;
    }
    std::optional<KnownIdentity> node_identity(std::string_view node) override {
        std::lock_guard l(mu);
        auto it = ids.find(std::string(node));
        if (it == ids.end()) return std::nullopt;
        return it->second;
    }
    void remember_board_key(std::string_view node, std::string_view key) override {
        std::lock_guard l(mu);
        // operator[] creates the record when the node is new and leaves its author key unset; for
        // a known node only the board key changes.
        ids[std::string(node)].board_pubkey = std::string(key);
    }
    // The first non-empty key wins, and the key now held is returned. A caller learns of a
    // conflict by comparing the result with the key it offered.
    std::string pin_author(std::string_view node, std::string_view key) override {
        std::lock_guard l(mu);
        auto& id = ids[std::string(node)];
        // An empty string counts as no key, so it can still be replaced.
        if (!id.author_pubkey || id.author_pubkey->empty()) id.author_pubkey = std::string(key);
        return *id.author_pubkey;
    }
    std::mutex mu;
    std::map<std::string, std::string> enc;
    std::map<std::string, KnownIdentity> ids;
    int enc_writes = 0;
};

// Builds a 32-byte seed of consecutive values: seq(50) is 50 to 81. The cast keeps the sum within
// a byte, so a high start would wrap past 255 to 0.
std::array<std::uint8_t, 32> seq(std::uint8_t from) {
    std::array<std::uint8_t, 32> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(from + i);
    return a;
}

// Reference values computed with an independent Ed25519/X25519/JSON stack.
constexpr const char* kSignerPub = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
// Public half of the key pair made from seq(100), the fixture's enc.
constexpr const char* kEncPub = "7d9c24316539825c1896e57f28197746793ce60cbee3ad47da9d07b85fa55e2a";
// Hash of the message sample() returns; editing its author, area, time or body makes this value
// and kMsgSig wrong.
constexpr const char* kMsgHash = "af3e7fd076f8172e8d491fbc324da655030cdc0183fb2278e20fefa0f2fb8b13";
constexpr const char* kMsgSig =
    "1882f4ebfad3ed0aa6c3f6235f799f79e567d6c6a19fca079b3f876345035fb790a79b261ed303ca300d219d0e33e12ee599f1b5e2"
    "14ecf1d7b163ef034ff60d";
// SHA-256 of three 0x1f bytes: the four hashed fields, all empty, leave just the separators
// between them.
constexpr const char* kEmptyHash = "c60b1f6ce4ac96cdb68fdab9e25e13fc2a4e1711f13ae42e028921c40b9abf5e";
// Digest of presence_payload() signed at kPresenceTs; both the payload and the time go into it.
constexpr const char* kPresenceDigest = "3140d9ba0420e2440a1969e2d096caa5898a56ab41aad69a982606294c9c1c35";
constexpr const char* kPresenceSig =
    "37ed3c9df47cd6ca5a1c7ecda3930a5a8bd1a39c85fe266a07d97d45d4384894dfe1b5d66e77f79c80a27fe9c2b6d7c11045330406"
    "117d43b30246d2ea265801";
// Signing time for the presence tests. They pass it as the current time too, so the results don't
// depend on the real clock.
constexpr std::int64_t kPresenceTs = 1787400000;

// Every call returns a fresh copy, so a test may alter its message freely. The Cyrillic body makes
// the hash depend on UTF-8 bytes as well as ASCII.
Message sample() {
    Message m;
    m.msg_id = "1a2b3c4d";
    m.area_name = "RU.TALK";
    m.from_user = "Ann";
    m.from_node = "0x1a2b3c";
    m.to_user = "All";
    m.to_node = "*";
    m.subject = "Hi";
    m.timestamp = "2026-08-21 14:05";
    m.body = "Привет, мир";
    return m;
}

// Packs the hard cases of canonical JSON into one object: unsorted keys, escaped quotes, control
// characters, non-ASCII text and a key, and numbers on both sides of the exponent limits.
// ordered_json keeps the order written here, so sorting has to come from the canonical writer.
ordered_json presence_payload() {
    ordered_json p = ordered_json::parse(R"({"type": "hub_status", "node": "0x1a2b",
        "name": "Узел \"север\"\n", "ver": "Dev.0.08.21",
        "nested": {"b": [1, 2.5, true, null], "a": 1e16, "é": 1e-05, "z": 0.0001, "ctl": "\u0001\u007f"},
        "count": 3, "ratio": 1.0, "big": 123456789012345680.0, "neg": -0.5, "zh": "北京"})");
    return p;
}

class CryptoTest : public ::testing::Test {
protected:
    // Keeps the directory that was active so TearDown can put it back; otherwise later tests would
    // go on using this fixture's memory.
    void SetUp() override { previous = set_key_directory(dir); }
    void TearDown() override { set_key_directory(previous); }
    vesk::testing::TempHome home;
    // Shared with the module, so a test can inspect or plant entries in the same object the module
    // is using.
    std::shared_ptr<MemoryDirectory> dir = std::make_shared<MemoryDirectory>();
    std::shared_ptr<KeyDirectory> previous;
    SigningKey signer{seq(0)};
    SigningKey other{seq(50)};
    EncryptionKey enc{seq(100)};
};

TEST_F(CryptoTest, MessageHashBytes) {
    EXPECT_EQ(to_hex(compute_message_hash(sample())), kMsgHash);
    Message empty;
    EXPECT_EQ(to_hex(compute_message_hash(empty)), kEmptyHash);
    // Spells out the layout: an empty message hashes like the bare separators, so empty fields are
    // kept and not dropped.
    EXPECT_EQ(to_hex(sha256(std::string("\x1f\x1f\x1f"))), kEmptyHash);
}

TEST_F(CryptoTest, SignMessageWithFixedKeys) {
    Message m = sample();
    sign_message(m, signer, enc);
    // Ed25519 signatures are deterministic, which is why the result can be compared with a stored
    // constant.
    EXPECT_EQ(m.signature, kMsgSig);
    EXPECT_EQ(m.from_pubkey, kSignerPub);
    EXPECT_EQ(m.sender_enc_pubkey, kEncPub);
    EXPECT_EQ(m.is_verified, true);
    EXPECT_TRUE(verify_message(m));
}

// Signs one message, then alters one aspect per case on a fresh copy. Only author name, area, time
// and body are covered by the signature; subject, recipient and id may differ and the message
// still verifies.
TEST_F(CryptoTest, VerifyCoversExactlyAuthorAreaTimeAndBody) {
    Message signed_msg = sample();
    sign_message(signed_msg, signer, enc);
    struct Case {
        const char* what;
        std::function<void(Message&)> change;
        bool verifies;
    };
    // The later rows break the signature or key itself. Missing, empty, short or non-hex values
    // must yield false and not an exception, while upper-case hex decodes to the same bytes and
    // passes. The is_verified flag a message arrives with has no influence on the result.
    const Case cases[] = {
        {"subject", [](Message& m) { m.subject = "other"; }, true},
        {"recipient",
         [](Message& m) {
             m.to_node = "0x99";
             m.to_user = "Bob";
         },
         true},
        {"id", [](Message& m) { m.msg_id = "ffffffff"; }, true},
        {"claimed verification", [](Message& m) { m.is_verified = false; }, true},
        {"body", [](Message& m) { m.body = "Привет, мир!"; }, false},
        {"author", [](Message& m) { m.from_user = "Eve"; }, false},
        {"area", [](Message& m) { m.area_name = "RU.OTHER"; }, false},
        {"time", [](Message& m) { m.timestamp = "2026-08-21 14:06"; }, false},
        {"empty signature", [](Message& m) { m.signature = ""; }, false},
        {"no signature", [](Message& m) { m.signature.reset(); }, false},
        {"no key", [](Message& m) { m.from_pubkey.reset(); }, false},
        {"key not hex", [](Message& m) { m.from_pubkey = std::string(64, 'z'); }, false},
        {"short key", [](Message& m) { m.from_pubkey = m.from_pubkey->substr(2); }, false},
        {"signature not hex", [](Message& m) { (*m.signature)[0] = 'g'; }, false},
        {"upper-case hex", [](Message& m) { m.signature = vesk::text::ascii_upper(*m.signature); }, true},
        {"another key", [this](Message& m) { m.from_pubkey = other.public_key_hex(); }, false},
    };
    for (const Case& c : cases) {
        // A copy per case keeps one change from leaking into the next.
        Message m = signed_msg;
        c.change(m);
        EXPECT_EQ(verify_message(m), c.verifies) << c.what;
    }
}

TEST_F(CryptoTest, CanonicalPresenceTextAndSignature) {
    ordered_json p = presence_payload();
    // Left-over signature fields with wrong values: the canonical text must omit all three, or a
    // signed beacon could not be checked against what was signed.
    p["psig_ts"] = 99;
    p["psig"] = "ff";
    p["psig_pubkey"] = "aa";
    const std::string expected =
        ordered_json::parse(
            R"("{\"big\":1.2345678901234568e+17,\"count\":3,\"name\":\"\u0423\u0437\u0435\u043b \\\"\u0441\u0435\u0432\u0435\u0440\\\"\\n\",\"neg\":-0.5,\"nested\":{\"a\":1e+16,\"b\":[1,2.5,true,null],\"ctl\":\"\\u0001\u007f\",\"z\":0.0001,\"\u00e9\":1e-05},\"node\":\"0x1a2b\",\"ratio\":1.0,\"type\":\"hub_status\",\"ver\":\"Dev.0.08.21\",\"zh\":\"\u5317\u4eac\"}")")
            .get<std::string>();
    EXPECT_EQ(presence_canonical(p), expected);
    // The time comes from the argument: the digest matches although psig_ts in the object still
    // says 99.
    EXPECT_EQ(to_hex(presence_digest(p, kPresenceTs)), kPresenceDigest);

    ordered_json q = presence_payload();
    sign_presence_blob(q, signer, kPresenceTs);
    EXPECT_EQ(q["psig_ts"], kPresenceTs);
    EXPECT_EQ(q["psig"], kPresenceSig);
    EXPECT_EQ(q["psig_pubkey"], kSignerPub);
    // Signing again replaces the fields in place.
    sign_presence_blob(q, other, kPresenceTs + 1);
    // Three fields more than the bare payload, even after two signings.
    EXPECT_EQ(q.size(), presence_payload().size() + 3);
    EXPECT_EQ(q["psig_pubkey"], other.public_key_hex());
}

// Signer and verifier must write a number identically, or the digest differs. A whole double keeps
// its ".0", which tells it from an integer, and negative zero keeps its sign. Plain notation
// reaches up to 1e15 and down to 0.0001; 1e16 and 1e-05 switch to an exponent with a sign and at
// least two digits.
TEST_F(CryptoTest, CanonicalNumbersFollowTheShortestRoundTripForm) {
    // 12345678901234567.0 has no exact double; the nearest one ends in 568, and that is what gets
    // printed. The integer rows go through other branches, up to the largest unsigned 64-bit
    // value.
    const std::pair<ordered_json, const char*> cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {123.456, "123.456"},
        {12345678901234567.0, "1.2345678901234568e+16"},
        {std::int64_t{-42}, "-42"},
        {std::uint64_t{18446744073709551615ull}, "18446744073709551615"},
        {ordered_json::parse(R"({"b": {}, "a": [], "A": "x"})"), R"({"A":"x","a":[],"b":{}})"},
        {"tab\tbs\\", R"("tab\tbs\\")"},
    };
    for (const auto& [value, text] : cases) {
        std::string out;
        write_canonical_json(value, out);
        EXPECT_EQ(out, text) << value.dump();
    }
}

// Walks through the five statuses in turn. The order matters: the rejected beacons come first, so
// the empty directory afterwards proves that they pinned nothing, and the impostor comes after the
// first good beacon has set the pin.
TEST_F(CryptoTest, PresenceStatuses) {
    const double now = static_cast<double>(kPresenceTs);
    // Signs a fresh payload, so that age and signer are the only things that vary.
    auto signed_at = [&](std::int64_t ts, const SigningKey& k) {
        ordered_json p = presence_payload();
        sign_presence_blob(p, k, ts);
        return p;
    };
    ordered_json good = signed_at(kPresenceTs, signer);

    ordered_json no_ts = good;
    no_ts.erase("psig_ts");
    // A missing or empty signature field means unsigned, which is kept apart from bad: there is
    // nothing to check.
    EXPECT_EQ(verify_presence_blob(no_ts, "0x1", 180, now).status, "unsigned");
    ordered_json empty_sig = good;
    empty_sig["psig"] = "";
    EXPECT_EQ(verify_presence_blob(empty_sig, "0x1", 180, now).status, "unsigned");
    EXPECT_EQ(verify_presence_blob(presence_payload(), "0x1", 180, now).status, "unsigned");

    ordered_json tampered = good;
    tampered["count"] = 4;
    // The count was 3 when signed. A failed signature proves no key, so none is reported.
    EXPECT_EQ(verify_presence_blob(tampered, "0x1", 180, now), (PresenceCheck{"bad", std::nullopt}));
    ordered_json text_ts = good;
    text_ts["psig_ts"] = std::to_string(kPresenceTs);
    // The right digits as a string are refused: the time must be a JSON number.
    EXPECT_EQ(verify_presence_blob(text_ts, "0x1", 180, now).status, "bad");
    ordered_json bad_hex = good;
    bad_hex["psig"] = "zz";
    EXPECT_EQ(verify_presence_blob(bad_hex, "0x1", 180, now).status, "bad");
    EXPECT_EQ(verify_presence_blob(ordered_json::array(), "0x1", 180, now).status, "unsigned");

    // Stale beacons still report their key, since the signature itself was valid and only the age
    // is wrong.
    EXPECT_EQ(verify_presence_blob(signed_at(0, signer), "0x1", 180, now), (PresenceCheck{"stale", kSignerPub}));
    // One second past the 180-second window. The next check does the same for a time in the
    // future, so a fast clock is limited too.
    EXPECT_EQ(verify_presence_blob(signed_at(kPresenceTs - 181, signer), "0x1", 180, now).status, "stale");
    EXPECT_EQ(verify_presence_blob(signed_at(kPresenceTs + 181, signer), "0x1", 180, now).status, "stale");
    EXPECT_TRUE(dir->ids.empty());  // stale and bad beacons pin nothing

    EXPECT_EQ(verify_presence_blob(signed_at(kPresenceTs - 179, signer), "0x1", 180, now),
              (PresenceCheck{"ok", kSignerPub}));
    EXPECT_EQ(dir->ids["0x1"].author_pubkey, kSignerPub);  // first sight pins
    EXPECT_EQ(verify_presence_blob(good, "0x1", 180, now).status, "ok");

    ordered_json impostor = signed_at(kPresenceTs, other);
    // Reports the key that was offered, not the pinned one.
    EXPECT_EQ(verify_presence_blob(impostor, "0x1", 180, now), (PresenceCheck{"mismatch", other.public_key_hex()}));
    EXPECT_EQ(dir->ids["0x1"].author_pubkey, kSignerPub);  // never replaced
    // Pins are kept per node, so the same key is welcome as the first one seen for 0x2.
    EXPECT_EQ(verify_presence_blob(impostor, "0x2", 180, now).status, "ok");
}

TEST_F(CryptoTest, SealedMail) {
    EXPECT_EQ(encrypt_for_recipient("hi", "0x9"), std::nullopt);  // no key known
    dir->enc["0x9"] = "not hex";
    EXPECT_EQ(encrypt_for_recipient("hi", "0x9"), std::nullopt);
    // Valid hex, but 62 digits are 31 bytes, one short of an X25519 key.
    dir->enc["0x9"] = std::string(62, 'a');
    EXPECT_EQ(encrypt_for_recipient("hi", "0x9"), std::nullopt);
    dir->enc["0x9"] = enc.public_key_hex();
    const std::string body = "Секрет 🙂";
    std::optional<std::string> sealed = encrypt_for_recipient(body, "0x9");
    ASSERT_TRUE(sealed);
    // The box adds 48 bytes, an ephemeral public key of 32 and a tag of 16, which make 96 hex
    // digits. The body is 17 bytes of UTF-8, so the result is 34 + 96 = 130 digits.
    EXPECT_EQ(sealed->size(), body.size() * 2 + 96);
    EXPECT_EQ(decrypt_message(*sealed, enc), body);
    EncryptionKey stranger(seq(7));
    EXPECT_EQ(decrypt_message(*sealed, stranger), std::nullopt);
    std::string damaged = *sealed;
    // Digit 100 lies in byte 50, behind the 48 bytes of key and tag, so it alters the encrypted
    // text. Choosing between '0' and '1' guarantees a real change.
    damaged[100] = damaged[100] == '0' ? '1' : '0';
    EXPECT_EQ(decrypt_message(damaged, enc), std::nullopt);
    EXPECT_EQ(decrypt_message("xyz", enc), std::nullopt);
    EXPECT_EQ(decrypt_message("", enc), std::nullopt);
    // seal_for_key takes raw bytes, so this box opens correctly; the text check after opening is
    // what refuses it.
    EXPECT_EQ(decrypt_message(seal_for_key("\xff\xfe", enc.public_key()), enc), std::nullopt);  // not UTF-8
}

TEST_F(CryptoTest, OpensAPinnedSealedBox) {
    // Sealed once by libsodium for the X25519 key seq(100); boxes are randomised,
    // so the pinned one checks the opening side and the key derivation.
    EXPECT_EQ(enc.public_key_hex(), kEncPub);
    // 118 digits are 59 bytes: 48 of overhead and the 11 characters of "pinned body".
    const char* box =
        "12458e1330fbd49257f391ec02b1c8e0b72247c536b37068462fbef40365496a57b9a5b21559d2218d3df2b903c04cc1e3c6"
        "62b1df6812f03d30a8";
    EXPECT_EQ(decrypt_message(box, enc), "pinned body");
    EncryptionKey neighbour(seq(101));
    EXPECT_EQ(decrypt_message(box, neighbour), std::nullopt);
}

TEST_F(CryptoTest, BoardKeys) {
    // A JSON value that is no string gives an empty key instead of throwing, as node data may hold
    // any type.
    EXPECT_EQ(clean_board_key_json(ordered_json(5)), "");
    EXPECT_EQ(clean_board_key(" base64:QUJD \n"), "QUJD");
    EXPECT_EQ(clean_board_key("QUJD"), "QUJD");
    // Everything up to and including the first "base64:" is dropped, wherever it stands; a later
    // one stays part of the key.
    EXPECT_EQ(clean_board_key("xbase64:QUJDbase64:x"), "QUJDbase64:x");

    // Neither call may create a record: the first has no node, the second has no key left after
    // cleaning.
    learn_node_board_key("", "base64:QUJD");
    learn_node_board_key("0x3", "base64:   ");
    EXPECT_TRUE(dir->ids.empty());
    learn_node_board_key("0x3", "base64:QUJD");
    EXPECT_EQ(dir->ids["0x3"].board_pubkey, "QUJD");
    learn_node_board_key("0x3", "QUJD");  // same key: nothing
    learn_node_board_key_json("0x3", ordered_json("base64:REVG"));
    EXPECT_EQ(dir->ids["0x3"].board_pubkey, "REVG");

    // The change is logged once, at WARNING, naming the node.
    auto count_changes = [] {
        int n = 0;
        for (const std::string& line : vesk::logging::log_buffer()) {
            if (line.find("[WARNING] meshtastic_vesk.crypto: log_node_board_key_changed") != std::string::npos) ++n;
        }
        return n;
    };
    // The log line may reach the buffer a little later, so this polls for up to 500 × 5 ms = 2.5
    // seconds and stops at the first hit.
    for (int i = 0; i < 500 && count_changes() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(count_changes(), 1);
    bool names_author = false;
    for (const std::string& line : vesk::logging::log_buffer()) {
        names_author |= line.find("log_node_board_key_author_unknown") != std::string::npos;
    }
    // No author key was ever pinned for 0x3, so the log has to say that the author is unknown.
    EXPECT_TRUE(names_author);
}

TEST_F(CryptoTest, KeyFilesAreOwnerOnlyAndNeverRewritten) {
    const fs::path path = home.path() / "identity.key";
    auto first = load_or_create_key_file(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file holds the raw 32 bytes, with no header or text encoding.
    EXPECT_EQ(fs::file_size(path), 32u);
    EXPECT_EQ(load_or_create_key_file(path), first);

    ::chmod(path.c_str(), 0644);
    // Loading tightens a mode that was loosened, and leaves the key as it was.
    EXPECT_EQ(load_or_create_key_file(path), first);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // One byte short, one byte long and empty. Each is an error and the content stays untouched,
    // since a silent replacement would give the node a new identity.
    for (const std::string& bad : {std::string(31, 'x'), std::string(33, 'x'), std::string()}) {
        home.write("broken.key", bad);
        EXPECT_THROW(load_or_create_key_file(home.path() / "broken.key"), KeyFileError);
        EXPECT_EQ(home.read("broken.key"), bad);
    }
    // A missing parent directory is an error; it is not created.
    EXPECT_THROW(load_or_create_key_file(home.path() / "no-dir" / "x.key"), KeyFileError);
}

TEST_F(CryptoTest, ConcurrentFirstUseMakesOneKey) {
    const fs::path path = home.path() / "race.key";
    // Sized in advance, so each thread writes its own element without a lock and the vector never
    // moves.
    std::vector<std::array<std::uint8_t, 32>> keys(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        threads.emplace_back([&, i] { keys[i] = load_or_create_key_file(path); });
    }
    for (auto& t : threads) t.join();
    // Losers of the race must return the winner's key, not the one they made themselves.
    for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
    for (const auto& e : fs::directory_iterator(home.path())) {
        // No file with ".new-" in its name may be left behind, whichever thread won.
        EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos);
    }
}

TEST_F(CryptoTest, OwnIdentitySignsAndIsStable) {
    auto a = load_or_create_identity();
    auto b = load_or_create_identity();
    EXPECT_EQ(a, b);
    Message m = sample();
    // Without key arguments the node's own identity and encryption key are used.
    sign_message(m);
    EXPECT_EQ(m.from_pubkey, a->public_key_hex());
    EXPECT_EQ(m.sender_enc_pubkey, get_encryption_public_key_hex());
    EXPECT_TRUE(verify_message(m));
    ordered_json beacon = {{"type", "client_hello"}};
    sign_presence_blob(beacon);
    // Signing and checking both fall back on their default times here, so the beacon is fresh.
    EXPECT_EQ(verify_presence_blob(beacon, "0xabc").status, "ok");
}

// Runs each row twice, once per white-space mode. Skipping allows white space only between whole
// bytes, as in the row with a break after 64 digits; a space between the two digits of one byte
// fails in both modes. Wrong lengths, by one byte or one digit, are refused and never cut or
// padded.
TEST(SignatureHex, OneCheckForEveryKeyGivenAsText) {
    const SigningKey key(std::array<std::uint8_t, 32>{1});
    const SigningKey other(std::array<std::uint8_t, 32>{2});
    const std::string text = "tvesk signed bytes";
    const std::string sig = key.sign_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    const std::string pk = key.public_key_hex();
    const struct {
        const char* what;
        std::string message, sig, pk;
        bool refuse, skip;  // with HexSpaces::refuse, with HexSpaces::skip
    } cases[] = {
        {"good", text, sig, pk, true, true},
        {"upper-case digits", text, vesk::text::ascii_upper(sig), vesk::text::ascii_upper(pk), true, true},
        {"other bytes", text + ".", sig, pk, false, false},
        {"another key", text, sig, other.public_key_hex(), false, false},
        {"bad signature", text, std::string(1, sig[0] == '0' ? '1' : '0') + sig.substr(1), pk, false, false},
        {"key not hex", text, sig, "zz" + pk.substr(2), false, false},
        {"signature not hex", text, "g" + sig.substr(1), pk, false, false},
        {"key of 31 bytes", text, sig, pk.substr(2), false, false},
        {"key of 33 bytes", text, sig, pk + "00", false, false},
        {"signature of 63 bytes", text, sig.substr(2), pk, false, false},
        {"odd digits", text, sig + "0", pk, false, false},
        {"empty key", text, sig, "", false, false},
        {"white space between groups", text, " " + sig.substr(0, 64) + "\n" + sig.substr(64) + "\t", pk, false, true},
        {"white space inside a group", text, sig.substr(0, 1) + " " + sig.substr(1), pk, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verify_signature_hex(c.message, c.sig, c.pk), c.refuse) << c.what;
        EXPECT_EQ(verify_signature_hex(c.message, c.sig, c.pk, vesk::text::HexSpaces::skip), c.skip) << c.what;
    }
}

TEST(Hex, RoundTripAndRejects) {
    const Bytes b = {0x00, 0x7f, 0xff};
    EXPECT_EQ(to_hex(b), "007fff");
    EXPECT_EQ(from_hex("007FfF"), b);
    EXPECT_EQ(from_hex("0"), std::nullopt);
    EXPECT_EQ(from_hex("0g"), std::nullopt);
    EXPECT_TRUE(vesk::text::is_valid_utf8("Привет 🙂"));
    // An overlong two-byte form of '/'. The next two are an encoded surrogate, U+D800, and a
    // three-byte sequence that stops after two.
    EXPECT_FALSE(vesk::text::is_valid_utf8("\xc0\xaf"));
    EXPECT_FALSE(vesk::text::is_valid_utf8("\xed\xa0\x80"));
    EXPECT_FALSE(vesk::text::is_valid_utf8("abc\xe2\x82"));
}

TEST(MessageId, EightLowerCaseHexDigitsFromTheRandomSource) {
    std::set<std::string> seen;
    // 64 ids form 2016 pairs, so with 32 random bits a chance repeat comes about once in two
    // million runs.
    for (int i = 0; i < 64; ++i) {
        const std::string id = new_message_id();
        EXPECT_TRUE(vesk::text::is_hex_digits(id, 8, vesk::text::HexLetters::lower_only)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);  // 32 random bits each: a repeat among 64 is a broken source
}

}  // namespace
