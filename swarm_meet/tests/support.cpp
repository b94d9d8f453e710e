/*
 * Captures log lines in memory, answers UDP datagrams on loopback from inside the test's event
 * loop, and builds the KRPC messages and compact records that tests feed to the code under test. A
 * fake node keeps one receive pending: each datagram is recorded, passed to the handler, answered,
 * and then the next receive starts, so it makes progress only while its io_context runs. Log lines
 * pass from the logger through a shared sink, where they can be read at any time under a lock.
 */
#include "support.h"

namespace vesk::swarm_meet::test {

// The base class holds its own mutex while it calls sink_it_, but that mutex is out of reach for
// CapturedLog, so `read_mutex` guards `lines` between writer and reader.
struct CapturedLog::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<LogLine> lines;
    mutable std::mutex read_mutex;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard<std::mutex> lock(read_mutex);
        // The payload is only a view into the logger's data, so it is copied. It is the bare
        // message without a formatted prefix, which lets with_key match from the first character.
        lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

// Copying a CapturedLog copies shared pointers, so both copies write to and read from one list.
CapturedLog::CapturedLog() : sink_(std::make_shared<Sink>()) {
    logger = std::make_shared<spdlog::logger>("meshtastic_vesk.swarm_meet.test", sink_);
    // spdlog loggers start at info level; without this, debug and trace lines would never reach
    // the sink.
    logger->set_level(spdlog::level::trace);
}

std::vector<LogLine> CapturedLog::lines() const {
    std::lock_guard<std::mutex> lock(sink_->read_mutex);
    return sink_->lines;
}

std::vector<LogLine> CapturedLog::with_key(std::string_view key) const {
    std::vector<LogLine> out;
    for (auto& l : lines())
        if (l.text.rfind(key, 0) == 0) out.push_back(l);
    return out;
}

// Port 0 lets the system pick a free port, so the socket must be bound before addr() can report
// it. The buffer exceeds the largest UDP payload, so no datagram is cut.
FakeUdpNode::FakeUdpNode(asio::io_context& io, Handler h) : handler(std::move(h)), socket_(io), buf_(65536) {
    socket_.open(asio::ip::udp::v4());
    socket_.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    receive();
}

FakeUdpNode::~FakeUdpNode() {
    std::error_code ignored;
    socket_.close(ignored);
}

PeerAddress FakeUdpNode::addr() const { return PeerAddress::from_endpoint(endpoint()); }

asio::ip::udp::endpoint FakeUdpNode::endpoint() const { return socket_.local_endpoint(); }

void FakeUdpNode::send_to(const std::string& data, const asio::ip::udp::endpoint& to) {
    std::error_code ignored;
    socket_.send_to(asio::buffer(data), to, 0, ignored);
}

void FakeUdpNode::receive() {
    socket_.async_receive_from(asio::buffer(buf_), from_, [this](std::error_code ec, std::size_t n) {
        // Closing the socket ends the pending receive with operation_aborted; this is tested
        // first, so that path returns before it touches a member of a node that may be gone.
        if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
        if (!ec) {
            Received r{std::string(buf_.data(), n), std::nullopt, from_};
            r.msg = bencode::try_decode(r.raw);
            // Recorded before the handler runs, so a handler can look up the sender through
            // `received.back()`.
            received.push_back(r);
            if (handler) {
                for (const auto& d : handler(r)) send_to(d, r.from);
            }
        }
        // Also reached after other receive errors, so one failure does not silence the node.
        receive();
    });
}

std::string krpc_reply(const std::string& tid, bencode::Dict r) {
    return bencode::encode(bencode::Value(
        bencode::Dict{{"t", bencode::Value(tid)}, {"y", bencode::Value("r")}, {"r", bencode::Value(std::move(r))}}));
}

std::string krpc_error(const std::string& tid, int code, const std::string& message) {
    return bencode::encode(bencode::Value(
        bencode::Dict{{"t", bencode::Value(tid)},
                      {"y", bencode::Value("e")},
                      {"e", bencode::Value(bencode::List{bencode::Value(code), bencode::Value(message)})}}));
}

// Gives an empty string when the datagram did not decode, has no "t", or has a "t" that is not a
// string.
std::string tid_of(const Received& q) {
    if (!q.msg) return {};
    const auto* t = q.msg->get("t");
    return t && t->string() ? *t->string() : std::string();
}

std::string compact_peer(const PeerAddress& addr) {
    auto a = asio::ip::make_address_v4(addr.ip).to_bytes();
    std::string out(a.begin(), a.end());
    out += static_cast<char>(addr.port >> 8);
    out += static_cast<char>(addr.port & 0xff);
    return out;
}

std::string compact_node(const NodeId& id, const PeerAddress& addr) { return id.to_bytes() + compact_peer(addr); }

// The index is not checked, so the prefix must be no longer than the id.
NodeId id_with_prefix(std::initializer_list<std::uint8_t> prefix) {
    NodeId id;
    std::size_t i = 0;
    for (auto b : prefix) id.bytes[i++] = b;
    return id;
}

Child::Child(const std::vector<std::string>& argv)
    : child_(testkit::ProcessSpec{.argv = argv, .inherit_err = true, .pipe_stdin = true, .pipe_stdout = true}) {}

Child::~Child() {
    // Its stdin closes first; the member's destructor then stops it.
    close_stdin();
}

void Child::close_stdin() { child_.close_stdin(); }

std::optional<std::string> Child::read_line(std::chrono::milliseconds wait) { return child_.read_line(wait); }

int Child::wait_exit(std::chrono::milliseconds wait) { return child_.wait(wait).value_or(-1); }

std::vector<std::uint16_t> free_udp_ports(std::size_t n, const std::string& ip) {
    asio::io_context io;
    // All sockets stay open until the loop ends, so the same port cannot be handed out twice
    // within one call.
    std::vector<asio::ip::udp::socket> held;
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < n; ++i) {
        held.emplace_back(io, asio::ip::udp::endpoint(asio::ip::make_address_v4(ip), 0));
        ports.push_back(held.back().local_endpoint().port());
    }
    return ports;
}

}  // namespace vesk::swarm_meet::test
