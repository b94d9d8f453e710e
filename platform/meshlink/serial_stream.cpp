/*
 * Opens serial ports as byte streams for the link layer and lists the USB ones. SerialPort::open
 * tries libserialport first and falls back to a plain terminal descriptor, then hands the open
 * handle to a SerialStream, which owns it from there. Reads and writes loop over bounded waits and
 * recheck an atomic shutdown flag and a deadline between them. Shutdown only raises that flag; the
 * handle is released by close, after readers and writers are done.
 */
#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "platform/meshlink/link.h"

namespace vesk::meshlink {
namespace {

// libserialport allocates the message, so it is copied before being freed. Call this right after
// the failing call, since the text reflects the last system error.
std::string sp_text(const char* what) {
    char* msg = sp_last_error_message();
    std::string out = std::string(what) + ": " + (msg != nullptr ? msg : "error");
    sp_free_error_message(msg);
    return out;
}

// An open serial port. Ports that libserialport knows (those the kernel lists as serial
// devices) go through it; any other terminal device (a pseudo-terminal, some virtual
// adapters, which libserialport refuses to open) is driven directly with termios, with the
// same settings. Reads and writes wait in short slices so that a shutdown is seen within
// 100 ms; failures raise net::Error with the device's text.
class SerialStream final : public net::Stream {
public:
    // Takes ownership of a port that is already open; close both closes and frees it.
    explicit SerialStream(sp_port* port) : port_(port) {}
    explicit SerialStream(net::UniqueFd fd) : fd_(std::move(fd)) {}
    ~SerialStream() override { close(); }

    // Returns at least one byte, or 0 once shut down. With no read timeout the deadline is the
    // clock's maximum, so the loop ends only on data, shutdown or an error.
    std::size_t read_some(std::uint8_t* buf, std::size_t max) override {
        const auto deadline = read_timeout_ ? Clock::now() + to_duration(*read_timeout_) : Clock::time_point::max();
        for (;;) {
            if (shut_) return 0;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // The lower bound of 1 matters: libserialport takes a timeout of 0 as waiting forever.
            // With 250 ms left the slice is 100; with nothing left it is 1, so even a zero timeout
            // polls the device once before Timeout is thrown.
            const long slice = std::min<long>(std::max<long>(left, 1), 100);
            const std::size_t n = read_slice(buf, max, slice);
            if (shut_) return 0;
            if (n > 0) return n;
            if (Clock::now() >= deadline) throw net::Timeout("serial read", "timed out");
        }
    }

    using net::Stream::write_all;
    // Returns once every byte is accepted. A Timeout or Error may come after part of the data has
    // gone out, and the caller is not told how much.
    void write_all(std::span<const std::uint8_t> bytes) override {
        const auto deadline = write_timeout_ ? Clock::now() + to_duration(*write_timeout_) : Clock::time_point::max();
        std::size_t off = 0;
        while (off < bytes.size()) {
            if (shut_) throw net::Error("link closed");
            // Checked before each attempt, so a zero timeout throws before anything is written.
            if (Clock::now() >= deadline) throw net::Timeout("serial write", "timed out");
            if (port_ != nullptr) {
                sp_return n = sp_blocking_write(port_, bytes.data() + off, bytes.size() - off, 1000);
                if (n < 0) throw net::Error(sp_text("serial write"));
                // The count may fall short of the request when the call times out; the loop goes
                // on from the new offset.
                off += static_cast<std::size_t>(n);
                continue;
            }
            ssize_t n = ::write(fd_.get(), bytes.data() + off, bytes.size() - off);
            if (n > 0) {
                off += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                // The descriptor is non-blocking, so a full output queue shows up as EAGAIN. The
                // result of poll is not needed, because the loop rechecks the flag and the
                // deadline and then tries the write again.
                pollfd p{fd_.get(), POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else {
                throw net::Error(std::string("serial write: ") + std::strerror(errno));
            }
        }
    }

    void set_read_timeout(std::optional<double> seconds) override { read_timeout_ = seconds; }
    void set_write_timeout(std::optional<double> seconds) override { write_timeout_ = seconds; }
    // Touches no handle, so another thread may call it while a read or write is in progress.
    void shutdown() noexcept override { shut_ = true; }
    // The stream's owner closes it once no reader or writer uses it.
    void close() noexcept override {
        // Safe to repeat, as when the destructor follows an explicit close: port_ is null by then
        // and the descriptor is already reset.
        shut_ = true;
        if (port_ != nullptr) {
            sp_close(port_);
            sp_free_port(port_);
            port_ = nullptr;
        }
        fd_.reset();
    }

private:
    using Clock = std::chrono::steady_clock;
    // Negative seconds count as zero, giving a deadline that has already arrived.
    static Clock::duration to_duration(double seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(seconds, 0.0)));
    }

