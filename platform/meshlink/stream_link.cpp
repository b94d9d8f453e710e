#include <atomic>
#include <cassert>
#include <deque>
#include <mutex>

#include "platform/meshlink/link.h"
#include "platform/meshlink/stream_codec.h"

namespace vesk::meshlink {
namespace {

// A Link over a StreamPort's streams. The current stream is shared: a sender keeps
// the one it writes alive while the reader thread opens the next; `interrupt` shuts
// the current one down (waking a blocked read or write) and signals the wake-up that
// ends a pending open.
class StreamLink final : public Link {
public:
    explicit StreamLink(std::unique_ptr<StreamPort> p) : port_(std::move(p)) {}

    void open() override {
        decoder_.reset();
        ready_.clear();
        {
            std::lock_guard lock(stream_mutex_);
            stream_.reset();
            interrupted_ = false;
            wake_.clear();
        }
        std::shared_ptr<net::Stream> fresh = port_->open(wake_);
        assert(fresh && "a port opens a stream or throws");
        {
            std::lock_guard lock(stream_mutex_);
            stream_ = fresh;
            if (interrupted_) stream_->shutdown();  // interrupted while opening: later calls fail
        }
        Bytes pre = port_->preamble();
        if (!pre.empty()) {
            std::lock_guard lock(write_mutex_);
            write(*fresh, pre);
        }
    }

    void send(const Bytes& to_radio) override {
        Bytes frame = encode_stream_frame(to_radio);
        auto s = current();
        std::lock_guard lock(write_mutex_);
        write(*s, frame);
    }

    std::optional<Bytes> receive(std::chrono::milliseconds timeout) override {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::shared_ptr<net::Stream> s;
        while (ready_.empty()) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return std::nullopt;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            std::uint8_t buf[1024];
            std::size_t n = 0;
            if (!s) s = current();
            try {
                s->set_read_timeout(
                    std::chrono::duration<double>(std::max(left, std::chrono::milliseconds(1))).count());
                n = s->read_some(buf, sizeof buf);
            } catch (const net::Timeout&) {
                if (interrupted_) throw LinkError("link closed");
                continue;
            } catch (const net::Error& e) {
                if (interrupted_) throw LinkError("link closed");
                throw LinkError(e.what());
            }
            if (interrupted_) throw LinkError("link closed");
            if (n == 0) throw LinkError("connection closed by the board");
            decoder_.feed(std::span<const std::uint8_t>(buf, n),
                          [this](std::span<const std::uint8_t> f) { ready_.emplace_back(f.begin(), f.end()); });
        }
        Bytes out = std::move(ready_.front());
        ready_.pop_front();
        return out;
    }

    void interrupt() override {
        std::lock_guard lock(stream_mutex_);
        interrupted_ = true;
        wake_.signal();
        if (stream_) stream_->shutdown();
    }

    LinkKind kind() const override { return port_->kind(); }
    std::string describe() const override { return port_->describe(); }

private:
    // The open stream; LinkError after an interrupt or before the first open.
    std::shared_ptr<net::Stream> current() {
        std::lock_guard lock(stream_mutex_);
        if (!stream_ || interrupted_) throw LinkError("link closed");
        return stream_;
    }

    void write(net::Stream& s, const Bytes& bytes) {
        if (interrupted_) throw LinkError("link closed");
        try {
            s.write_all(bytes);
        } catch (const net::Error& e) {
            if (interrupted_) throw LinkError("link closed");
            throw LinkError(e.what());
        }
    }

    std::unique_ptr<StreamPort> port_;
    net::Wake wake_;
    std::mutex stream_mutex_;  // guards stream_ and the interrupt's order against open
    std::shared_ptr<net::Stream> stream_;
    std::atomic<bool> interrupted_{false};
    std::mutex write_mutex_;
    StreamDecoder decoder_;    // reader thread only
    std::deque<Bytes> ready_;  // reader thread only
};

}  // namespace

std::unique_ptr<Link> make_stream_link(std::unique_ptr<StreamPort> port) {
    return std::make_unique<StreamLink>(std::move(port));
}

}  // namespace vesk::meshlink
