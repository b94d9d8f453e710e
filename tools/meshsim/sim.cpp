/*
 * Simulates radio boards that talk to client programs and to one another over a modelled air. A
 * client's bytes enter through a Session, Board::on_client_message() acts on them, and outgoing
 * packets pass through the board's transmit queue into the simulator's events. One scheduler
 * thread runs these when due: ends of transmissions, arrivals at other boards, relay delays,
 * acknowledgement time-outs, telemetry. Methods ending in _locked expect the board's mutex_ to be
 * held. A board's mutex_ may be held while the simulator's is taken, not the other way round.
 */
#include "tools/meshsim/sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "meshtastic/mqtt.pb.h"
#include "meshtastic/portnums.pb.h"
#include "platform/meshlink/stream_codec.h"
#include "platform/net/socket.h"
#include "tools/meshsim/channel_crypto.h"
#include "tools/meshsim/lora.h"
#include "frame_forge/node_id.h"

namespace vesk::meshsim {

using meshlink::encode_stream_frame;
using meshlink::StreamDecoder;

namespace {
constexpr std::uint32_t kBroadcast = 0xFFFFFFFFu;
constexpr std::size_t kMaxPayload = 233;
// Bounds the remembered packet keys, the flood records and the learnt next hops. A packet whose
// key has aged out counts as new if heard again.
constexpr std::size_t kSeenLimit = 4096;
constexpr std::size_t kClientQueueLimit = 1024;
// The relay rules' contention window (the firmware's values) and the slot with the air-time
// model off.
constexpr int kCwMin = 3;
constexpr int kCwMax = 8;
constexpr int kSnrMin = -20;
constexpr int kSnrMax = 10;
constexpr std::size_t kRelayersKept = 8;
// The firmware's allowance for contention in its retransmission time-out at a quiet channel:
// 2^CWmin + 2*CWmax + 2^((CWmin+CWmax)/2) slots.
constexpr int kAckWaitSlots = (1 << kCwMin) + 2 * kCwMax + (1 << ((kCwMin + kCwMax) / 2));
constexpr auto kZeroTimeSlot = std::chrono::microseconds(10);

// The simulator whose scheduler runs on this thread, and the time of the event it runs.
thread_local const void* t_scheduler_of = nullptr;
// Set by run() before each event. Simulator::now() returns it on that thread, so times worked out
// inside an event start from when it was due, not from when the thread got round to it.
thread_local Clock::time_point t_event_at{};

Bytes to_bytes(const google::protobuf::MessageLite& m) {
    std::string s = m.SerializeAsString();
    return Bytes(s.begin(), s.end());
}

}  // namespace

// One client of a board. Outgoing messages go through a bounded queue and a writer thread,
// so the board never blocks on a slow client; like a real board, the oldest queued message
// is dropped when the client does not keep up.
class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(Board& board) : board_(board) {}
    virtual ~Session() = default;

    // The threads hold a shared_ptr to the session, so it outlives them even when the board has
    // let go of it. The board publishes a session before starting it, so close() or join() may
    // come first from another thread; then no thread is started.
    void start() {
        std::lock_guard lock(life_mutex_);
        if (closed_ || joined_) return;  // closed before it started
        auto self = shared_from_this();
        writer_ = std::jthread([self](std::stop_token st) { self->write_loop(st); });
        start_reader();
    }
    void deliver(Bytes framed) {
        {
            std::lock_guard lock(q_mutex_);
            if (q_.size() >= kClientQueueLimit) q_.pop_front();
            q_.push_back(std::move(framed));
        }
        q_cv_.notify_one();
    }
    // Asks the threads to stop without waiting for them, so it can run on the session's own
    // reader, as it does when a client sends a disconnect.
    virtual void close() {
        closed_ = true;
        std::lock_guard lock(life_mutex_);
        stop_threads();
    }
    // Takes the threads out under the lock and waits for them outside it. A reader that is just
    // then handling a disconnect needs life_mutex_ in close(), so waiting with it held would
    // deadlock. joined_ keeps a late start() from assigning threads that nobody would join.
    void join() {
        std::jthread w, r;
        {
            std::lock_guard lock(life_mutex_);
            joined_ = true;
            w = std::move(writer_);
            r = std::move(reader_);
        }
        for (auto* t : {&w, &r}) {
            if (!t->joinable()) continue;
            if (t->get_id() == std::this_thread::get_id()) {
                // Not joined: a connection closed by its own reader or writer cannot wait for
                // that thread; the thread holds the connection (its shared_ptr) and ends on
                // its way out of this call.
                t->detach();
            } else {
                t->join();
            }
        }
    }
    bool closed() const { return closed_; }

protected:
    virtual void start_reader() = 0;
    virtual bool write_out(const Bytes& framed) = 0;  // false: the client is gone

    void stop_threads() {  // life_mutex_ held
        writer_.request_stop();
        if (reader_.joinable()) reader_.request_stop();
        q_cv_.notify_all();
    }

    // The wait ends on a message or a stop request, and the stop is tested first, so messages
    // still queued at close() are discarded. The lock is released before write_out(), which can
    // block for long while the board goes on queueing.
    void write_loop(std::stop_token st) {
        while (true) {
            Bytes next;
            {
                std::unique_lock lock(q_mutex_);
                q_cv_.wait(lock, st, [&] { return !q_.empty(); });
                if (st.stop_requested()) return;
                next = std::move(q_.front());
                q_.pop_front();
            }
            if (!write_out(next)) {
                closed_ = true;
                return;
            }
        }
    }

    bool board_hung() {
        std::lock_guard lock(board_.mutex_);
        return board_.hung_;
    }
    void to_board(const Bytes& raw) { board_.on_client_message(shared_from_this(), raw); }

    Board& board_;
    std::atomic<bool> closed_{false};
    std::mutex life_mutex_;  // guards the threads' assignment against close() and join()
    bool joined_ = false;
    std::jthread reader_;
    std::jthread writer_;
    std::mutex q_mutex_;
    std::condition_variable_any q_cv_;
    std::deque<Bytes> q_;
};

namespace {

// A client on a descriptor the session owns, a socket or another byte stream such as a terminal
// master. The reader turns frames into board calls, the writer empties the queue, and wake_ pulls
// both out of poll() at close().
class StreamSession final : public Session {
public:
    StreamSession(Board& board, int fd) : Session(board), fd_(fd) {
        int type = 0;
        socklen_t len = sizeof type;
        is_socket_ = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    // closed_ is set before the wake, so a writer pulled out of poll() finds it and gives up.
    // shutdown() ends the connection while the descriptor stays open, so a thread still using it
    // cannot hit a reused number.
    void close() override {
        Session::close();
        wake_.signal();
        ::shutdown(fd_.get(), SHUT_RDWR);
    }
    // Unframed bytes (for tests of what a client does with garbage).
    void write_raw(const Bytes& b) { deliver(b); }

private:
    void start_reader() override {
        auto self = std::static_pointer_cast<StreamSession>(shared_from_this());
        reader_ = std::jthread([self](std::stop_token st) { self->read_loop(st); });
    }
    void read_loop(std::stop_token st);
    // Loops because a non-blocking write may take part of the buffer: if 600 of 1000 bytes go out,
    // the next turn starts at 600. A full buffer, an interrupt or a terminal with no slave open
    // (EIO) waits in poll() for at most 200 ms before closed_ is looked at again; other errors
    // mean the client is gone.
    bool write_out(const Bytes& b) override {
        std::size_t off = 0;
        while (off < b.size()) {
            ssize_t n = is_socket_ ? ::send(fd_.get(), b.data() + off, b.size() - off, MSG_NOSIGNAL)
                                   : ::write(fd_.get(), b.data() + off, b.size() - off);
            if (n > 0) {
                off += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO)) {
                pollfd p[2] = {{fd_.get(), POLLOUT, 0}, {wake_.fd(), POLLIN, 0}};
                ::poll(p, 2, 200);
                if (closed_) return false;
                continue;
            }
            return false;
        }
        return true;
    }