    // Up to `max` bytes within `slice_ms`; 0 when none came.
    std::size_t read_slice(std::uint8_t* buf, std::size_t max, long slice_ms) {
        if (port_ != nullptr) {
            sp_return n = sp_blocking_read(port_, buf, max, static_cast<unsigned>(slice_ms));
            if (shut_) return 0;
            if (n < 0) throw net::Error(sp_text("serial read"));
            return static_cast<std::size_t>(n);
        }
        if (!fd_) throw net::Error("link closed");
        pollfd p{fd_.get(), POLLIN, 0};
        int pr = ::poll(&p, 1, static_cast<int>(slice_ms));
        // A signal that interrupts poll counts as an empty slice, and read_some simply tries
        // again.
        if (shut_ || pr <= 0) return 0;
        ssize_t n = ::read(fd_.get(), buf, max);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        // Poll also wakes for a hang-up or device error; the read then returns 0 or fails, which
        // ends the stream instead of spinning.
        throw net::Error(n == 0 ? "serial port closed" : std::string("serial read: ") + std::strerror(errno));
    }

    // An open stream holds either port_ or fd_, and a non-null port_ selects the libserialport
    // path.
    sp_port* port_ = nullptr;
    net::UniqueFd fd_;
    std::atomic<bool> shut_{false};
    std::optional<double> read_timeout_;   // reader thread
    std::optional<double> write_timeout_;  // writer thread
};

class SerialPort final : public StreamPort {
public:
    explicit SerialPort(std::string name) : name_(std::move(name)) {}

    // The wake-up is not consulted here. An interrupt during the open takes effect afterwards,
    // when StreamLink shuts the fresh stream down.
    std::unique_ptr<net::Stream> open(const net::Wake&) override {
        sp_port* p = nullptr;
        if (sp_get_port_by_name(name_.c_str(), &p) == SP_OK) {
            if (sp_open(p, SP_MODE_READ_WRITE) != SP_OK) {
                // The error text is fetched before sp_free_port, which might disturb the last
                // system error.
                std::string err = sp_text(("cannot open " + name_).c_str());
                sp_free_port(p);
                throw LinkError(err);
            }
            sp_set_baudrate(p, 115200);
            sp_set_bits(p, 8);
            sp_set_parity(p, SP_PARITY_NONE);
            sp_set_stopbits(p, 1);
            sp_set_flowcontrol(p, SP_FLOWCONTROL_NONE);
            return std::make_unique<SerialStream>(p);
        }
        // O_NOCTTY keeps the device from becoming the process's controlling terminal. O_NONBLOCK
        // avoids waiting for a carrier on open and gives the write loop its EAGAIN.
        net::UniqueFd fd(::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        if (!fd) throw LinkError("cannot open " + name_ + ": " + std::strerror(errno));
        termios t{};
        // Doubles as the test for a terminal: it fails on a regular file, for instance.
        if (::tcgetattr(fd.get(), &t) != 0) {
            throw LinkError(name_ + " is not a serial port: " + std::strerror(errno));
        }
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, B115200);
        ::cfsetospeed(&t, B115200);
        // CLOCAL ignores the modem status lines and CREAD enables the receiver.
        t.c_cflag |= CLOCAL | CREAD;
        ::tcsetattr(fd.get(), TCSANOW, &t);
        return std::make_unique<SerialStream>(std::move(fd));
    }

    LinkKind kind() const override { return LinkKind::serial; }
    std::string describe() const override { return name_; }
    // The firmware wakes its serial API on a run of START2 bytes.
    Bytes preamble() const override { return Bytes(32, 0xC3); }

private:
    std::string name_;
};

// USB vendors of the boards Meshtastic runs on (RAK, Espressif, Silicon Labs, WCH, FTDI,
// Adafruit, Raspberry Pi, Nordic).
constexpr int kBoardVendors[] = {0x239a, 0x303a, 0x10c4, 0x1a86, 0x0403, 0x2e8a, 0x1915};

}  // namespace

// Nothing is opened here, so a bad name shows up as LinkError from open.
std::unique_ptr<StreamPort> make_serial_stream(std::string port_name) {
    return std::make_unique<SerialPort>(std::move(port_name));
}

// Lists USB ports only, those with a known vendor id first, each group in the library's order. A
// failed listing looks the same as no ports.
std::vector<std::string> find_serial_ports() {
    std::vector<std::string> preferred, other;
    sp_port** list = nullptr;
    if (sp_list_ports(&list) != SP_OK) return {};
    for (sp_port** p = list; *p != nullptr; ++p) {
        if (sp_get_port_transport(*p) != SP_TRANSPORT_USB) continue;
        int vid = 0, pid = 0;
        sp_get_port_usb_vid_pid(*p, &vid, &pid);
        // Copied into a string because the name belongs to the list freed below.
        std::string name = sp_get_port_name(*p);
        // Vendor id 0 is not in the table, so a port whose ids stay at their initial zeros lands
        // in the second group.
        bool known = std::find(std::begin(kBoardVendors), std::end(kBoardVendors), vid) != std::end(kBoardVendors);
        (known ? preferred : other).push_back(name);
    }
    sp_free_port_list(list);
    preferred.insert(preferred.end(), other.begin(), other.end());
    return preferred;
}

}  // namespace vesk::meshlink
