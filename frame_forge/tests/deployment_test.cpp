/*
 * Checks how the deployment settings are found, parsed and refused. Settings come from a
 * deployment.json in the base directory, from a file named by the environment or by a call, or
 * from a value set in memory, and the accessors such as RELAY_HOST() read whichever is in force.
 * That choice is state of the whole process, so the fixture resets it around each test and gives
 * each one a scratch directory. A bad relay value leaves the rest of the file in use, while other
 * bad values raise DeploymentError.
 */
#include "frame_forge/deployment.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "platform/home/home.h"
#include "tools/testkit/scratch.h"

namespace ff = vesk::frame_forge;
namespace fs = std::filesystem;

namespace {

class DeploymentTest : public ::testing::Test {
protected:
    // The reset drops whatever deployment an earlier test in the same process left in force, so
    // the first accessor call of the test loads afresh.
    void SetUp() override {
        scratch_.emplace("ff-deploy");
        dir_ = scratch_->path();
        ff::reset_deployment();
    }
    // Both variables outlive a test because they belong to the process; left set, they would point
    // the next test at this one's scratch directory.
    void TearDown() override {
        ff::reset_deployment();
        ::unsetenv("TK_VESK_HOME");
        ::unsetenv("TK_VESK_DEPLOYMENT");
        scratch_.reset();
    }
    // The stream is a temporary, closed at the end of its statement, so the text is on disk before
    // the path is returned. Writing the same name again replaces the earlier text.
    fs::path write(const std::string& name, const std::string& text) {
        fs::path p = dir_ / name;
        std::ofstream(p) << text;
        return p;
    }
    // Optional so that the directory is made in SetUp and ended in TearDown, not with the fixture
    // object.
    std::optional<vesk::testkit::ScratchDir> scratch_;
    fs::path dir_;
};

// Well-formed values: 18 letters and digits for the token, 64 lower-case hexadecimal digits for
// the key. The refused cases further down differ from these in length, characters or letter case.
const std::string kToken = "Abcdefghij01234567";
const std::string kKey(64, 'a');

}  // namespace

// Ties the deployment.json of the source tree to the built-in placeholders: a change to one needs
// the same change in the other. VESK_SOURCE_DIR must be set by whoever runs the test; the ASSERT
// stops before a null pointer reaches fs::path.
TEST_F(DeploymentTest, ShippedFileMatchesPlaceholders) {
    const char* src = std::getenv("VESK_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    auto shipped = ff::Deployment::load_file(fs::path(src) / "deployment.json");
    auto ph = ff::Deployment::placeholders();
    EXPECT_EQ(shipped.relay_host, ph.relay_host);
    EXPECT_EQ(shipped.relay_host_fallback_ip, ph.relay_host_fallback_ip);
    EXPECT_EQ(shipped.relay_token, ph.relay_token);
    EXPECT_EQ(shipped.root_pubkeys, ph.root_pubkeys);
    EXPECT_EQ(shipped.channel_psk, ph.channel_psk);
    EXPECT_EQ(shipped.github_repo_slug, ph.github_repo_slug);
    EXPECT_EQ(shipped.github_raw_host, ph.github_raw_host);
    EXPECT_EQ(shipped.network_stats_host, ph.network_stats_host);
    // A key the loader does not know would land in extra, so this also catches a misspelt key in
    // the shipped file.
    EXPECT_TRUE(shipped.extra.empty());
    EXPECT_FALSE(shipped.relay_problem);
    EXPECT_EQ(ph.relay_token.size(), 18u);
    ASSERT_EQ(ph.root_pubkeys.size(), 1u);
    EXPECT_EQ(ph.root_pubkeys[0].size(), 64u);
}

TEST_F(DeploymentTest, ReadsFileFromBaseDirAndKeepsUnknownKeys) {
    write("deployment.json", R"({"RELAY_HOST": "127.0.0.1:4000", "RELAY_HOST_FALLBACK_IP": "127.0.0.2",
     "RELAY_TOKEN": ")" + kToken +
                                 R"(", "ROOT_PUBKEYS": [")" + kKey + R"("],
     "VESK_MESH_CHANNEL_PSK": "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F",
     "GITHUB_REPO_SLUG": "me/repo", "STUN_SERVERS": ["127.0.0.1:3478"], "_note": "x"})");
    ::setenv("TK_VESK_HOME", dir_.c_str(), 1);
    EXPECT_EQ(vesk::home::base_dir(), dir_);
    EXPECT_EQ(ff::deployment_file(), dir_ / "deployment.json");
    EXPECT_EQ(ff::RELAY_HOST(), "127.0.0.1:4000");
    EXPECT_EQ(ff::RELAY_HOST_FALLBACK_IP(), "127.0.0.2");
    EXPECT_EQ(ff::RELAY_TOKEN(), kToken);
    EXPECT_EQ(ff::ROOT_PUBKEYS(), std::vector<std::string>{kKey});
    auto psk = ff::VESK_MESH_CHANNEL_PSK();
    // The key text counts 00 to 1F, so byte i must equal i. It mixes 0a with 1A, which shows that
    // both letter cases are read here, unlike in ROOT_PUBKEYS.
    for (std::size_t i = 0; i < psk.size(); ++i) EXPECT_EQ(psk[i], i);
    EXPECT_EQ(ff::GITHUB_REPO_SLUG(), "me/repo");
    // Missing keys keep the placeholders.
    EXPECT_EQ(ff::NETWORK_STATS_HOST(), ff::Deployment::placeholders().network_stats_host);
    auto d = ff::deployment();
    // STUN_SERVERS is kept as an unknown key, but "_note" is left out of extra.
    EXPECT_EQ(d->extra, nlohmann::ordered_json::parse(R"({"STUN_SERVERS": ["127.0.0.1:3478"]})"));
}

