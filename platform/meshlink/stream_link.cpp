#include <deque>
#include <mutex>

#include "platform/meshlink/link.h"
#include "platform/meshlink/stream_codec.h"

namespace vesk::meshlink {
namespace {

class StreamLink final : public Link {
public:
    explicit StreamLink(std::unique_ptr<ByteStream> s) : stream_(std::move(s)) {}

    void open() override {
        decoder_.reset();
        ready_.clear();
        stream_->open();
        Bytes pre = stream_->preamble();
        if (!pre.empty()) {
            std::lock_guard lock(write_mutex_);
            stream_->write_all(pre);
        }
    }

    void send(const Bytes& to_radio) override {
        Bytes frame = encode_stream_frame(to_radio);
        std::lock_guard lock(write_mutex_);
        stream_->write_all(frame);
    }

    std::optional<Bytes> receive(std::chrono::milliseconds timeout) override {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (ready_.empty()) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return std::nullopt;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            std::uint8_t buf[1024];
            std::size_t n = stream_->read_some(buf, sizeof buf, std::max(left, std::chrono::milliseconds(1)));
            if (n == 0) continue;
            decoder_.feed(std::span<const std::uint8_t>(buf, n), [this](std::span<const std::uint8_t> f) {
                ready_.emplace_back(f.begin(), f.end());
            });
        }
        Bytes out = std::move(ready_.front());
        ready_.pop_front();
        return out;
    }

    void interrupt() override { stream_->interrupt(); }
    LinkKind kind() const override { return stream_->kind(); }
    std::string describe() const override { return stream_->describe(); }

private:
    std::unique_ptr<ByteStream> stream_;
    std::mutex write_mutex_;
    StreamDecoder decoder_;        // reader thread only
    std::deque<Bytes> ready_;      // reader thread only
};

}  // namespace

std::unique_ptr<Link> make_stream_link(std::unique_ptr<ByteStream> stream) {
    return std::make_unique<StreamLink>(std::move(stream));
}

}  // namespace vesk::meshlink
