// The serial link against a simulated board on the other side of a pseudo-terminal pair.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "platform/bus/topics.h"

namespace vesk::meshlink::testing {
namespace {

// The master side of a new pseudo-terminal and the path of its slave. The multiplexer of the
// devpts instance mounted at /dev/pts comes first, so that the slave's name can be opened
// also where /dev/ptmx belongs to another instance (containers).
struct Pty {
    int master = -1;
    std::string slave_name;
    Pty() {
        master = ::open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            throw std::runtime_error("no pseudo-terminal");
        char name[256];
        if (::ptsname_r(master, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
        slave_name = name;
        termios raw{};
        // Held open for the pair's lifetime: a master without any open slave reads as an error.
        slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) throw std::runtime_error("cannot open the pseudo-terminal's slave");
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
    }
    ~Pty() { ::close(slave); }
    int slave = -1;
};

TEST_F(TwoBoards, SerialLinkThroughAPseudoTerminal) {
    Pty pty;
    a_->attach_stream_fd(pty.master);
    auto serial = BoardClient::connect(make_stream_link(make_serial_stream(pty.slave_name)), options());
    EXPECT_EQ(serial->kind(), LinkKind::serial);
    EXPECT_EQ(serial->describe(), pty.slave_name);
    EXPECT_EQ(serial->localNode().nodeNum(), kA);
    ASSERT_TRUE(serial->localNode().channels());

    auto tcp = open(*b_);
    Collector app(bus_, bus::topics::kReceivePrivateApp);
    Answer answer;
    serial->sendData(
        Bytes{8, 9},
        {.destinationId = kB, .wantAck = true, .onResponse = answer.handler(), .onResponseAckPermitted = true});
    auto ack = answer.wait();
    ASSERT_TRUE(ack);
    EXPECT_EQ(error_reason(*ack), "NONE");
    tcp->sendData(Bytes{1}, {.destinationId = kA});
    auto got = app.wait_match([&](const auto& i) { return i.iface.get() == serial.get(); });
    ASSERT_TRUE(got);
    EXPECT_EQ(json_bytes(got->packet["decoded"]["payload"]), Bytes{1});
    // The wake-up run of 0xC3 before the first frame did not upset the board.
    EXPECT_EQ(a_->stats().undecodable_from_client, 0u);
}

TEST(SerialLink, MissingPortFailsTheOpen) {
    EXPECT_THROW(BoardClient::connect(make_stream_link(make_serial_stream("/dev/nonexistent-tty")), {}), LinkError);
}

}  // namespace
}  // namespace vesk::meshlink::testing