    net::UniqueFd fd_;
    net::Wake wake_;
    bool is_socket_ = false;
};

// A client in the same process that takes whole messages through a callback. It needs no reader
// thread, as its input comes through the function attach_message_client() returns. The callback
// runs on the writer thread, without the board's mutex_, so it may call back into the board.
class MessageSession final : public Session {
public:
    MessageSession(Board& board, std::function<void(const Bytes&)> deliver)
        : Session(board), out_(std::move(deliver)) {}

private:
    void start_reader() override {}
    bool write_out(const Bytes& framed) override {
        // Messages are queued framed; a message client takes the bare protobuf.
        out_(Bytes(framed.begin() + StreamDecoder::kHeader, framed.end()));
        return true;
    }
    std::function<void(const Bytes&)> out_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Board

Board::Board(Simulator& sim, BoardSpec spec) : sim_(sim), spec_(std::move(spec)) {
    require_session_key_ = spec_.require_session_key;
    std::mt19937 rng(spec_.node_num * 2654435761u + 7);
    packet_counter_ = rng();
    relay_rng_.seed(sim_.options().seed * 0x9E3779B97F4A7C15ull ^ spec_.node_num);
    session_key_.resize(8);
    for (auto& c : session_key_) c = static_cast<char>(rng());

    auto* device = config_.mutable_device();
    device->set_role(spec_.role);
    device->set_node_info_broadcast_secs(10800);
    auto* lora = config_.mutable_lora();
    lora->set_use_preset(true);
    lora->set_modem_preset(spec_.preset);
    lora->set_region(spec_.region);
    lora->set_hop_limit(spec_.hop_limit);
    lora->set_tx_enabled(true);
    config_.mutable_position();
    config_.mutable_power();
    config_.mutable_network();
    config_.mutable_display();
    config_.mutable_bluetooth()->set_enabled(true);
    config_.mutable_security();
    auto* mqtt = module_config_.mutable_mqtt();
    mqtt->set_enabled(spec_.mqtt_enabled);
    mqtt->set_proxy_to_client_enabled(spec_.mqtt_proxy_to_client);
    mqtt->set_root(spec_.mqtt_root);
    mqtt->set_address(spec_.mqtt_address);
    mqtt->set_encryption_enabled(true);
    module_config_.mutable_serial();
    module_config_.mutable_telemetry();

    // Each channel's index equals its place in channels_; set_channel() and admin_locked() keep
    // that, and lookups by index rest on it. Slot 0 starts as the primary channel, unnamed and
    // with the one-byte key 1, so boards with the same preset share it at once.
    for (int i = 0; i < 8; ++i) {
        meshtastic::Channel c;
        c.set_index(i);
        c.mutable_settings();
        if (i == 0) {
            c.set_role(meshtastic::Channel::PRIMARY);
            c.mutable_settings()->set_psk(std::string(1, '\x01'));
            c.mutable_settings()->set_uplink_enabled(true);
            c.mutable_settings()->set_downlink_enabled(true);
        } else {
            c.set_role(meshtastic::Channel::DISABLED);
        }
        channels_.push_back(c);
    }

    if (spec_.serve_tcp) {
        listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1;
        ::setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(spec_.tcp_port);
        if (::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_.get(), 4) != 0) {
            // Kept before reset(), since closing the descriptor may change errno and the message
            // would then name the wrong cause.
            int err = errno;
            listen_fd_.reset();
            throw std::runtime_error(std::string("meshsim: cannot listen: ") + std::strerror(err));
        }
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        acceptor_ = std::jthread([this](std::stop_token st) { accept_loop(st); });
    }
}

// The acceptor goes first, so it can attach no new client once client_ has been taken out. The
// client is closed and joined without mutex_, which its reader may be waiting for inside
// on_client_message(). The descriptors are closed after the thread that polls them has ended.
Board::~Board() {
    if (acceptor_.joinable()) {
        acceptor_.request_stop();
        std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(wake_fd_.get(), &one, sizeof one);
        acceptor_.join();
    }
    std::shared_ptr<Session> client;
    {
        std::lock_guard lock(mutex_);
        client = std::move(client_);
    }
    if (client) {
        client->close();
        client->join();
    }
    listen_fd_.reset();
    wake_fd_.reset();
}

std::string Board::node_id() const { return frame_forge::meshtastic_node_id(spec_.node_num); }

// A new connection takes the place of the current client, so a board serves one at a time. The
// wake descriptor ends the wait at once when the board is destroyed.
void Board::accept_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd p[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
        if (::poll(p, 2, 500) <= 0) continue;
        if (p[1].revents & POLLIN) break;
        int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        attach_stream_fd(fd);
    }
}

// The decoder lives outside the loop so that a frame split over two reads can be completed by the
// second. Leaving the loop marks the session closed, but it stays the board's client_ until it is
// replaced or dropped.
void StreamSession::read_loop(std::stop_token st) {
    StreamDecoder decoder;
    auto self = shared_from_this();
    std::uint8_t buf[2048];
    while (!st.stop_requested() && !closed_) {
        if (board_hung()) {
            // A hung board reads nothing: the client's writes pile up in the socket buffers.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        int pr = ::poll(p, 2, 200);
        if (pr <= 0) continue;
        if (p[1].revents & POLLIN) break;
        ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n < 0 && errno == EIO) {
            // A terminal master whose slave is not open at the moment: wait for a client.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
        if (n < 0) continue;
        decoder.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)),
                     [&](std::span<const std::uint8_t> f) { to_board(Bytes(f.begin(), f.end())); });
    }
    closed_ = true;
}

// The swap happens under mutex_, closing and joining outside it, because the old reader may be
// waiting for that mutex. From the swap on, on_client_message() ignores the old session; messages
// for the new one queue up until start() gives it a writer.
void Board::replace_client(std::shared_ptr<Session> session) {
    std::shared_ptr<Session> old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(client_);
        client_ = session;
    }
    if (old) {
        old->close();
        old->join();
    }
    session->start();
}

void Board::attach_stream_fd(int fd) { replace_client(std::make_shared<StreamSession>(*this, fd)); }

std::function<void(const Bytes&)> Board::attach_message_client(std::function<void(const Bytes&)> deliver) {
    auto s = std::make_shared<MessageSession>(*this, std::move(deliver));
    replace_client(s);
    std::weak_ptr<Session> weak = s;
    // Holds the session weakly, so it does not keep a dropped client alive. Once the client is
    // replaced or dropped a call does nothing: either lock() fails or on_client_message() sees a
    // session that is not client_.
    return [this, weak](const Bytes& to_radio) {
        if (auto sp = weak.lock()) on_client_message(sp, to_radio);
    };
}

void Board::drop_client() {
    std::shared_ptr<Session> old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(client_);
    }
    if (old) {
        old->close();
        old->join();
    }
}

bool Board::has_client() const {
    std::lock_guard lock(mutex_);
    return client_ && !client_->closed();
}

// A hung board keeps its connection open but falls silent: the reader stops reading and
// deliver_locked() drops what would go out. The radio side goes on, so packets are still relayed.
void Board::hang(bool hung) {
    std::lock_guard lock(mutex_);
    hung_ = hung;
}

void Board::set_refusal(std::optional<meshtastic::Routing_Error> error) {
    std::lock_guard lock(mutex_);
    refusal_ = error;
}

void Board::set_mqtt_uplink(bool on) {
    std::lock_guard lock(mutex_);
    mqtt_uplink_ = on;
}

void Board::set_require_session_key(bool on) {
    std::lock_guard lock(mutex_);
    require_session_key_ = on;
}

void Board::set_telemetry_reports(bool on) {
    std::lock_guard lock(mutex_);
    telemetry_reports_ = on;
}

std::vector<meshtastic::Channel> Board::channels() const {
    std::lock_guard lock(mutex_);
    return channels_;
}

void Board::set_channel(const meshtastic::Channel& channel) {
    if (channel.index() < 0 || channel.index() >= 8) throw std::out_of_range("channel index");
    std::lock_guard lock(mutex_);
    channels_[static_cast<std::size_t>(channel.index())] = channel;
}

std::map<std::uint32_t, meshtastic::NodeInfo> Board::node_db() const {
    std::lock_guard lock(mutex_);
    return nodes_;
}

Board::Stats Board::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

// 100 stands for no limit. A percentage set in the options goes before the region's own.
double Board::duty_cycle_limit_percent() const {
    const auto& o = sim_.options();
    if (!o.duty_cycle) return 100;
    return o.duty_cycle_percent > 0 ? o.duty_cycle_percent : region_duty_cycle_percent(spec_.region);
}

// tx_log_ holds the end and air time of the board's transmissions, oldest first, and
// tx_log_seconds_ their sum. Ageing compares real clock times with the scaled window, while the
// sum and window_seconds are both simulated: 36 s of air in a 3600 s window is 1 percent at any
// scale.
double Board::duty_cycle_used_locked(Clock::time_point now) {
    const auto window = sim_.duty_cycle_window();
    while (!tx_log_.empty() && tx_log_.front().first <= now - window) {
        tx_log_seconds_ -= tx_log_.front().second;
        tx_log_.pop_front();
    }
    if (tx_log_.empty()) tx_log_seconds_ = 0;  // no drift from the subtractions
    const double used = std::max(0.0, tx_log_seconds_);
    const double window_seconds = static_cast<double>(sim_.options().duty_cycle_window.count());
    return window_seconds > 0 ? 100.0 * used / window_seconds : 0.0;
}

double Board::duty_cycle_used_percent() const {
    std::lock_guard lock(mutex_);
    return const_cast<Board*>(this)->duty_cycle_used_locked(Clock::now());
}

