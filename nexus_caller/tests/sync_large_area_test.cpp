// An area of large messages pulled whole from the stand-alone hub over the stream roads (direct
// TCP and the relay), through a recording pass-through on loopback: every data answer the hub
// wrote stays within the bound of a stream answer's message text, and the client walks on
// through the partial answers until it holds the whole area.
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <random>
#include <thread>

#include "courier_line/tests/scripted_relay.h"
#include "echo_desk/echo_desk.h"
#include "frame_forge/frame_forge.h"
#include "tools/testkit/hub_process.h"
#include "sync_support.h"

namespace {

using namespace synctest;
using vesk::testkit::HubProcess;
namespace clt = vesk::courier_line::testing;

constexpr const char* kToken = "LARGEareaToken0123";
constexpr const char* kHub = "0xa9ea0077";

// Between the client and the hub: a plain pass-through (`relay` false) or a relay's side of a
// CONNECT for the hub ("OK", then the paired stream). Keeps every byte the hub wrote.
class Recorder {
public:
    Recorder(int hub_port, bool relay)
        : hub_port_(hub_port), relay_(relay), server_([this](clt::RelayConn& c) { serve(c); }) {}
    int port() const { return server_.port(); }
    std::vector<Bytes> from_hub() {
        std::lock_guard lock(m_);
        return streams_;
    }

private:
    void serve(clt::RelayConn& c) {
        if (relay_) {
            const auto line = c.read_line();
            if (!line || *line != std::string("CONNECT ") + kToken + " " + kHub) return c.send_line("ERR bad-request");
        }
        const int hub = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(hub_port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(hub, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(hub);
            return;
        }
        if (relay_) c.send_line("OK");
        std::thread up([&] {
            char buf[65536];
            for (;;) {
                const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
                if (n <= 0 || ::send(hub, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) <= 0) break;
            }
            ::shutdown(hub, SHUT_WR);
        });
        Bytes got;
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            const ssize_t n = ::recv(hub, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
            if (::send(c.fd(), buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) <= 0) break;
        }
        ::shutdown(c.fd(), SHUT_RDWR);
        up.join();
        ::close(hub);
        std::lock_guard lock(m_);
        streams_.push_back(std::move(got));
    }

    const int hub_port_;
    const bool relay_;
    std::mutex m_;
    std::vector<Bytes> streams_;
    clt::ScriptedRelay server_;  // last: its threads stop before the state above goes
};

// The text of each RESP_DATA's messages (as the hub bounds it) in the recorded streams.
std::vector<std::size_t> data_answer_sizes(const std::vector<Bytes>& streams) {
    std::vector<std::size_t> out;
    for (const Bytes& s : streams) {
        ff::FrameForge joiner(200);
        std::size_t i = 0;
        while (i + 2 <= s.size()) {
            const std::size_t len = (std::size_t{s[i]} << 8) | s[i + 1];
            if (i + 2 + len > s.size()) break;
            const auto frame = joiner.assemble_fragment(ff::ByteView(s.data() + i + 2, len));
            i += 2 + len;
            if (!frame) continue;
            ff::UnpackedFrame u;
            try {
                u = ff::FrameForge::unpack(ff::ByteView(frame->data(), frame->size()));
            } catch (const std::exception&) {
                out.push_back(SIZE_MAX);  // past what a reader inflates
                continue;
            }
            if (u.packet_type != ff::RESP_DATA) continue;
            std::size_t text = 0;
            for (const auto& m : u.payload.at("messages")) text += m.dump().size() + 1;
            out.push_back(text);
        }
    }
    return out;
}

// A body of `n` letters and digits that compresses little, as a long text of its own would not.
std::string body_of(std::mt19937& rng, std::size_t n) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 ";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string out(n, ' ');
    for (auto& c : out) c = kAlphabet[pick(rng)];
    return out;
}

class LargeArea : public SyncTest {};

// 300 stored messages of 60 KB (18 MB of message text; a single answer would inflate past what
// any reader takes), pulled by the client over each stream road.
TEST_F(LargeArea, IsPulledWholeOverEveryStreamRoadInBoundedAnswers) {
    vesk::testkit::HubSpec spec;
    spec.node_id = kHub;
    HubProcess hub(spec);
    std::mt19937 rng(77);
    std::vector<Message> stored;
    for (int i = 0; i < 300; ++i) {
        stored.push_back(signed_message(hex_id(i + 1), "EN.TALK", "0xe1", std::string("*"), "2026-12-15 20:00", 7,
                                        body_of(rng, 60 * 1024)));
    }
    in_store(hub.home() / "tk-vesk.db", [&] {
        for (const auto& m : stored) EXPECT_TRUE(DatabaseManager::add_message(m));
        return 0;
    });

    struct Road {
        const char* name;
        bool relay;
    };
    for (const Road road : {Road{"tcp", false}, Road{"relay", true}}) {
        Recorder between(hub.port(), road.relay);
        use_client_store(std::string("client-") + road.name + ".db");
        nc::RequestContext o;
        o.node_id = "0xc1";
        o.cancel_event = cancel;
        o.timing = timing;
        o.timing.sync_request_timeout = 30.0;
        if (road.relay) {
            o.targets = std::vector<nc::TcpTarget>{};
            o.relay = nc::RelaySettings{"127.0.0.1", between.port(), kToken, kHub};
        } else {
            o.targets = std::vector<nc::TcpTarget>{{"127.0.0.1", between.port()}};
        }
        nc::NexusCaller client(std::move(o));
        const Payload r = client.sync_area("EN.TALK");
        EXPECT_EQ(r.value("pulled", 0), 300) << road.name << ": " << r.dump();
        EXPECT_EQ(ids_of(DatabaseManager::get_messages_for_area("EN.TALK")), ids_of(stored)) << road.name;
        if (road.relay) {
            EXPECT_EQ(client.last_channel(), "relay");
        }

        const auto sizes = data_answer_sizes(between.from_hub());
        ASSERT_FALSE(sizes.empty()) << road.name;
        // 18 MB in answers of at most 4 MiB of messages each: five of them at least.
        EXPECT_GE(sizes.size(), 5u) << road.name;
        for (const std::size_t size : sizes) {
            EXPECT_LE(size, vesk::echo_desk::STREAM_ANSWER_MAX_BYTES) << road.name;
        }
    }
    EXPECT_EQ(hub.stop(), 0);
}

}  // namespace
