// Who a message is from, and who may read personal mail, on every road a message takes:
// the stand-alone hub's intake, the pull from it over TCP (single and batch offers), a hub
// on simulated boards (its radio listener and the pull over the radio), and personal mail
// a hub's own user writes, pulled over TCP and over the radio.
//
// A node's key is pinned for the node, not for a spelling of its id: a forgery that claims
// the node in another spelling is not verified, teaches no encryption key and pins nothing.
#include <sqlite3.h>

#include <map>
#include <set>

#include "air_carrier/air_carrier.h"
#include "echo_desk/air_radio.h"
#include "nexus_caller/air_board.h"
#include "tools/testkit/hub_process.h"
#include "tools/testkit/mesh.h"
#include "sync_support.h"
#include "air_carrier/tests/test_peer.h"

namespace {

using namespace synctest;
namespace ac = vesk::air_carrier;
namespace cu = vesk::crypto;
using vesk::testkit::HubProcess;

constexpr const char* kNode = "0xaaaa";
// The same node, spelled as senders may spell it; every one of them parses to 0xaaaa.
const std::vector<std::string> kSpellings = {"0xAAAA", "43690", "0x0000aaaa", "+43690", "0xaaaa "};
// Texts that look like the node but are no node id at all.
const std::vector<std::string> kNoIds = {" 0xaaaa", "!0000aaaa"};

constexpr std::uint8_t kGenuine = 7;  // the node's own author key
constexpr std::uint8_t kForger = 9;

std::string author_key(std::uint8_t author) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(author);
    return cu::SigningKey(seed).public_key_hex();
}

std::string encryption_key(std::uint8_t author) {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(static_cast<std::uint8_t>(author + 1));
    return cu::EncryptionKey(secret).public_key_hex();
}

std::vector<std::string> forged_spellings() {
    std::vector<std::string> all = kSpellings;
    all.insert(all.end(), kNoIds.begin(), kNoIds.end());
    return all;
}

// The genuine message of the node and one forgery per spelling, in `area`; ids from `base`.
std::vector<Message> genuine_and_forged(const std::string& area, int base) {
    std::vector<Message> out{signed_message(hex_id(base), area, kNode, std::string("*"), "2026-12-15 20:00", kGenuine)};
    int n = base + 1;
    for (const auto& spelling : forged_spellings()) {
        out.push_back(signed_message(hex_id(n++), area, spelling, std::string("*"), "2026-12-15 20:01", kForger,
                                     "Forged as " + spelling));
    }
    return out;
}

struct KeyRow {
    std::optional<std::string> enc, author;
    bool operator==(const KeyRow&) const = default;
};

// Every entry of a store file's key table, read with SQLite itself.
std::map<std::string, KeyRow> key_rows(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    std::map<std::string, KeyRow> out;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << file;
        return out;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT node_id, enc_pubkey, author_pubkey FROM node_keys", -1, &st, nullptr);
    auto text = [&](int col) -> std::optional<std::string> {
        if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, col)));
    };
    while (sqlite3_step(st) == SQLITE_ROW) out[*text(0)] = KeyRow{text(1), text(2)};
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// The genuine message verified, each forgery stored as it came and not verified.
void expect_only_genuine_verified(const std::vector<Message>& held, const std::string& genuine_id) {
    std::set<std::string> senders;
    for (const auto& m : held) {
        if (m.msg_id == genuine_id) {
            EXPECT_EQ(m.is_verified, std::optional<bool>(true));
            continue;
        }
        EXPECT_EQ(m.is_verified, std::optional<bool>(false)) << "forgery from \"" << m.from_node << "\"";
        senders.insert(m.from_node);
    }
    const auto all = forged_spellings();
    EXPECT_EQ(senders, std::set<std::string>(all.begin(), all.end()));
}

const std::map<std::string, KeyRow> kOnlyTheGenuineKeys = {
    {kNode, KeyRow{encryption_key(kGenuine), author_key(kGenuine)}}};