// The firmware's rule: a packet of the own client is refused while the last hour's share of
// transmissions is above the region's limit; the client is told for how many minutes.
bool Board::refuse_at_duty_cycle_locked(const meshtastic::MeshPacket& p, bool queue_status) {
    const double limit = duty_cycle_limit_percent();
    if (limit >= 100) return false;
    const auto now = Clock::now();
    const double used = duty_cycle_used_locked(now);
    if (used <= limit) return false;
    // Minutes of simulated time until enough of the window has aged out to fall to the limit.
    const double window_seconds = static_cast<double>(sim_.options().duty_cycle_window.count());
    // With a 3600 s window, a limit of 10 and 12 used, 72 s must age out. The loop takes away the
    // oldest transmissions: for three of 30 s each, 72 becomes 42, 12 and -18, so the board is
    // free when the third leaves the window.
    double excess = (used - limit) / 100.0 * window_seconds;
    Clock::time_point free_at = now;
    for (const auto& [at, seconds] : tx_log_) {
        free_at = at + sim_.duty_cycle_window();
        excess -= seconds;
        if (excess < 0) break;
    }
    // free_at is real time, so dividing by the scale gives simulated seconds: at scale 0.5 a real
    // wait of 90 s is 180 s, told as 3 minutes. Part minutes round up and the least told is 1.
    const double scale = sim_.options().airtime_scale > 0 ? sim_.options().airtime_scale : 1.0;
    const double wait_real = std::chrono::duration<double>(free_at - now).count();
    const int minutes = std::max(1, static_cast<int>(std::ceil(wait_real / scale / 60.0)));
    ++stats_.duty_cycle_refusals;
    meshtastic::FromRadio m;
    auto* n = m.mutable_clientnotification();
    n->set_reply_id(p.id());
    n->set_level(meshtastic::LogRecord_Level_WARNING);
    n->set_time(static_cast<std::uint32_t>(std::time(nullptr)));
    n->set_message("Duty cycle limit exceeded. You can send again in " + std::to_string(minutes) + " mins");
    deliver_locked(m);
    // A retransmission passes false: the client had its queue status when it handed the packet
    // over.
    if (queue_status) queue_status_locked(p.id(), 0);
    routing_to_client_locked(p.id(), spec_.node_num, meshtastic::Routing::DUTY_CYCLE_LIMIT, p.channel());
    return true;
}

// The same rule for what the board sends of its own accord (relays, acknowledgements, node
// info): refused without a word.
bool Board::past_duty_cycle_locked() {
    // Counts a drop when it says yes, so callers ask it after their other tests, when the packet
    // would really go out.
    const double limit = duty_cycle_limit_percent();
    if (limit >= 100 || duty_cycle_used_locked(Clock::now()) <= limit) return false;
    ++stats_.duty_cycle_drops;
    return true;
}

void Board::write_raw_to_client(const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    // Unlike deliver_locked(), this adds no framing and goes out even while the board is hung.
    if (client_) client_->deliver(bytes);
}

void Board::send_to_client(const meshtastic::FromRadio& message) {
    std::lock_guard lock(mutex_);
    deliver_locked(message);
}

// Frames the message whichever kind of client is attached; a MessageSession takes the header off
// again. With no client, or while hung, the message is dropped, not kept for later.
void Board::deliver_locked(const meshtastic::FromRadio& m) {
    if (!client_ || hung_) return;
    client_->deliver(encode_stream_frame(to_bytes(m)));
}

meshtastic::User Board::user_locked() const {
    meshtastic::User u;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", spec_.node_num);
    u.set_id(frame_forge::meshtastic_node_id(spec_.node_num));
    // The default names use the last four of the eight hex digits: node 0x5a1d0001 is "Sim 0001",
    // short name "0001".
    u.set_long_name(spec_.long_name.empty() ? "Sim " + std::string(hex + 4) : spec_.long_name);
    u.set_short_name(spec_.short_name.empty() ? std::string(hex + 4) : spec_.short_name);
    u.set_hw_model(meshtastic::PORTDUINO);
    u.set_role(spec_.role);
    return u;
}

meshtastic::NodeInfo Board::self_info_locked() const {
    meshtastic::NodeInfo n;
    n.set_num(spec_.node_num);
    *n.mutable_user() = user_locked();
    n.set_last_heard(static_cast<std::uint32_t>(std::time(nullptr)));
    n.mutable_device_metrics()->set_battery_level(101);
    return n;
}

// Zero is skipped when the counter wraps, because a client packet with id 0 asks for a new id and
// a request_id of 0 means that a packet answers nothing.
std::uint32_t Board::new_packet_id_locked() {
    do {
        ++packet_counter_;
    } while (packet_counter_ == 0);
    return packet_counter_;
}

std::string Board::channel_name_locked(const meshtastic::Channel& c) const {
    if (!c.settings().name().empty()) return c.settings().name();
    return preset_channel_name(config_.lora().modem_preset());
}

// Name and key both have to match, which stands in for decrypting on the simulated air. The key is
// compared as configured, before expansion. No match means the packet cannot be read here, though
// it may still be relayed.
std::optional<int> Board::channel_index_locked(const std::string& name, const std::string& psk) const {
    for (const auto& c : channels_) {
        if (c.role() == meshtastic::Channel::DISABLED) continue;
        if (channel_name_locked(c) == name && c.settings().psk() == psk) return c.index();
    }
    return std::nullopt;
}

// Holds mutex_ throughout, so a request and the messages it causes are not mixed with other events
// of the board. A session that has been replaced no longer equals client_, and what it still
// brings is ignored.
void Board::on_client_message(const std::shared_ptr<Session>& from, const Bytes& raw) {
    std::lock_guard lock(mutex_);
    if (from != client_ || hung_) return;
    meshtastic::ToRadio tr;
    if (!tr.ParseFromArray(raw.data(), static_cast<int>(raw.size()))) {
        ++stats_.undecodable_from_client;
        return;
    }
    switch (tr.payload_variant_case()) {
        case meshtastic::ToRadio::kWantConfigId:
            send_config_locked(tr.want_config_id());
            break;
        case meshtastic::ToRadio::kPacket:
            client_packet_locked(tr.packet());
            break;
        case meshtastic::ToRadio::kMqttClientProxyMessage:
            mqtt_downlink_locked(tr.mqttclientproxymessage());
            break;
        case meshtastic::ToRadio::kHeartbeat:
            ++stats_.heartbeats;
            break;
        case meshtastic::ToRadio::kDisconnect:
            // Just asks the session to stop: this may be its own reader thread, and mutex_ is
            // held, so waiting for it here would deadlock.
            client_->close();
            break;
        default:
            break;
    }
}

// Sends the board's whole state in sequence: own info, metadata, the node list starting with
// itself, settings, channels. The nonce comes last, by which the client knows that this answer,
// and not one to an earlier request, is complete.
void Board::send_config_locked(std::uint32_t nonce) {
    meshtastic::FromRadio m;
    auto* my = m.mutable_my_info();
    my->set_my_node_num(spec_.node_num);
    my->set_nodedb_count(static_cast<std::uint32_t>(nodes_.size() + 1));
    my->set_min_app_version(30200);
    deliver_locked(m);

    m.Clear();
    auto* md = m.mutable_metadata();
    md->set_firmware_version(spec_.firmware_version);
    md->set_device_state_version(24);
    md->set_hasbluetooth(true);
    md->set_role(spec_.role);
    md->set_hw_model(meshtastic::PORTDUINO);
    md->set_haspkc(true);
    deliver_locked(m);

    m.Clear();
    *m.mutable_node_info() = self_info_locked();
    if (sim_.options().telemetry_interval.count() > 0)
        air_metrics_locked(*m.mutable_node_info()->mutable_device_metrics());
    deliver_locked(m);
    for (const auto& [num, info] : nodes_) {
        m.Clear();
        *m.mutable_node_info() = info;
        deliver_locked(m);
    }

    auto section = [&](auto setter) {
        m.Clear();
        setter(m.mutable_config());
        deliver_locked(m);
    };
    section([&](meshtastic::Config* c) { *c->mutable_device() = config_.device(); });
    section([&](meshtastic::Config* c) { *c->mutable_position() = config_.position(); });
    section([&](meshtastic::Config* c) { *c->mutable_power() = config_.power(); });
    section([&](meshtastic::Config* c) { *c->mutable_network() = config_.network(); });
    section([&](meshtastic::Config* c) { *c->mutable_display() = config_.display(); });
    section([&](meshtastic::Config* c) { *c->mutable_lora() = config_.lora(); });
    section([&](meshtastic::Config* c) { *c->mutable_bluetooth() = config_.bluetooth(); });
    section([&](meshtastic::Config* c) { *c->mutable_security() = config_.security(); });

    m.Clear();
    *m.mutable_moduleconfig()->mutable_mqtt() = module_config_.mqtt();
    deliver_locked(m);
    m.Clear();
    *m.mutable_moduleconfig()->mutable_serial() = module_config_.serial();
    deliver_locked(m);
    m.Clear();
    *m.mutable_moduleconfig()->mutable_telemetry() = module_config_.telemetry();
    deliver_locked(m);

    for (const auto& c : channels_) {
        m.Clear();
        *m.mutable_channel() = c;
        deliver_locked(m);
    }
    m.Clear();
    m.set_config_complete_id(nonce);
    deliver_locked(m);
}