// The scratch directory is empty here, so a base directory without a deployment.json is no error.
TEST_F(DeploymentTest, MissingFileGivesPlaceholders) {
    ::setenv("TK_VESK_HOME", dir_.c_str(), 1);
    EXPECT_EQ(ff::RELAY_HOST(), ff::Deployment::placeholders().relay_host);
}

// The variable is cleared first because a value inherited from the calling environment would win.
// The expected path comes from /proc/self/exe, which ties this test to Linux.
TEST_F(DeploymentTest, BaseDirWithoutHomeIsTheExecutablesDirectory) {
    ::unsetenv("TK_VESK_HOME");
    EXPECT_EQ(vesk::home::base_dir(), fs::read_symlink("/proc/self/exe").parent_path());
}

// Walks up the order of precedence: the environment variable, then a file named by
// use_deployment_file, then a value in memory.
TEST_F(DeploymentTest, OverrideFileAndEnvironment) {
    auto a = write("a.json", R"({"RELAY_HOST": "a.test"})");
    auto b = write("b.json", R"({"RELAY_HOST": "b.test"})");
    ::setenv("TK_VESK_DEPLOYMENT", a.c_str(), 1);
    EXPECT_EQ(ff::RELAY_HOST(), "a.test");
    ff::use_deployment_file(b);
    EXPECT_EQ(ff::deployment_file(), b);
    EXPECT_EQ(ff::RELAY_HOST(), "b.test");
    ff::Deployment mem = ff::Deployment::placeholders();
    mem.relay_host = "mem.test";
    ff::use_deployment(mem);
    EXPECT_EQ(ff::RELAY_HOST(), "mem.test");
    ff::reset_deployment();
    // The reset drops both overrides at once, not just the latest; the variable is still set, so
    // a.json is in force again rather than b.json.
    EXPECT_EQ(ff::RELAY_HOST(), "a.test");
}