// The hub's answers as the client received them: every frame of a recorded stream.
std::vector<ff::UnpackedFrame> frames_of(const Bytes& stream) {
    std::vector<ff::UnpackedFrame> out;
    ff::FrameForge codec(200);
    std::size_t at = 0;
    while (at + 2 <= stream.size()) {
        const std::size_t len = (static_cast<std::size_t>(stream[at]) << 8) | stream[at + 1];
        if (at + 2 + len > stream.size()) break;
        auto frame = codec.assemble_fragment(ff::ByteView(stream.data() + at + 2, len));
        at += 2 + len;
        if (frame) out.push_back(ff::FrameForge::unpack(ff::ByteView(frame->data(), frame->size())));
    }
    return out;
}

// A loopback TCP relay in front of a hub that keeps every byte the hub sent back.
class RecordingRelay {
public:
    explicit RecordingRelay(int hub_port) : hub_port_(hub_port) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~RecordingRelay() {
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : pipes_) t.join();
        ::close(listen_fd_);
    }
    int port() const { return port_; }
    // Everything the hub sent, one stream per connection.
    std::vector<Bytes> from_hub() {
        std::lock_guard l(m_);
        return recorded_;
    }

private:
    void accept_loop() {
        for (;;) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                if (stop_) return;
                continue;
            }
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::shared_ptr<vesk::net::Socket> hub = vesk::testkit::connect_to(hub_port_);
            std::size_t slot = 0;
            {
                std::lock_guard l(m_);
                slot = recorded_.size();
                recorded_.emplace_back();
            }
            pipes_.emplace_back([this, client, hub, slot] { pipe(client, hub, slot); });
        }
    }
    void pipe(int client, const std::shared_ptr<vesk::net::Socket>& hub, std::size_t slot) {
        std::uint8_t buf[4096];
        while (!stop_ && hub) {
            pollfd p[2] = {{client, POLLIN, 0}, {hub->native_handle(), POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0) continue;
            if (p[0].revents != 0) {
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) break;
                write_all(hub->native_handle(), Bytes(buf, buf + n));
            }
            if (p[1].revents != 0) {
                const ssize_t n = ::recv(hub->native_handle(), buf, sizeof buf, 0);
                if (n <= 0) break;
                {
                    std::lock_guard l(m_);
                    recorded_[slot].insert(recorded_[slot].end(), buf, buf + n);
                }
                write_all(client, Bytes(buf, buf + n));
            }
        }
        ::close(client);
    }

    int hub_port_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> pipes_;
    std::mutex m_;
    std::vector<Bytes> recorded_;
};

// Every message of every RESP_DATA among `frames`.
std::vector<Payload> data_answers(const std::vector<ff::UnpackedFrame>& frames) {
    std::vector<Payload> out;
    for (const auto& f : frames) {
        if (f.packet_type != ff::RESP_DATA) continue;
        for (const auto& m : f.payload.at("messages")) out.push_back(m);
    }
    return out;
}

// What the recipient got of `id`: only the sealed body, never the text.
void expect_sealed_on_the_wire(const std::vector<ff::UnpackedFrame>& frames, const std::string& id,
                               const std::string& plain) {
    bool seen = false;
    for (const auto& m : data_answers(frames)) {
        if (m.at("msg_id") != id) continue;
        seen = true;
        EXPECT_EQ(m.at("body"), "");
        ASSERT_TRUE(m.at("encrypted_body").is_string());
        EXPECT_EQ(cu::decrypt_message(m.at("encrypted_body").get<std::string>()), plain);
    }
    EXPECT_TRUE(seen) << id << " was not answered";
    for (const auto& f : frames) EXPECT_EQ(f.payload.dump().find(plain), std::string::npos);
}

// ---- the stand-alone hub and the pull over TCP --------------------------------------------

class TrustOverTcp : public SyncTest {
protected:
    static std::filesystem::path store_of(HubProcess& h) { return h.home() / "tk-vesk.db"; }
    static nc::TcpTarget target(HubProcess& h) { return {"127.0.0.1", h.port()}; }
};

TEST_F(TrustOverTcp, TheHubPinsNothingForAForgeryUnderAnotherSpellingOfTheSender) {
    HubProcess hub;
    vesk::testkit::Client c(hub.port());
    const auto messages = genuine_and_forged("EN.TALK", 1);
    for (const auto& m : messages) {
        Payload p = m.to_dict();
        p["area"] = m.area_name;
        const auto answer = c.ask(ff::ECHO_MSG, p);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->type, ff::ACK);
    }
    const auto held = in_store(store_of(hub), [] { return DatabaseManager::get_messages_for_area("EN.TALK"); });
    ASSERT_EQ(held.size(), messages.size());
    expect_only_genuine_verified(held, hex_id(1));
    EXPECT_EQ(key_rows(store_of(hub)), kOnlyTheGenuineKeys);
}