void Board::queue_status_locked(std::uint32_t packet_id, int res) {
    meshtastic::FromRadio m;
    auto* q = m.mutable_queuestatus();
    q->set_res(res);
    q->set_maxlen(static_cast<std::uint32_t>(spec_.tx_queue_len));
    // A packet on air stays at the front of tx_queue_ until it is done, so it takes a slot. With a
    // length of 16 and 3 packets queued, free is 13. Relays are queued without a length test, so
    // the queue can be overfull; free is then 0 instead of wrapping.
    std::size_t used = tx_queue_.size();
    q->set_free(static_cast<std::uint32_t>(used >= spec_.tx_queue_len ? 0 : spec_.tx_queue_len - used));
    q->set_mesh_packet_id(packet_id);
    deliver_locked(m);
}

void Board::deliver_packet_locked(const meshtastic::MeshPacket& p) {
    meshtastic::FromRadio m;
    *m.mutable_packet() = p;
    ++stats_.packets_to_client;
    deliver_locked(m);
}

// Builds the routing message a client gets about its own packet, which request_id names. It goes
// straight to the client and not on air; error NONE makes it an acknowledgement.
void Board::routing_to_client_locked(std::uint32_t request_id, std::uint32_t from, meshtastic::Routing_Error error,
                                     std::uint32_t channel) {
    meshtastic::Routing r;
    r.set_error_reason(error);
    meshtastic::MeshPacket p;
    p.set_from(from);
    p.set_to(spec_.node_num);
    p.set_id(new_packet_id_locked());
    p.set_channel(channel);
    p.set_rx_time(static_cast<std::uint32_t>(std::time(nullptr)));
    p.set_priority(meshtastic::MeshPacket::ACK);
    auto* d = p.mutable_decoded();
    d->set_portnum(meshtastic::ROUTING_APP);
    d->set_payload(r.SerializeAsString());
    d->set_request_id(request_id);
    deliver_packet_locked(p);
}

// The tests run in a fixed order, and the first that fails decides the answer. Most refusals give
// a queue status of 0 followed by a routing error, while a full queue gives status 1 and no
// routing error. Admin messages to the board itself come before these tests, so it can be
// configured while it refuses traffic.
void Board::client_packet_locked(meshtastic::MeshPacket p) {
    ++stats_.packets_from_client;
    if (p.id() == 0) p.set_id(new_packet_id_locked());
    p.set_from(spec_.node_num);
    const std::uint32_t ch = p.channel();
    if (p.has_decoded() && p.decoded().portnum() == meshtastic::ADMIN_APP &&
        (p.to() == spec_.node_num || p.to() == 0)) {
        queue_status_locked(p.id(), 0);
        admin_locked(p);
        return;
    }
    if (refusal_) {
        queue_status_locked(p.id(), 0);
        routing_to_client_locked(p.id(), spec_.node_num, *refusal_, ch);
        return;
    }
    if (refuse_at_duty_cycle_locked(p)) return;
    if (ch >= 8 || channels_[ch].role() == meshtastic::Channel::DISABLED) {
        queue_status_locked(p.id(), 0);
        routing_to_client_locked(p.id(), spec_.node_num, meshtastic::Routing::NO_CHANNEL, ch);
        return;
    }
    if (!p.has_decoded() || p.decoded().payload().size() > kMaxPayload) {
        queue_status_locked(p.id(), 0);
        routing_to_client_locked(p.id(), spec_.node_num, meshtastic::Routing::TOO_LARGE, ch);
        return;
    }
    if (tx_queue_.size() >= spec_.tx_queue_len) {
        // Full queue: a real board drops the packet and says so in the queue status.
        queue_status_locked(p.id(), 1);
        return;
    }
    // Hop limit 0 from the client is kept, as the firmware keeps it: the packet reaches the
    // neighbours only, no board relays it.
    if (p.hop_limit() > 7) p.set_hop_limit(config_.lora().hop_limit());
    // Receivers work out the distance from hop_start minus hop_limit and tell an unrelayed packet
    // by the two being equal.
    p.set_hop_start(p.hop_limit());
    // A next hop of 0 means flooding: for broadcasts, and for destinations to which no answer has
    // yet taught a route.
    if (!sim_.options().relay_all) p.set_next_hop(p.to() == kBroadcast ? 0 : next_hop_locked(p.to()));
    p.set_rx_time(static_cast<std::uint32_t>(std::time(nullptr)));
    const auto& c = channels_[ch];
    seen_.insert({p.from(), p.id()});
    seen_order_.push_back({p.from(), p.id()});
    AirPacket ap{p, channel_name_locked(c), c.settings().psk(), spec_.node_num};
    if (p.want_ack() && p.to() != kBroadcast) {
        // Entered before mutex_ is released, so on_tx_done() finds the entry when it comes to
        // start the timer. The generation tells this timer from older ones for the same packet id.
        PendingAck pa{p, sim_.options().max_retransmissions, ++ack_generation_};
        pending_acks_[p.id()] = pa;
    }
    transmit_locked(std::move(ap));
    queue_status_locked(p.id(), 0);
    if (c.settings().uplink_enabled()) mqtt_uplink_locked(p, static_cast<int>(ch));
}

// Answers to reads carry the session key, which a later set_channel has to send back while
// require_session_key_ is on. An acknowledgement, if wanted, goes out before the answer. Both go
// to the client alone; nothing is transmitted.
void Board::admin_locked(const meshtastic::MeshPacket& request) {
    meshtastic::AdminMessage in;
    if (!in.ParseFromString(request.decoded().payload())) {
        routing_to_client_locked(request.id(), spec_.node_num, meshtastic::Routing::BAD_REQUEST, request.channel());
        return;
    }
    meshtastic::AdminMessage out;
    bool answer = false;
    if (in.has_get_config_request()) {
        auto* cfg = out.mutable_get_config_response();
        switch (in.get_config_request()) {
            case meshtastic::AdminMessage::SESSIONKEY_CONFIG:
                cfg->mutable_sessionkey();
                break;
            case meshtastic::AdminMessage::LORA_CONFIG:
                *cfg->mutable_lora() = config_.lora();
                break;
            default:
                *cfg->mutable_device() = config_.device();
                break;
        }
        answer = true;
    } else if (in.has_get_channel_request()) {
        std::uint32_t i = in.get_channel_request();
        // Requests count channels from 1, so 1 reads channels_[0] and 8 reads channels_[7]; other
        // numbers get no answer.
        if (i >= 1 && i <= 8) {
            *out.mutable_get_channel_response() = channels_[i - 1];
            answer = true;
        }
    } else if (in.has_get_owner_request()) {
        *out.mutable_get_owner_response() = user_locked();
        answer = true;
    } else if (in.has_set_channel()) {
        if (require_session_key_ && in.session_passkey() != session_key_) {
            routing_to_client_locked(request.id(), spec_.node_num, meshtastic::Routing::ADMIN_BAD_SESSION_KEY,
                                     request.channel());
            return;
        }
        const auto& c = in.set_channel();
        if (c.index() >= 0 && c.index() < 8) channels_[static_cast<std::size_t>(c.index())] = c;
    }
    if (request.want_ack())
        routing_to_client_locked(request.id(), spec_.node_num, meshtastic::Routing::NONE, request.channel());
    if (!answer) return;
    out.set_session_passkey(session_key_);
    meshtastic::MeshPacket p;
    p.set_from(spec_.node_num);
    p.set_to(spec_.node_num);
    p.set_id(new_packet_id_locked());
    p.set_channel(request.channel());
    p.set_rx_time(static_cast<std::uint32_t>(std::time(nullptr)));
    auto* d = p.mutable_decoded();
    d->set_portnum(meshtastic::ADMIN_APP);
    d->set_payload(out.SerializeAsString());
    d->set_request_id(request.id());
    deliver_packet_locked(p);
}

// Tests no queue length; client_packet_locked() has done so for client packets. transmitting_ says
// that an on_tx_done() event is pending, so no second one is started and packets go out one after
// another.
void Board::transmit_locked(AirPacket p) {
    tx_queue_.push_back(std::move(p));
    if (!transmitting_) start_tx_locked();
}

// Leaves the packet at the front of the queue while it is on air, and cancel_relay_locked() relies
// on this when it skips the front. The end time is noted for busy_until(), by which other boards
// hold back their relays.
void Board::start_tx_locked() {
    if (tx_queue_.empty()) {
        transmitting_ = false;
        return;
    }
    transmitting_ = true;
    const auto& p = tx_queue_.front();
    std::size_t bytes = kRadioHeaderBytes + p.packet.decoded().ByteSizeLong();
    const auto lasts = sim_.transmission_time(*this, bytes);
    sim_.note_on_air(spec_.node_num, sim_.now() + lasts);
    sim_.schedule(lasts, [this] { on_tx_done(); });
}