// A bad value is named (file and key, never a secret). A relay value only turns the relay
// road off: the file is taken with its other values, the relay's empty; any other bad value
// refuses the file.
TEST_F(DeploymentTest, BadValuesAreNamedWithoutShowingSecrets) {
    const std::string secret_token = "Secret_Token_12345";  // wrong: has underscores
    const std::string secret_psk = std::string(62, 'b');    // wrong: too short
    const std::string good_psk = std::string(64, 'c');
    // One refused document: the text the message must contain (a key name, or a word such as
    // "object" where no key is at fault), and the secret it must not contain, empty where there is
    // none to look for.
    struct Case {
        std::string doc;
        std::string key;
        std::string secret;
        bool relay_only;  // the relay road is off, the rest is taken
    };
    // Cases break one rule at a time: the underscored token has the right 18 characters, and the
    // 17-character one has only allowed characters. The search for "short" covers the whole
    // message, so even wording like "too short" would fail that case.
    const Case cases[] = {
        {"[1, 2]", "object", "", false},
        {"{not json", "JSON", "", false},
        {R"({"RELAY_HOST": 5})", "RELAY_HOST", "", true},
        {R"({"RELAY_HOST": ""})", "RELAY_HOST", "", true},
        {R"({"RELAY_HOST_FALLBACK_IP": "relay.host"})", "RELAY_HOST_FALLBACK_IP", "", true},
        {R"({"RELAY_TOKEN": ")" + secret_token + R"("})", "RELAY_TOKEN", secret_token, true},
        {R"({"RELAY_TOKEN": "short"})", "RELAY_TOKEN", "short", true},
        {R"({"RELAY_TOKEN": "ABCDEFGHIJ1234567"})", "RELAY_TOKEN", "ABCDEFGHIJ1234567", true},  // 17
        {R"({"RELAY_TOKEN": 7})", "RELAY_TOKEN", "", true},
        {R"({"ROOT_PUBKEYS": []})", "ROOT_PUBKEYS", "", false},
        {R"({"ROOT_PUBKEYS": [")" + std::string(64, 'A') + R"("]})", "ROOT_PUBKEYS", "", false},
        {R"({"VESK_MESH_CHANNEL_PSK": ")" + secret_psk + R"("})", "VESK_MESH_CHANNEL_PSK", secret_psk, false},
        {R"({"GITHUB_REPO_SLUG": "noslash"})", "GITHUB_REPO_SLUG", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        // The relay cases carry a good channel key beside the bad value: it stays in use.
        std::string doc = c.doc;
        // Drops the closing brace and adds a member: {"RELAY_TOKEN": 7} becomes {"RELAY_TOKEN": 7,
        // "VESK_MESH_CHANNEL_PSK": "cc..."}. This needs each relay document to end in its brace
        // and to hold at least one member already.
        if (c.relay_only) doc = doc.substr(0, doc.size() - 1) + R"(, "VESK_MESH_CHANNEL_PSK": ")" + good_psk + "\"}";
        auto file = write("bad.json", doc);
        std::string what;
        if (c.relay_only) {
            const auto d = ff::Deployment::load_file(file);
            ASSERT_TRUE(d.relay_problem);
            what = *d.relay_problem;
            // One bad relay value empties all three, and they do not fall back to the
            // placeholders, even those the file never mentions.
            EXPECT_EQ(d.relay_host, "");
            EXPECT_EQ(d.relay_host_fallback_ip, "");
            EXPECT_EQ(d.relay_token, "");
            EXPECT_EQ(static_cast<int>(d.channel_psk[0]), 0xcc);
        } else {
            try {
                ff::Deployment::load_file(file);
                ADD_FAILURE() << "accepted";
                // Skips the message checks, which would only add noise with an empty text.
                continue;
            } catch (const ff::DeploymentError& e) {
                what = e.what();
            }
        }
        // The search respects case, so "JSON" cannot be met by the bad.json in the path.
        EXPECT_NE(what.find(c.key), std::string::npos) << what;
        EXPECT_NE(what.find(file.string()), std::string::npos) << what;
        if (!c.secret.empty()) {
            EXPECT_EQ(what.find(c.secret), std::string::npos) << what;
        }
    }
    // The file in use: a relay value turns the relay road off and nothing else; another bad
    // value is refused each time, and a fixed file is then read.
    ::setenv("TK_VESK_HOME", dir_.c_str(), 1);
    write("deployment.json", R"({"RELAY_TOKEN": 7})");
    EXPECT_FALSE(ff::relay_usable());
    ASSERT_TRUE(ff::RELAY_PROBLEM());
    EXPECT_NE(ff::RELAY_PROBLEM()->find("RELAY_TOKEN must be text"), std::string::npos);
    EXPECT_EQ(ff::RELAY_TOKEN(), "");
    // The file with the bad token was accepted and is in force, so a reset is needed before the
    // next one is read. After the refusal below none is needed: the following call reads the file
    // again.
    ff::reset_deployment();
    write("deployment.json", R"({"ROOT_PUBKEYS": []})");
    EXPECT_THROW(ff::deployment(), ff::DeploymentError);
    write("deployment.json", R"({"RELAY_HOST": "fixed.test"})");
    EXPECT_EQ(ff::RELAY_HOST(), "fixed.test");
    // The file names only the host; the token and fallback address come from the placeholders, and
    // that is enough for the relay to count as usable.
    EXPECT_TRUE(ff::relay_usable());
}
