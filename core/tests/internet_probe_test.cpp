// The internet probe asks only the resolvers of the settings, for the device
// link and for the debug log's file name alike.
#include "core/internet_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/logging.h"
#include "temp_home.h"

namespace {

using nlohmann::ordered_json;
namespace ip = vesk::internet_probe;

// A TCP listener on loopback standing in for a resolver; counts nothing, the
// kernel completes the handshakes.
class LoopbackResolver {
public:
    LoopbackResolver() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackResolver() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::string entry() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(InternetProbe, AsksTheConfiguredResolversInTurn) {
    LoopbackResolver open_one;
    LoopbackResolver closed;
    const std::string gone = closed.entry();
    closed.close();
    struct Case {
        const char* name;
        ordered_json resolvers;
        bool reachable;
    };
    const std::vector<Case> cases{
        {"a listening resolver", {open_one.entry()}, true},
        {"a closed port, then a listening one", {gone, open_one.entry()}, true},
        {"only a closed port", {gone}, false},
        {"ports that are no port are skipped", {"127.0.0.1:0", "127.0.0.1:x", "127.0.0.1:70000", gone}, false},
        {"names are not resolved", {"localhost:" + open_one.entry().substr(10)}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ip::internet_reachable(ordered_json{{"internet_probe_resolvers", c.resolvers}}, 2.0), c.reachable)
            << c.name;
    }
    EXPECT_EQ(ip::resolvers(ordered_json::object()), (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
    EXPECT_EQ(ip::resolvers(ordered_json{{"internet_probe_resolvers", ordered_json::array()}}).size(), 2u);
}

// The debug log's name tells whether the internet was reachable at start: it
// asks the resolvers of the settings, so that a private network or a test
// keeps it off the internet.
TEST(InternetProbe, DebugLogNameFollowsTheConfiguredResolvers) {
    LoopbackResolver resolver;
    LoopbackResolver closed;
    const std::string gone = closed.entry();
    closed.close();
    for (const auto& [entry, internet] : {std::pair{resolver.entry(), true}, std::pair{gone, false}}) {
        vesk::testing::TempHome home;
        const ordered_json settings{{"log_level", "DEBUG"}, {"internet_probe_resolvers", {entry}}};
        vesk::logging::LogOptions o;
        o.base_dir = home.path();
        o.load_settings = [settings] { return settings; };
        vesk::logging::LogSystem log(o);  // the probe of the settings, not one of the test's
        log.setup();
        log.flush();
        ASSERT_TRUE(log.log_file()) << entry;
        EXPECT_EQ(log.log_file()->filename().string().find("internet_") != std::string::npos, internet)
            << log.log_file()->filename();
    }
}

}  // namespace