// Ends one transmission. The bookkeeping and the start of the next are done under mutex_, the
// callback and the deliveries without it, so the callback may call the board. The packet is moved
// out first because the queue goes on meanwhile.
void Board::on_tx_done() {
    AirPacket p;
    std::optional<Transmission> record;
    {
        std::lock_guard lock(mutex_);
        if (tx_queue_.empty()) {
            transmitting_ = false;
            return;
        }
        p = std::move(tx_queue_.front());
        tx_queue_.pop_front();
        ++stats_.transmissions;
        // A packet from another node was passed on by this board. Marking it sent lets
        // answer_heard_locked() know that the request went through here, and leaves
        // cancel_relay_locked() nothing to withdraw.
        if (p.packet.from() != spec_.node_num) {
            auto f = floods_.find({p.packet.from(), p.packet.id()});
            if (f != floods_.end()) f->second.relay = Flood::Relay::sent;
        }
        const std::size_t bytes = kRadioHeaderBytes + p.packet.decoded().ByteSizeLong();
        // Reckoned even with the air-time model off, and unscaled, so duty cycle and statistics
        // hold simulated seconds at any speed.
        const double seconds = lora_airtime_seconds(spec_.preset, bytes);
        stats_.airtime_seconds += seconds;
        const auto now = Clock::now();
        tx_log_.emplace_back(now, seconds);
        tx_log_seconds_ += seconds;
        duty_cycle_used_locked(now);  // keeps the log to its window
        if (sim_.options().on_transmission) {
            record = Transmission{.board = spec_.node_num,
                                  .from = p.packet.from(),
                                  .to = p.packet.to(),
                                  .packet_id = p.packet.id(),
                                  .portnum = p.packet.decoded().portnum(),
                                  .bytes_on_air = bytes,
                                  .airtime_seconds = seconds,
                                  .relayed = p.packet.from() != spec_.node_num,
                                  .acknowledgement = p.packet.decoded().portnum() == meshtastic::ROUTING_APP,
                                  .ended = now,
                                  .payload = p.packet.decoded().payload()};
        }
        start_tx_locked();
        // Packet id 0 names no packet: the message tells the client that a queue slot is free
        // again.
        queue_status_locked(0, 0);
    }
    if (record) sim_.options().on_transmission(*record);
    // Losses are drawn anew for each transmission, so a retransmission has its own chance on a
    // lossy link.
    auto receivers = sim_.receivers(spec_.node_num);
    bool heard = false;
    for (auto& [board, link] : receivers) {
        heard = true;
        Board* b = board;
        LinkSpec l = link;
        sim_.schedule(link.latency, [b, p, l] { b->on_air(p, l); });
    }
    // A broadcast asked to be acknowledged counts as delivered once a neighbour heard it (the
    // implicit acknowledgement of a rebroadcast); nobody hearing it is a failed delivery.
    if (p.transmitter == spec_.node_num && p.packet.from() == spec_.node_num && p.packet.want_ack() &&
        p.packet.to() == kBroadcast) {
        std::lock_guard lock(mutex_);
        routing_to_client_locked(p.packet.id(), spec_.node_num,
                                 heard ? meshtastic::Routing::NONE : meshtastic::Routing::MAX_RETRANSMIT,
                                 p.packet.channel());
    }
    // Start the acknowledgement timer of an addressed packet when its transmission ends.
    if (p.transmitter == spec_.node_num && p.packet.from() == spec_.node_num && p.packet.want_ack() &&
        p.packet.to() != kBroadcast) {
        std::uint64_t gen;
        {
            std::lock_guard lock(mutex_);
            auto it = pending_acks_.find(p.packet.id());
            if (it == pending_acks_.end()) return;
            gen = it->second.generation;
        }
        auto answer = sim_.transmission_time(*this, kRadioHeaderBytes + 8);
        // Time for the answer to be made and to travel: the fixed time-out, two air times of a
        // short answer and, with managed relaying, 56 slots (8 + 16 + 32) for boards that wait
        // before they relay.
        Clock::duration wait = sim_.options().ack_timeout + 2 * answer;
        if (!sim_.options().relay_all) wait += kAckWaitSlots * sim_.slot_time(*this);
        std::uint32_t id = p.packet.id();
        sim_.schedule(wait, [this, id, gen] { on_ack_timeout(id, gen); });
    }
}

// Timers are not cancelled; one whose entry is gone or has a newer generation does nothing. With
// three retransmissions allowed, retries_left goes from 3 to 0 over three repeats, and the fourth
// time-out reports MAX_RETRANSMIT. on_tx_done() starts the next timer once a repeat has been sent.
void Board::on_ack_timeout(std::uint32_t packet_id, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    auto it = pending_acks_.find(packet_id);
    if (it == pending_acks_.end() || it->second.generation != generation) return;
    if (it->second.retries_left <= 0) {
        std::uint32_t ch = it->second.packet.channel();
        pending_acks_.erase(it);
        routing_to_client_locked(packet_id, spec_.node_num, meshtastic::Routing::MAX_RETRANSMIT, ch);
        return;
    }
    --it->second.retries_left;
    it->second.generation = ++ack_generation_;
    auto& pk = it->second.packet;
    // The refusal has told the client DUTY_CYCLE_LIMIT, so the entry goes and no second error
    // follows. It is erased after the call because pk refers into it.
    if (refuse_at_duty_cycle_locked(pk, false)) {
        pending_acks_.erase(it);
        return;
    }
    if (it->second.retries_left == 0 && pk.next_hop() != 0) {
        // The last try goes out flooded, and the next hop that failed is forgotten.
        pk.set_next_hop(0);
        next_hops_.erase(pk.to());
    }
    const auto& c = channels_[pk.channel() < 8 ? pk.channel() : 0];
    transmit_locked(AirPacket{pk, channel_name_locked(c), c.settings().psk(), spec_.node_num});
}

// link is null for packets that came by MQTT, and the SNR is then left as it was. hops_away is
// what has been used up: hop_start 3 and hop_limit 1 make 2. The test before it keeps the unsigned
// subtraction from wrapping.
void Board::note_heard_locked(const meshtastic::MeshPacket& p, const LinkSpec* link) {
    if (p.from() == spec_.node_num || p.from() == 0) return;
    auto& n = nodes_[p.from()];
    n.set_num(p.from());
    n.set_last_heard(static_cast<std::uint32_t>(std::time(nullptr)));
    if (link) n.set_snr(link->snr);
    n.set_via_mqtt(p.via_mqtt());
    if (p.hop_start() >= p.hop_limit()) n.set_hops_away(p.hop_start() - p.hop_limit());
    if (p.has_decoded() && p.decoded().portnum() == meshtastic::NODEINFO_APP) {
        meshtastic::User u;
        if (u.ParseFromString(p.decoded().payload())) *n.mutable_user() = u;
    }
}

// Takes one copy of a packet from a neighbour. The first copy is delivered, acknowledged or
// relayed as fits; later ones just steer the relay state in duplicate_locked(). p is the copy for
// this board's client, with reception data and local channel index, while ap goes to the relay
// code as it came.
void Board::on_air(const AirPacket& ap, const LinkSpec& link) {
    std::lock_guard lock(mutex_);
    const auto& in = ap.packet;
    const bool managed = !sim_.options().relay_all;
    auto key = std::make_pair(in.from(), in.id());
    // Own packet rebroadcast by a neighbour, or a copy heard before.
    if (in.from() == spec_.node_num || seen_.count(key) != 0) {
        if (managed) duplicate_locked(ap, link);
        return;
    }
    seen_.insert(key);
    seen_order_.push_back(key);
    while (seen_order_.size() > kSeenLimit) {
        seen_.erase(seen_order_.front());
        seen_order_.pop_front();
    }
    auto ch = channel_index_locked(ap.channel_name, ap.channel_psk);
    meshtastic::MeshPacket p = in;
    p.set_rx_time(static_cast<std::uint32_t>(std::time(nullptr)));
    p.set_rx_snr(link.snr);
    p.set_rx_rssi(link.rssi);
    p.set_relay_node(ap.transmitter & 0xFF);
    if (ch) {
        // Boards may keep the same channel in different slots, so the number is replaced by this
        // board's own.
        p.set_channel(static_cast<std::uint32_t>(*ch));
        note_heard_locked(p, &link);
        if (managed && p.decoded().request_id() != 0) answer_heard_locked(p, ap.transmitter);
        bool for_us = p.to() == spec_.node_num || p.to() == kBroadcast;
        if (p.to() == spec_.node_num && p.decoded().portnum() == meshtastic::ROUTING_APP) {
            // A routing answer ends the retries whether it reports an error or an acknowledgement.
            auto it = pending_acks_.find(p.decoded().request_id());
            if (it != pending_acks_.end()) pending_acks_.erase(it);
        }
        if (for_us) {
            deliver_packet_locked(p);
            if (channels_[static_cast<std::size_t>(*ch)].settings().uplink_enabled()) mqtt_uplink_locked(p, *ch);
        }
        if (p.to() == spec_.node_num && p.want_ack()) {
            if (past_duty_cycle_locked()) return;
            meshtastic::Routing r;
            r.set_error_reason(meshtastic::Routing::NONE);
            meshtastic::MeshPacket ack;
            ack.set_from(spec_.node_num);
            ack.set_to(p.from());
            ack.set_id(new_packet_id_locked());
            ack.set_channel(p.channel());
            // The acknowledgement gets the hops the request started with, which were enough to get
            // here; 0 falls back to the configured limit.
            ack.set_hop_limit(p.hop_start() > 0 ? p.hop_start() : config_.lora().hop_limit());
            ack.set_hop_start(ack.hop_limit());
            if (managed) ack.set_next_hop(next_hop_locked(ack.to()));
            ack.set_priority(meshtastic::MeshPacket::ACK);
            auto* d = ack.mutable_decoded();
            d->set_portnum(meshtastic::ROUTING_APP);
            d->set_payload(r.SerializeAsString());
            d->set_request_id(p.id());
            seen_.insert({ack.from(), ack.id()});
            seen_order_.push_back({ack.from(), ack.id()});
            transmit_locked(AirPacket{ack, ap.channel_name, ap.channel_psk, spec_.node_num});
            return;
        }
        if (p.to() == spec_.node_num) return;
    }
    // Reached also for packets on channels this board does not have: they are relayed unread.
    if (managed) {
        first_copy_locked(ap, link);
        return;
    }
    // relay_all: everything not addressed to this board, decodable or not, while hops are left.
    if (in.hop_limit() > 0 && spec_.role != meshtastic::Config_DeviceConfig_Role_CLIENT_MUTE) {
        if (past_duty_cycle_locked()) return;
        // Relays with no contention delay and no cancelling; seen_ and the falling hop limit are
        // what end the flood.
        AirPacket relay = ap;
        relay.packet.set_hop_limit(in.hop_limit() - 1);
        relay.transmitter = spec_.node_num;
        transmit_locked(std::move(relay));
    }
}