TEST_F(TrustOverTcp, ThePullTakesNoForgeryUnderAnotherSpellingSingleOrBatch) {
    HubProcess hub;
    // EN.TALK by a single offer, RU.TALK and ZH.TALK by one batch offer; ZH.TALK also holds
    // enough other mail that its fetch is checked on several threads.
    std::vector<Message> padding;
    for (int i = 0; i < 80; ++i) padding.push_back(signed_message(hex_id(500 + i), "ZH.TALK", "0xcccc"));
    in_store(store_of(hub), [&] {
        int base = 100;
        for (const auto& area : {"EN.TALK", "RU.TALK", "ZH.TALK"}) {
            for (const auto& m : genuine_and_forged(area, base)) DatabaseManager::add_message(m);
            base += 100;
        }
        DatabaseManager::add_messages(padding);
        return 0;
    });

    use_client_store("node.db");
    DatabaseManager::remember_node_author(kNode, author_key(kGenuine));
    ASSERT_TRUE(DatabaseManager::remember_encryption_key(kNode, encryption_key(kGenuine)));
    for (const auto& area : {"EN.TALK", "RU.TALK", "ZH.TALK"}) DatabaseManager::add_echo_area(area, area);

    auto single = client_for(target(hub), "0xc1");
    EXPECT_EQ(single.sync_area("EN.TALK")["pulled"], 8);

    auto batch = client_for(target(hub), "0xc1");
    const auto offers = batch.request_sync_batch({"RU.TALK", "ZH.TALK"});
    ASSERT_TRUE(offers);
    for (const auto& area : {"RU.TALK", "ZH.TALK"}) {
        ASSERT_NE(offers->find(area), nullptr);
        nc::SyncAreaOptions o;
        o.seed_offer = nc::SyncOffer{offers->sender, *offers->find(area)};
        batch.sync_area(area, o);
    }

    expect_only_genuine_verified(DatabaseManager::get_messages_for_area("EN.TALK"), hex_id(100));
    expect_only_genuine_verified(DatabaseManager::get_messages_for_area("RU.TALK"), hex_id(200));
    auto zh = DatabaseManager::get_messages_for_area("ZH.TALK");
    ASSERT_EQ(zh.size(), 88u);
    std::erase_if(zh, [](const Message& m) { return m.from_node == "0xcccc"; });
    expect_only_genuine_verified(zh, hex_id(300));
    auto rows = key_rows(file("node.db"));
    EXPECT_EQ(rows.erase("0xcccc"), 1u);  // the padding's author, a node of its own
    EXPECT_EQ(rows, kOnlyTheGenuineKeys);
}

