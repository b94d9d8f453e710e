#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/meshlink/link.h"

namespace vesk::meshlink {
namespace {

std::string sp_text(const char* what) {
    char* msg = sp_last_error_message();
    std::string out = std::string(what) + ": " + (msg != nullptr ? msg : "error");
    sp_free_error_message(msg);
    return out;
}

// A serial port. Ports that libserialport knows (those the kernel lists as serial devices)
// go through it; any other terminal device (a pseudo-terminal, some virtual adapters, which
// libserialport refuses to open) is driven directly with termios, with the same settings.
class SerialStream final : public ByteStream {
public:
    explicit SerialStream(std::string name) : name_(std::move(name)) {}
    ~SerialStream() override { release(); }

    void open() override {
        release();
        interrupted_ = false;
        sp_port* p = nullptr;
        if (sp_get_port_by_name(name_.c_str(), &p) == SP_OK) {
            if (sp_open(p, SP_MODE_READ_WRITE) != SP_OK) {
                std::string err = sp_text(("cannot open " + name_).c_str());
                sp_free_port(p);
                throw LinkError(err);
            }
            sp_set_baudrate(p, 115200);
            sp_set_bits(p, 8);
            sp_set_parity(p, SP_PARITY_NONE);
            sp_set_stopbits(p, 1);
            sp_set_flowcontrol(p, SP_FLOWCONTROL_NONE);
            port_ = p;
            return;
        }
        int fd = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) throw LinkError("cannot open " + name_ + ": " + std::strerror(errno));
        termios t{};
        if (::tcgetattr(fd, &t) != 0) {
            int err = errno;
            ::close(fd);
            throw LinkError(name_ + " is not a serial port: " + std::strerror(err));
        }
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, B115200);
        ::cfsetospeed(&t, B115200);
        t.c_cflag |= CLOCAL | CREAD;
        ::tcsetattr(fd, TCSANOW, &t);
        fd_ = fd;
    }

    std::size_t read_some(std::uint8_t* buf, std::size_t max, std::chrono::milliseconds timeout) override {
        // Short slices so that an interrupt is seen within 100 ms.
        auto slice = std::min<long>(std::max<long>(timeout.count(), 1), 100);
        if (interrupted_) throw LinkError("link closed");
        if (port_ != nullptr) {
            sp_return n = sp_blocking_read(port_, buf, max, static_cast<unsigned>(slice));
            if (interrupted_) throw LinkError("link closed");
            if (n < 0) throw LinkError(sp_text("serial read"));
            return static_cast<std::size_t>(n);
        }
        if (fd_ < 0) throw LinkError("link closed");
        pollfd p{fd_, POLLIN, 0};
        int pr = ::poll(&p, 1, static_cast<int>(slice));
        if (interrupted_) throw LinkError("link closed");
        if (pr <= 0) return 0;
        ssize_t n = ::read(fd_, buf, max);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        throw LinkError(n == 0 ? "serial port closed" : std::string("serial read: ") + std::strerror(errno));
    }

    void write_all(std::span<const std::uint8_t> bytes) override {
        std::size_t off = 0;
        while (off < bytes.size()) {
            if (interrupted_) throw LinkError("link closed");
            if (port_ != nullptr) {
                sp_return n = sp_blocking_write(port_, bytes.data() + off, bytes.size() - off, 1000);
                if (n < 0) throw LinkError(sp_text("serial write"));
                off += static_cast<std::size_t>(n);
                continue;
            }
            if (fd_ < 0) throw LinkError("link closed");
            ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
            if (n > 0) {
                off += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else {
                throw LinkError(std::string("serial write: ") + std::strerror(errno));
            }
        }
    }

    void interrupt() override { interrupted_ = true; }
    LinkKind kind() const override { return LinkKind::serial; }
    std::string describe() const override { return name_; }
    // The firmware wakes its serial API on a run of START2 bytes.
    Bytes preamble() const override { return Bytes(32, 0xC3); }

private:
    void release() {
        if (port_ != nullptr) {
            sp_close(port_);
            sp_free_port(port_);
            port_ = nullptr;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    std::string name_;
    std::atomic<sp_port*> port_{nullptr};
    std::atomic<int> fd_{-1};
    std::atomic<bool> interrupted_{false};
};

// USB vendors of the boards Meshtastic runs on (RAK, Espressif, Silicon Labs, WCH, FTDI,
// Adafruit, Raspberry Pi, Nordic).
constexpr int kBoardVendors[] = {0x239a, 0x303a, 0x10c4, 0x1a86, 0x0403, 0x2e8a, 0x1915};

}  // namespace

std::unique_ptr<ByteStream> make_serial_stream(std::string port_name) {
    return std::make_unique<SerialStream>(std::move(port_name));
}

std::vector<std::string> find_serial_ports() {
    std::vector<std::string> preferred, other;
    sp_port** list = nullptr;
    if (sp_list_ports(&list) != SP_OK) return {};
    for (sp_port** p = list; *p != nullptr; ++p) {
        if (sp_get_port_transport(*p) != SP_TRANSPORT_USB) continue;
        int vid = 0, pid = 0;
        sp_get_port_usb_vid_pid(*p, &vid, &pid);
        std::string name = sp_get_port_name(*p);
        bool known = std::find(std::begin(kBoardVendors), std::end(kBoardVendors), vid) != std::end(kBoardVendors);
        (known ? preferred : other).push_back(name);
    }
    sp_free_port_list(list);
    preferred.insert(preferred.end(), other.begin(), other.end());
    return preferred;
}

}  // namespace vesk::meshlink