// ---------------------------------------------------------------------------------------------
// Relay rules (sim.h)

namespace {
// Roles that relay in the early slots and do not give up when another board relays first.
bool early_relayer(meshtastic::Config_DeviceConfig_Role role) {
    return role == meshtastic::Config_DeviceConfig_Role_ROUTER || role == meshtastic::Config_DeviceConfig_Role_REPEATER;
}
void add_relayer(std::vector<std::uint8_t>& relayers, std::uint8_t relayer) {
    if (std::find(relayers.begin(), relayers.end(), relayer) == relayers.end() && relayers.size() < kRelayersKept)
        relayers.push_back(relayer);
}
}  // namespace

// Finds or starts the record of a packet. A new key stands at the back of flood_order_, so
// trimming from the front cannot remove the record about to be returned. A later call may evict an
// older record, so do not keep the reference across calls.
Board::Flood& Board::flood_locked(const PacketKey& key) {
    auto [it, inserted] = floods_.try_emplace(key);
    if (inserted) {
        flood_order_.push_back(key);
        while (flood_order_.size() > kSeenLimit) {
            floods_.erase(flood_order_.front());
            flood_order_.pop_front();
        }
    }
    return floods_.find(key)->second;
}

std::uint8_t Board::next_hop(std::uint32_t destination) const {
    std::lock_guard lock(mutex_);
    return next_hop_locked(destination);
}

// 0 means no known next hop, or one equal to except, by which a relay avoids sending a packet back
// to the board it came from.
std::uint8_t Board::next_hop_locked(std::uint32_t to, std::uint8_t except) const {
    auto it = next_hops_.find(to);
    return it == next_hops_.end() || it->second == except ? 0 : it->second;
}

// Weak signals get small windows, so boards far from the sender tend to relay first. SNR 10 gives
// cw 8, -5 gives 15 * 5 / 30 + 3 = 5 and -20 gives 3. Early relayers draw from 0 to 2 * cw - 1, at
// most slot 15. The others start at slot 16: 16 to 23 at cw 3, 16 to 271 at cw 8. An early relayer
// therefore draws the lower slot.
Clock::duration Board::contention_delay_locked(float snr) {
    // Arduino's map() on the integer SNR, as the firmware computes it, kept inside the window.
    const long s = static_cast<long>(snr);
    const int cw =
        std::clamp(static_cast<int>((s - kSnrMin) * (kCwMax - kCwMin) / (kSnrMax - kSnrMin) + kCwMin), kCwMin, kCwMax);
    const int slots = early_relayer(spec_.role)
                          ? std::uniform_int_distribution<int>(0, 2 * cw - 1)(relay_rng_)
                          : 2 * kCwMax + std::uniform_int_distribution<int>(0, (1 << cw) - 1)(relay_rng_);
    return slots * sim_.slot_time(*this);
}

// The record is made even when nothing is relayed, because duplicate_locked() and
// answer_heard_locked() look it up later. A copy straight from its origin adds no relayer.
void Board::first_copy_locked(const AirPacket& ap, const LinkSpec& link) {
    const auto& in = ap.packet;
    auto& f = flood_locked({in.from(), in.id()});
    f.next_hop = static_cast<std::uint8_t>(in.next_hop());
    if (ap.transmitter != in.from()) add_relayer(f.relayers, static_cast<std::uint8_t>(ap.transmitter & 0xFF));
    maybe_relay_locked(ap, link, f);
}

// A further copy can call for a relay or against one. If its next hop has turned to 0, or the
// origin itself sends again with its hops unused, the packet did not get through and is relayed
// again unless a relay is pending. Otherwise a pending relay is given up, except by early relayers
// and by a board named as next hop.
void Board::duplicate_locked(const AirPacket& ap, const LinkSpec& link) {
    const auto& in = ap.packet;
    const PacketKey key{in.from(), in.id()};
    const bool relayed = ap.transmitter != in.from();
    if (in.from() == spec_.node_num) {
        // Who relayed the own packet: what the next hop is learnt against.
        if (relayed) add_relayer(flood_locked(key).relayers, static_cast<std::uint8_t>(ap.transmitter & 0xFF));
        return;
    }
    auto it = floods_.find(key);
    if (it == floods_.end()) return;  // addressed to this board, or long forgotten
    Flood& f = it->second;
    if (relayed) add_relayer(f.relayers, static_cast<std::uint8_t>(ap.transmitter & 0xFF));
    const bool fallback = f.next_hop != 0 && in.next_hop() == 0;
    const bool repeated = !relayed && in.hop_start() > 0 && in.hop_start() == in.hop_limit();
    if (fallback) f.next_hop = 0;
    const bool pending = f.relay == Flood::Relay::waiting || f.relay == Flood::Relay::queued;
    if (fallback || repeated) {
        if (!pending) maybe_relay_locked(ap, link, f);
        return;
    }
    if (pending && !f.named && !early_relayer(spec_.role)) cancel_relay_locked(key);
}

// Sets up a relay or leaves the record alone. A direct packet with a next hop is left to the board
// named. One without, or a broadcast, may be relayed here while hops are left, unless the role is
// CLIENT_MUTE.
void Board::maybe_relay_locked(const AirPacket& ap, const LinkSpec& link, Flood& f) {
    const auto& in = ap.packet;
    if (in.hop_limit() == 0 || spec_.role == meshtastic::Config_DeviceConfig_Role_CLIENT_MUTE) return;
    const bool direct = in.to() != kBroadcast;
    const bool named = direct && in.next_hop() == own_byte();
    if (direct && in.next_hop() != 0 && !named) return;  // another board is its next hop
    if (past_duty_cycle_locked()) return;
    AirPacket relay = ap;
    relay.packet.set_hop_limit(in.hop_limit() - 1);
    relay.transmitter = spec_.node_num;
    // The named board puts in its own next hop, or 0 to flood from here on if it knows none or
    // would send the packet back.
    if (named) relay.packet.set_next_hop(next_hop_locked(in.to(), static_cast<std::uint8_t>(ap.transmitter & 0xFF)));
    f.copy = std::move(relay);
    f.named = named;
    schedule_relay_locked({in.from(), in.id()}, f, link.snr, Clock::duration::zero());
}

// The new generation makes an earlier event for this packet void. The event holds the key, not the
// record, which may be evicted before it runs.
void Board::schedule_relay_locked(const PacketKey& key, Flood& f, float snr, Clock::duration after) {
    f.relay = Flood::Relay::waiting;
    f.generation = ++relay_generation_;
    const std::uint64_t generation = f.generation;
    sim_.schedule(after + contention_delay_locked(snr),
                  [this, key, generation, snr] { on_relay_due(key, generation, snr); });
}

// The state test catches cancelled relays, the generation replaced ones. If a board this one hears
// is on air, the relay waits for its end and draws a fresh delay, which leaves time to hear
// another board's relay and cancel.
void Board::on_relay_due(PacketKey key, std::uint64_t generation, float snr) {
    std::lock_guard lock(mutex_);
    auto it = floods_.find(key);
    if (it == floods_.end() || it->second.generation != generation || it->second.relay != Flood::Relay::waiting) return;
    const auto now = sim_.now();
    if (auto busy = sim_.busy_until(spec_.node_num, now)) {
        schedule_relay_locked(key, it->second, snr, *busy - now);
        return;
    }
    it->second.relay = Flood::Relay::queued;
    transmit_locked(it->second.copy);
}