TEST_F(TrustOverTcp, PersonalMailAHubsUserWritesLeavesTheHubSealed) {
    HubProcess hub;
    const std::string hub_id = "0xa9ea0000";
    const std::string own = "0xb0b";
    // The hub's keys, from its own key files (made now when it has not made them yet).
    const auto hub_sign_seed = cu::load_or_create_key_file(hub.home() / "identity.key");
    const auto hub_enc_secret = cu::load_or_create_key_file(hub.home() / "encryption_identity.key");
    const cu::SigningKey hub_sign(hub_sign_seed);
    const cu::EncryptionKey hub_enc(hub_enc_secret);
    auto hub_writes = [&](const std::string& id, const std::string& body) {
        Message r;
        r.msg_id = id;
        r.area_name = "NETMAIL";
        r.from_user = "Hub operator";
        r.from_node = hub_id;
        r.to_user = "Node";
        r.to_node = own;
        r.subject = "Re: hello";
        r.timestamp = "2026-12-15 21:00";
        r.body = body;
        cu::sign_message(r, hub_sign, hub_enc);
        in_store(store_of(hub), [&] { return DatabaseManager::add_message(r); });
    };

    // Written before the hub knew the node's key: stored as written.
    const std::string early = "Early reply, plain text 5b1e";
    hub_writes(hex_id(40), early);

    // The node writes to the hub, sealed for the hub's key; the hub learns the node's key.
    use_client_store("node.db");
    Message hello = signed_message(hex_id(41), "NETMAIL", own, hub_id, "2026-12-15 20:30", 1, "hello hub");
    cu::sign_message(hello);
    Message wire = hello;
    wire.encrypted_body = cu::seal_for_key(hello.body, hub_enc.public_key());
    wire.body = "";
    auto pusher = client_for(target(hub), own);
    ASSERT_TRUE(pusher.send_message(wire));
    ASSERT_EQ(key_rows(store_of(hub)).at(own).enc, cu::get_encryption_public_key_hex());

    const std::string later = "Later reply, plain text 9c4d";
    hub_writes(hex_id(42), later);

    RecordingRelay relay(hub.port());
    auto puller = client_for({"127.0.0.1", relay.port()}, own);
    EXPECT_EQ(puller.sync_area("NETMAIL")["pulled"], 2);

    std::vector<ff::UnpackedFrame> frames;
    for (const auto& stream : relay.from_hub()) {
        for (const std::string& plain : {early, later}) {
            EXPECT_EQ(std::search(stream.begin(), stream.end(), plain.begin(), plain.end()), stream.end());
        }
        for (auto& f : frames_of(stream)) frames.push_back(std::move(f));
    }
    expect_sealed_on_the_wire(frames, hex_id(40), early);
    expect_sealed_on_the_wire(frames, hex_id(42), later);

    // The node reads both, verified; the hub's user still sees them as written.
    for (const auto& [id, plain] : {std::pair{hex_id(40), early}, std::pair{hex_id(42), later}}) {
        const auto got = DatabaseManager::get_message(id);
        ASSERT_TRUE(got) << id;
        EXPECT_EQ(got->body, plain);
        EXPECT_EQ(got->is_verified, std::optional<bool>(true));
        const auto kept = in_store(store_of(hub), [&] { return DatabaseManager::get_message(id); });
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->body, plain);
        EXPECT_FALSE(kept->encrypted_body);
    }
}

// ---- a hub on simulated boards ------------------------------------------------------------

class TrustOverRadio : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        ac::AirCarrierTestPeer::reset_process_state();
        timing = nc::Timing{};
        timing.presence_poll_interval = 0.05;
        timing.probe_broadcast_timeout = 8.0;
        timing.broadcast_probe_resend = 3.0;
        timing.addressed_wait_safety_cap = 20.0;
        timing.sync_request_timeout = 8.0;
        timing.area_sync_retry_backoff = 0.05;
        mesh_ = std::make_unique<vesk::test::Mesh>(vesk::test::quick_air(), 2);
        hub_store_ = file("hub.db");
        in_store(hub_store_, [] { return 0; });
        vesk::echo_desk::EchoDeskOptions opts;
        opts.db_file = hub_store_;
        desk_ = std::make_unique<vesk::echo_desk::EchoDesk>(hub_id(), opts);
        vesk::echo_desk::start_radio_on(*desk_, mesh_->node(1).client, 200, vesk::test::quick_rounds());
        use_client_store("node.db");
    }
    void TearDown() override {
        desk_.reset();
        mesh_.reset();
        ac::AirCarrierTestPeer::reset_process_state();
        SyncTest::TearDown();
    }
    std::string own_id() const { return ff::canonical_node_id(mesh_->node(0).num()); }
    std::string hub_id() const { return ff::canonical_node_id(mesh_->node(1).num()); }
    nc::NexusCaller radio_client() {
        nc::RequestContext o;
        o.node_id = own_id();
        o.mtu = 200;
        o.interface = nc::air_board(mesh_->node(0).client, vesk::test::quick_rounds());
        o.cancel_event = cancel;
        o.timing = timing;
        return nc::NexusCaller(std::move(o));
    }
    std::vector<Message> hub_messages(const std::string& area) {
        return in_store(hub_store_, [&] { return DatabaseManager::get_messages_for_area(area); });
    }

    std::unique_ptr<vesk::test::Mesh> mesh_;
    std::filesystem::path hub_store_;
    std::unique_ptr<vesk::echo_desk::EchoDesk> desk_;
};

