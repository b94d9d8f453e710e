// The release check and the census fetch against an HTTPS server on loopback, with a
// certificate made by the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/shell/tests/shell_fixture.h"
#include "tools/testkit/ports.h"

namespace vesk::shell::testing {
namespace {

// Runs the app's release check and census fetch against a real TLS server whose files each test
// rewrites between calls. Fixture starts that server in a temporary home, points the deployment
// hosts at it and gives the app a manual clock. A test then puts a file, moves the clock, calls
// the fetch through AppTestPeer and reads the held result straight after. The result therefore
// depends on three things the test sets: the file served, the monotonic time since the last
// attempt and the certificate trusted.
bool port_open(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

// `openssl s_server -WWW` serving the files of `root` on a loopback port.
class HttpsServer {
public:
    // Returns only once the server accepts connections, and throws otherwise, so a test never has
    // to wait for it. The root must be an absolute path, because the child changes directory
    // before openssl opens the certificate and key.
    explicit HttpsServer(const std::filesystem::path& root) : root_(root) {
        const auto cert = (root_ / "cert.pem").string(), key = (root_ / "key.pem").string();
        // The address goes into subjectAltName because clients match an IP host against that
        // field. The key is left unencrypted so that the server can start without asking for a
        // passphrase.
        const std::string gen =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key + "' -out '" + cert + "' >/dev/null 2>&1";
        if (std::system(gen.c_str()) != 0) throw std::runtime_error("openssl req failed");
        // The port found free can be taken by another process before openssl binds it, so each of
        // the five attempts picks a new one.
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            port_ = testkit::free_tcp_port();
            const pid_t pid = ::fork();
            if (pid == 0) {
                // The -WWW mode resolves request paths against the working directory, so
                // /network-stats.json is read from the root itself.
                if (::chdir(root_.c_str()) != 0) ::_exit(127);
                const std::string accept = "127.0.0.1:" + std::to_string(port_);
                std::freopen("/dev/null", "w", stdout);
                std::freopen("/dev/null", "w", stderr);
                ::execlp("openssl", "openssl", "s_server", "-quiet", "-WWW", "-accept", accept.c_str(), "-cert",
                         cert.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            // pid_ is set only after the port answers; until then it stays at -1, which keeps the
            // loop going and marks failure after it.
            if (eventually([&] { return port_open(port_); }, 10000ms)) {
                pid_ = pid;
            } else {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        if (pid_ <= 0) throw std::runtime_error("s_server did not start");
    }
    // Runs only for a fully constructed object, so pid_ is a real child here and never -1, which
    // kill would take as every process it may signal.
    ~HttpsServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    void put(const std::string& path, const std::string& body) const {
        const auto file = root_ / path;
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream truncates the old file and closes at the end of the statement, so
        // the next fetch sees the whole new body.
        std::ofstream(file) << body;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string cert() const { return (root_ / "cert.pem").string(); }

private:
    std::filesystem::path root_;
    int port_ = 0;
    pid_t pid_ = -1;
};

struct Fixture {
    TempHome home;
    // Declared after home because it needs the path; destruction runs in reverse, so the app goes
    // first and the server stops before the home directory does.
    HttpsServer server{home.path()};
    TestHost host;
    std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(1000.0, 1'765'000'000.0);
    std::unique_ptr<MeshtasticVeskApp> app;

    explicit Fixture(bool trust = true) {
        frame_forge::Deployment d;
        d.relay_host = "127.0.0.1:9";
        d.github_repo_slug = "owner/name";
        d.github_raw_host = server.host();
        d.network_stats_host = server.host();
        // Replaces the deployment that TempHome installed when home was built, and must come
        // before the app is created below.
        frame_forge::use_deployment(d);
        AppOptions o;
        o.timings.clock = clock;
        o.timings.http_timeout = 10.0;
        // The self-signed certificate is its own trust anchor. Without it the client has no root
        // that vouches for the server.
        o.https_get = make_https_get(trust ? std::optional<std::string>(server.cert()) : std::nullopt);
        o.init_logging = false;
        app = std::make_unique<MeshtasticVeskApp>(host, std::move(o));
    }
};

TEST(ReleaseCheck, TextFieldsBecomeHintsAndAttemptsAreThrottledFromTheirStart) {
    Fixture f;
    EXPECT_EQ(AppTestPeer::github_version_url(*f.app),
              "https://" + f.server.host() + "/owner/name/main/VERSION_INFO.json");
    f.server.put("owner/name/main/VERSION_INFO.json", R"({"client_version":"Dev.12.20","protocol_version":2})");
    AppTestPeer::check_github_version(*f.app);
    auto info = AppTestPeer::github_version_info(*f.app);
    ASSERT_TRUE(info);
    // Only the text field is kept, under a latest_ prefix; the numeric protocol_version is
    // dropped.
    EXPECT_EQ(info->dump(), R"({"latest_client_version":"Dev.12.20"})");

    // Within 6 h of the attempt nothing is fetched.
    f.server.put("owner/name/main/VERSION_INFO.json", R"({"client_version":"Dev.12.21"})");
    f.clock->set(f.clock->now() + 21599.0);
    AppTestPeer::check_github_version(*f.app);
    EXPECT_EQ(AppTestPeer::github_version_info(*f.app)->at("latest_client_version"), "Dev.12.20");
    // The clock began at 1000, so the blocked call came at 22599, 21599 s after the first attempt,
    // and this one comes at 22601, after 21601 s. The blocked call did not restart the pause, or
    // this one would be only 2 s into it.
    f.clock->set(f.clock->now() + 2.0);
    AppTestPeer::check_github_version(*f.app);
    EXPECT_EQ(AppTestPeer::github_version_info(*f.app)->at("latest_client_version"), "Dev.12.21");

    // The pause runs on the monotonic clock: a wall clock set back a day delays nothing.
    f.server.put("owner/name/main/VERSION_INFO.json", R"({"client_version":"Dev.12.22"})");
    f.clock->set_wall(f.clock->wall() - 86400.0);
    f.clock->set(f.clock->now() + 21601.0);
    AppTestPeer::check_github_version(*f.app);
    EXPECT_EQ(AppTestPeer::github_version_info(*f.app)->at("latest_client_version"), "Dev.12.22");

    // A release file that is a list is a failed check: the fields stay.
    f.server.put("owner/name/main/VERSION_INFO.json", R"(["Dev.99.99"])");
    f.clock->set(f.clock->now() + 21600.0);
    AppTestPeer::check_github_version(*f.app);
    EXPECT_EQ(AppTestPeer::github_version_info(*f.app)->at("latest_client_version"), "Dev.12.22");
}

TEST(Census, FetchedCompactedAndThrottled) {
    Fixture f;
    EXPECT_EQ(AppTestPeer::network_stats_url(*f.app), "https://" + f.server.host() + "/network-stats.json");
    f.server.put(
        "network-stats.json",
        R"({"clients":7,"hubs":2,"by_country":{"DE":4,"RU":3},"by_firmware":{"meshtastic":{"clients":6},"meshcore":{"clients":1}}})");
    AppTestPeer::fetch_network_census(*f.app);
    auto c = AppTestPeer::network_census_info(*f.app);
    ASSERT_TRUE(c);
    // Names are shortened: clients to c, hubs to h, by_country to cc, by_firmware to fw. The file
    // has no ts, so t is the wall clock's 1765000000; the next file brings its own ts, which is
    // used instead.
    EXPECT_EQ(c->dump(), R"({"c":7,"h":2,"cc":{"DE":4,"RU":3},"fw":{"m":6,"c":1},"t":1765000000})");
    f.server.put("network-stats.json", R"({"clients":9,"hubs":2,"ts":1765000500})");
    f.clock->set(f.clock->now() + 299.0);
    AppTestPeer::fetch_network_census(*f.app);
    EXPECT_EQ(AppTestPeer::network_census_info(*f.app)->at("c"), 7);
    // The pause ends at exactly 300 s: 299 s still showed 7 clients, one more second shows 9.
    f.clock->set(f.clock->now() + 1.0);
    AppTestPeer::fetch_network_census(*f.app);
    EXPECT_EQ(AppTestPeer::network_census_info(*f.app)->at("c"), 9);
    EXPECT_EQ(AppTestPeer::network_census_info(*f.app)->at("t"), 1765000500);
    // A wall clock set back a day delays the next fetch by nothing.
    f.server.put("network-stats.json", R"({"clients":11,"hubs":2,"ts":1765000600})");
    f.clock->set_wall(f.clock->wall() - 86400.0);
    f.clock->set(f.clock->now() + 300.0);
    AppTestPeer::fetch_network_census(*f.app);
    EXPECT_EQ(AppTestPeer::network_census_info(*f.app)->at("c"), 11);
    // A bad number keeps the held census.
    f.server.put("network-stats.json", R"({"clients":"lots"})");
    f.clock->set(f.clock->now() + 300.0);
    AppTestPeer::fetch_network_census(*f.app);
    EXPECT_EQ(AppTestPeer::network_census_info(*f.app)->at("c"), 11);
}

TEST(ReleaseCheck, AnUntrustedCertificateIsAFailedAttempt) {
    // The files are valid and the server is the same as in the other tests; only the trust
    // differs, so empty results come from the refused certificate.
    Fixture f(false);
    f.server.put("owner/name/main/VERSION_INFO.json", R"({"client_version":"Dev.12.20"})");
    f.server.put("network-stats.json", R"({"clients":7})");
    AppTestPeer::check_github_version(*f.app);
    AppTestPeer::fetch_network_census(*f.app);
    EXPECT_FALSE(AppTestPeer::github_version_info(*f.app));
    EXPECT_FALSE(AppTestPeer::network_census_info(*f.app));
}

}  // namespace
}  // namespace vesk::shell::testing