// Returns whether a relay was really withdrawn. A waiting one needs no more than the state change,
// as on_relay_due() then ignores its event.
bool Board::cancel_relay_locked(const PacketKey& key) {
    auto it = floods_.find(key);
    if (it == floods_.end()) return false;
    Flood& f = it->second;
    if (f.relay == Flood::Relay::queued) {
        // Out of the queue unless it is on the air already.
        auto q = std::find_if(tx_queue_.begin() + (transmitting_ && !tx_queue_.empty() ? 1 : 0), tx_queue_.end(),
                              [&](const AirPacket& a) {
                                  return a.transmitter == spec_.node_num && a.packet.from() == key.first &&
                                         a.packet.id() == key.second;
                              });
        if (q == tx_queue_.end()) return false;
        tx_queue_.erase(q);
    } else if (f.relay != Flood::Relay::waiting) {
        return false;
    }
    f.relay = Flood::Relay::none;
    ++stats_.relays_cancelled;
    return true;
}

// An acknowledgement or reply `p` from its destination to the origin of the request it names.
void Board::answer_heard_locked(const meshtastic::MeshPacket& p, std::uint32_t transmitter) {
    const PacketKey request{p.to(), p.decoded().request_id()};
    const auto via = static_cast<std::uint8_t>(transmitter & 0xFF);
    auto it = floods_.find(request);
    const bool sent_it = p.to() == spec_.node_num || (it != floods_.end() && it->second.relay == Flood::Relay::sent);
    const bool via_relayed = it != floods_.end() && std::find(it->second.relayers.begin(), it->second.relayers.end(),
                                                              via) != it->second.relayers.end();
    const bool alone = it == floods_.end() || it->second.relayers.empty();
    // The next hop is the low byte of the board that passed the answer on, learnt if that board
    // relayed the request too and so works in both directions. If the answer came straight from
    // the destination, this board must have sent the request and heard no relay of it. 0 is left
    // out, as it means no next hop.
    if (p.from() != spec_.node_num && via != 0 && (via_relayed || (transmitter == p.from() && sent_it && alone))) {
        if (next_hops_.size() >= kSeenLimit && next_hops_.count(p.from()) == 0) next_hops_.erase(next_hops_.begin());
        next_hops_[p.from()] = via;
    }
    // An answer shows that the request has arrived, so a relay of it still pending is pointless.
    if (p.to() != spec_.node_num) cancel_relay_locked(request);
}

// Publishes through the client: the envelope and its topic go out as a proxy message for the
// client to carry to the broker. Packets that came by MQTT are not sent back, which would loop.
void Board::mqtt_uplink_locked(const meshtastic::MeshPacket& p, int channel_index) {
    const auto& mq = module_config_.mqtt();
    if (!mq.enabled() || !mq.proxy_to_client_enabled() || !mqtt_uplink_ || p.via_mqtt()) return;
    const auto& c = channels_[static_cast<std::size_t>(channel_index)];
    std::string name = channel_name_locked(c);
    meshtastic::ServiceEnvelope env;
    meshtastic::MeshPacket* out = env.mutable_packet();
    *out = p;
    out->clear_decoded();
    // The packet id and sender go into the counter block, so both must stand unchanged in the
    // envelope for the other side to decrypt.
    out->set_encrypted(channel_crypt(c.settings().psk(), p.id(), p.from(), p.decoded().SerializeAsString()));
    // The slot number is local; mqtt_downlink_locked() finds the channel by the name in the
    // envelope.
    out->set_channel(0);
    env.set_channel_id(name);
    env.set_gateway_id(frame_forge::meshtastic_node_id(spec_.node_num));
    meshtastic::FromRadio m;
    auto* pm = m.mutable_mqttclientproxymessage();
    pm->set_topic(mq.root() + "/2/e/" + name + "/" + frame_forge::meshtastic_node_id(spec_.node_num));
    pm->set_data(env.SerializeAsString());
    pm->set_retained(false);
    ++stats_.mqtt_uplinks;
    deliver_locked(m);
}

// Counted before the tests, so ignored messages are in the number too. Packets from this node are
// its own uplinks coming back and are dropped. The first enabled channel with the envelope's name
// and downlink on supplies the key.
void Board::mqtt_downlink_locked(const meshtastic::MqttClientProxyMessage& m) {
    ++stats_.mqtt_downlinks;
    if (!m.has_data()) return;
    meshtastic::ServiceEnvelope env;
    if (!env.ParseFromString(m.data()) || !env.has_packet()) return;
    const auto& pk = env.packet();
    if (pk.from() == spec_.node_num) return;
    std::optional<int> ch;
    std::string psk;
    for (const auto& c : channels_) {
        if (c.role() != meshtastic::Channel::DISABLED && channel_name_locked(c) == env.channel_id() &&
            c.settings().downlink_enabled()) {
            ch = c.index();
            psk = c.settings().psk();
            break;
        }
    }
    if (!ch) return;
    meshtastic::MeshPacket p = pk;
    if (pk.has_encrypted()) {
        meshtastic::Data d;
        if (!d.ParseFromString(channel_crypt(psk, pk.id(), pk.from(), pk.encrypted()))) return;
        *p.mutable_decoded() = d;
    }
    if (!p.has_decoded()) return;
    auto key = std::make_pair(p.from(), p.id());
    // A packet heard on air as well is taken once, whichever way it came first.
    if (seen_.count(key) != 0) return;
    seen_.insert(key);
    seen_order_.push_back(key);
    p.set_via_mqtt(true);
    p.set_channel(static_cast<std::uint32_t>(*ch));
    p.set_rx_time(static_cast<std::uint32_t>(std::time(nullptr)));
    note_heard_locked(p, nullptr);
    if (p.to() == spec_.node_num || p.to() == kBroadcast) deliver_packet_locked(p);
    if (p.to() != spec_.node_num && p.hop_limit() > 0 && !past_duty_cycle_locked()) {
        const auto& c = channels_[static_cast<std::size_t>(*ch)];
        transmit_locked(AirPacket{p, channel_name_locked(c), c.settings().psk(), spec_.node_num});
    }
}

// Broadcasts the board's user on channel 0, from which note_heard_locked() on boards sharing that
// channel fills their node lists.
void Board::announce() {
    std::lock_guard lock(mutex_);
    if (past_duty_cycle_locked()) return;
    meshtastic::MeshPacket p;
    p.set_from(spec_.node_num);
    p.set_to(kBroadcast);
    p.set_id(new_packet_id_locked());
    p.set_hop_limit(config_.lora().hop_limit());
    p.set_hop_start(p.hop_limit());
    auto* d = p.mutable_decoded();
    d->set_portnum(meshtastic::NODEINFO_APP);
    d->set_payload(user_locked().SerializeAsString());
    seen_.insert({p.from(), p.id()});
    seen_order_.push_back({p.from(), p.id()});
    const auto& c = channels_[0];
    transmit_locked(AirPacket{p, channel_name_locked(c), c.settings().psk(), spec_.node_num});
}

// tx_log_ is in time order, so the walk from the newest stops at the first one too old. A
// transmission that ended after since counts with its whole air time.
double Board::air_sent_since_locked(Clock::time_point since) const {
    double seconds = 0;
    for (auto it = tx_log_.rbegin(); it != tx_log_.rend() && it->first > since; ++it) seconds += it->second;
    return seconds;
}

void Board::air_metrics_locked(meshtastic::DeviceMetrics& m) {
    m.set_air_util_tx(static_cast<float>(duty_cycle_used_locked(Clock::now())));
    m.set_channel_utilization(channel_utilization_);
}

// Sums what the boards audible here have sent, locking one board at a time. telemetry_tick() calls
// it before taking its own mutex_, so two board mutexes are not held together. Link loss is left
// out of account.
double Board::heard_air_seconds(Clock::time_point since) {
    double seconds = 0;
    for (Board* b : sim_.boards()) {
        if (b == this || !sim_.hears(b->node_num(), node_num())) continue;
        std::lock_guard lock(b->mutex_);
        seconds += b->air_sent_since_locked(since);
    }
    return seconds;
}