TEST_F(TrustOverRadio, TheHubsRadioListenerAndTheRadioPullTakeNoForgery) {
    // Pushed over the air to the hub's radio listener.
    auto c = radio_client();
    const auto pushed = genuine_and_forged("EN.TALK", 1);
    for (const auto& m : pushed) ASSERT_TRUE(c.send_message(m, mesh_->node(1).num())) << m.from_node;
    const auto held = hub_messages("EN.TALK");
    ASSERT_EQ(held.size(), pushed.size());
    expect_only_genuine_verified(held, hex_id(1));
    EXPECT_EQ(key_rows(hub_store_), kOnlyTheGenuineKeys);

    // Pulled over the air by the radio pass (batch probe, then the area) into a store
    // that has the node's keys pinned.
    in_store(hub_store_, [] {
        for (const auto& m : genuine_and_forged("RU.TALK", 100)) DatabaseManager::add_message(m);
        return 0;
    });
    ASSERT_TRUE(DatabaseManager::remember_encryption_key(kNode, encryption_key(kGenuine)));
    DatabaseManager::remember_node_author(kNode, author_key(kGenuine));
    DatabaseManager::add_echo_area("RU.TALK", "RU.TALK");
    nc::RequestContext o;
    o.node_id = own_id();
    o.interface = nc::air_board(mesh_->node(0).client, vesk::test::quick_rounds());
    o.is_node_present = [](const std::string&) { return true; };
    o.hub_beacon_seen = [] { return true; };
    o.timing = timing;
    const auto r = nc::sync_all_subscriptions(o);
    EXPECT_EQ(r.at("pulled"), 8);
    expect_only_genuine_verified(DatabaseManager::get_messages_for_area("RU.TALK"), hex_id(100));
    EXPECT_EQ(key_rows(file("node.db")), kOnlyTheGenuineKeys);
}

TEST_F(TrustOverRadio, PersonalMailAHubsUserWritesCrossesTheAirSealed) {
    // Every frame that reaches the node's board, as the node's carrier reassembles it.
    std::mutex m;
    std::vector<ff::UnpackedFrame> heard;
    ac::AirCarrier tap(mesh_->node(0).client, ac::CarrierOptions{.timing = vesk::test::quick_rounds()});
    tap.subscribe([&](std::uint32_t, const ac::Bytes& frame) {
        try {
            auto f = ff::FrameForge::unpack(frame);
            std::lock_guard l(m);
            heard.push_back(std::move(f));
        } catch (const std::exception&) {}
    });

    // The node writes to the hub over the air; the hub learns the node's key from it.
    auto c = radio_client();
    Message hello = signed_message(hex_id(41), "NETMAIL", own_id(), hub_id(), "2026-12-15 20:30", 1, "hello hub");
    cu::sign_message(hello);
    ASSERT_TRUE(c.send_message(hello, mesh_->node(1).num()));
    ASSERT_TRUE(key_rows(hub_store_).count(own_id()));

    // The hub's user replies; the store holds the reply as written.
    Message reply;
    reply.msg_id = hex_id(42);
    reply.area_name = "NETMAIL";
    reply.from_user = "Hub operator";
    reply.from_node = hub_id();
    reply.to_user = "Node";
    reply.to_node = own_id();
    reply.subject = "Re: hello";
    reply.timestamp = "2026-12-15 21:00";
    reply.body = "Reply over the air, plain text 3a7f";
    cu::sign_message(reply);
    in_store(hub_store_, [&] { return DatabaseManager::add_message(reply); });

    auto puller = radio_client();
    EXPECT_EQ(puller.sync_area("NETMAIL")["pulled"], 1);
    tap.unsubscribe();
    std::vector<ff::UnpackedFrame> frames;
    {
        std::lock_guard l(m);
        frames = heard;
    }
    expect_sealed_on_the_wire(frames, reply.msg_id, reply.body);
    const auto got = DatabaseManager::get_message(reply.msg_id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, reply.body);
    EXPECT_EQ(got->is_verified, std::optional<bool>(true));
    const auto kept = in_store(hub_store_, [&] { return DatabaseManager::get_message(reply.msg_id); });
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->body, reply.body);
}

}  // namespace