// The firmware's device telemetry to its client: the own node's metrics, once an interval.
void Board::telemetry_tick() {
    const auto interval = sim_.options().telemetry_interval;
    if (interval.count() <= 0) return;
    constexpr std::chrono::seconds minute{60};
    // A simulated minute back in real time: at scale 0.1 that is 6 real seconds.
    const auto since = Clock::now() - sim_.scaled(minute);
    const double heard = heard_air_seconds(since);
    {
        std::lock_guard lock(mutex_);
        const double busy = heard + air_sent_since_locked(since);
        // 6 s of air in that minute make 10 percent. Transmissions of different boards can overlap
        // and add up to more than the minute, hence the cap.
        channel_utilization_ = static_cast<float>(std::min(100.0, 100.0 * busy / static_cast<double>(minute.count())));
        if (telemetry_reports_ && client_ && !client_->closed() && !hung_) {
            meshtastic::Telemetry t;
            t.set_time(static_cast<std::uint32_t>(std::time(nullptr)));
            auto* metrics = t.mutable_device_metrics();
            metrics->set_battery_level(101);
            air_metrics_locked(*metrics);
            meshtastic::MeshPacket p;
            p.set_from(spec_.node_num);
            p.set_to(kBroadcast);
            p.set_id(new_packet_id_locked());
            p.set_channel(0);
            p.set_rx_time(t.time());
            auto* d = p.mutable_decoded();
            d->set_portnum(meshtastic::TELEMETRY_APP);
            d->set_payload(t.SerializeAsString());
            ++stats_.telemetry_reports;
            meshtastic::FromRadio m;
            *m.mutable_packet() = p;
            deliver_locked(m);
        }
    }
    // Scheduled again whether or not a report went out, so reports resume once a client is there.
    sim_.schedule(sim_.scaled(interval), [this] { telemetry_tick(); });
}

// ---------------------------------------------------------------------------------------------
// Simulator

Simulator::Simulator(AirOptions options) : options_(options), airtime_(options.airtime), rng_(options.seed) {
    scheduler_ = std::jthread([this](std::stop_token st) { run(st); });
}

// The scheduler ends first, since its events hold plain pointers to boards. The boards are then
// destroyed without mutex_: a board's destructor waits for its client's threads, which may be
// inside schedule() and need that mutex.
Simulator::~Simulator() {
    scheduler_.request_stop();
    cv_.notify_all();
    scheduler_.join();
    std::map<std::uint32_t, std::unique_ptr<Board>> boards;
    {
        std::lock_guard lock(mutex_);
        boards.swap(boards_);
    }
    boards.clear();
}

// The board is built and announced outside the lock, as announce() leads to schedule(), which
// takes mutex_ itself. The map holds boards by unique_ptr, so the returned reference stays valid
// as more are added. A bad or repeated node number throws.
Board& Simulator::add_board(BoardSpec spec) {
    if (spec.node_num == 0 || spec.node_num == kBroadcast) throw std::invalid_argument("meshsim: bad node number");
    auto b = std::make_unique<Board>(*this, spec);
    Board* raw = b.get();
    {
        std::lock_guard lock(mutex_);
        if (boards_.count(spec.node_num) != 0) throw std::invalid_argument("meshsim: node number in use");
        boards_[spec.node_num] = std::move(b);
    }
    if (spec.announce_on_start) raw->announce();
    if (options_.telemetry_interval.count() > 0)
        schedule(scaled(options_.telemetry_interval), [raw] { raw->telemetry_tick(); });
    return *raw;
}

Board& Simulator::board(std::uint32_t node_num) {
    std::lock_guard lock(mutex_);
    auto it = boards_.find(node_num);
    if (it == boards_.end()) throw std::out_of_range("meshsim: no such board");
    return *it->second;
}

std::vector<Board*> Simulator::boards() {
    std::vector<Board*> out;
    std::lock_guard lock(mutex_);
    for (auto& [n, b] : boards_) out.push_back(b.get());
    return out;
}

// Sets how to hears from; the other direction keeps its own entry, so links can be one-sided.
void Simulator::set_link(std::uint32_t from, std::uint32_t to, LinkSpec link) {
    std::lock_guard lock(mutex_);
    links_[{from, to}] = link;
}

void Simulator::set_link_both(std::uint32_t a, std::uint32_t b, LinkSpec link) {
    set_link(a, b, link);
    set_link(b, a, link);
}

void Simulator::set_airtime(bool on) { airtime_ = on; }

void Simulator::announce_all() {
    for (Board* b : boards()) b->announce();
}

// Takes no lock: callers hold mutex_. A pair without an entry gets the default link, heard or not
// by the everyone_hears option.
LinkSpec Simulator::link(std::uint32_t from, std::uint32_t to) const {
    auto it = links_.find({from, to});
    if (it != links_.end()) return it->second;
    LinkSpec l;
    l.hears = options_.everyone_hears;
    return l;
}

std::vector<std::pair<Board*, LinkSpec>> Simulator::receivers(std::uint32_t from) {
    std::vector<std::pair<Board*, LinkSpec>> out;
    std::lock_guard lock(mutex_);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    for (auto& [num, b] : boards_) {
        if (num == from) continue;
        LinkSpec l = link(from, num);
        if (!l.hears) continue;
        // coin lies in [0, 1), so a loss of 1 drops every packet. At 0 no number is drawn.
        if (l.loss > 0 && coin(rng_) < l.loss) continue;
        out.emplace_back(b.get(), l);
    }
    return out;
}

Clock::duration Simulator::transmission_time(const Board& board, std::size_t bytes_on_air) const {
    if (!airtime_) return Clock::duration::zero();
    double s = lora_airtime_seconds(board.spec_.preset, bytes_on_air) * options_.airtime_scale;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

Clock::duration Simulator::slot_time(const Board& board) const {
    if (!airtime_) return kZeroTimeSlot;
    const auto m = modem_settings(board.spec_.preset);
    // A symbol lasts 2^SF / bandwidth: spreading factor 11 at 250 kHz gives 2048 / 250000 s =
    // 8.192 ms. The slot is then 2.5 * 8.192 + 7.6 = 28.08 ms, times the scale, and at least
    // kZeroTimeSlot.
    const double symbol_ms = std::ldexp(1.0, m.spreading_factor) / m.bandwidth_hz * 1000.0;
    const double slot_s = (2.5 * symbol_ms + 0.2 + 0.4 + 7.0) / 1000.0 * options_.airtime_scale;
    return std::max<Clock::duration>(
        kZeroTimeSlot, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(slot_s)));
}

// Events scheduled from within an event count from its due time, so a chain of delays does not
// pick up the scheduler's lateness. Other threads, and the scheduler of another simulator, get the
// clock.
Clock::time_point Simulator::now() const { return t_scheduler_of == this ? t_event_at : Clock::now(); }

void Simulator::note_on_air(std::uint32_t board, Clock::time_point until) {
    std::lock_guard lock(mutex_);
    on_air_until_[board] = until;
}

// The latest end among the boards the listener hears, itself left out, or nothing when the channel
// is free. Another transmission may begin before that time, so on_relay_due() asks again after
// waiting.
std::optional<Clock::time_point> Simulator::busy_until(std::uint32_t listener, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> out;
    for (const auto& [num, until] : on_air_until_) {
        // A transmission that ends (or, without air time, is made) at `at` still counts.
        if (num == listener || until < at || !link(num, listener).hears) continue;
        if (!out || until > *out) out = until;
    }
    return out;
}

// The window in real time: 3600 s at scale 0.01 pass in 36 s. A scale of 0 or less counts as 1.
Clock::duration Simulator::duty_cycle_window() const {
    const double scale = options_.airtime_scale > 0 ? options_.airtime_scale : 1.0;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(options_.duty_cycle_window.count()) * scale));
}

Clock::duration Simulator::scaled(std::chrono::seconds simulated) const {
    const double scale = options_.airtime_scale > 0 ? options_.airtime_scale : 1.0;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(simulated.count()) * scale));
}

bool Simulator::hears(std::uint32_t from, std::uint32_t to) const {
    std::lock_guard lock(mutex_);
    return link(from, to).hears;
}

void Simulator::schedule(Clock::duration delay, std::function<void()> fn) {
    {
        const auto from = now();
        std::lock_guard lock(mutex_);
        events_.push(Event{from + delay, seq_++, std::move(fn)});
    }
    cv_.notify_all();
}

// Waits until the scheduler has run an event due now; later ones stay pending. It must not be
// called on the scheduler thread, which would wait for itself.
void Simulator::sync() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    schedule(Clock::duration::zero(), [&] {
        // Notifying with m held keeps sync() from returning, and cv from being destroyed, before
        // notify_all() is done.
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

// Runs one event at a time, so events of different boards do not overlap. The lock is dropped
// around fn(), which may schedule more events and so need the mutex.
void Simulator::run(std::stop_token stop) {
    t_scheduler_of = this;
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (events_.empty()) {
            cv_.wait(lock, stop, [&] { return !events_.empty(); });
            continue;
        }
        auto at = events_.top().at;
        if (Clock::now() < at) {
            // Wakes early for a newly added event that is due sooner, and the loop then looks at
            // the top again. Otherwise the wait lasts until the due time or a stop request.
            cv_.wait_until(lock, stop, at, [&] { return !events_.empty() && events_.top().at < at; });
            continue;
        }
        auto fn = events_.top().fn;
        events_.pop();
        lock.unlock();
        t_event_at = at;
        fn();
        lock.lock();
    }
}

}  // namespace vesk::meshsim
