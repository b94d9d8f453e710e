/*
 * Sleeps in one poll() over an eventfd and, when one was given, the input descriptor, so a single
 * blocking call ends on a wake, on input or on the timeout.
 */
#include "platform/tui/input_wait.h"

#include <sys/eventfd.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace vesk::tui {

InputWait::InputWait(int input_fd) : input_fd_(input_fd), event_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (event_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

InputWait::~InputWait() { ::close(event_fd_); }

void InputWait::wake() noexcept {
    const std::uint64_t one = 1;
    // A full counter (never in practice) still leaves the fd readable.
    [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof one);
}

InputWait::Reason InputWait::wait(std::optional<std::chrono::milliseconds> timeout) {
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = pollfd{event_fd_, POLLIN, 0};
    if (input_fd_ >= 0) fds[n++] = pollfd{input_fd_, POLLIN, 0};
    int ms = -1;
    // A negative timeout becomes 0, since poll() would take it as "wait without end"; the cap of 1
    // << 30 ms, about 12 days, keeps the cast inside int.
    if (timeout) ms = timeout->count() < 0 ? 0 : static_cast<int>(std::min<long long>(timeout->count(), 1 << 30));
    int rc = ::poll(fds, n, ms);
    if (rc < 0) {
        if (errno == EINTR) return Reason::Interrupted;  // a signal (terminal resize): the loop looks again
        throw std::system_error(errno, std::generic_category(), "poll");
    }
    bool woken = (fds[0].revents & POLLIN) != 0;
    // Drained before the input is looked at, so a wait that returns Input or HangUp may have used
    // up a wake; the caller must look for posted work then too.
    if (woken) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(event_fd_, &count, sizeof count);
    }
    if (n > 1 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return Reason::HangUp;
    if (n > 1 && (fds[1].revents & POLLIN) != 0) return Reason::Input;
    if (woken) return Reason::Woken;
    return Reason::Timeout;
}

}  // namespace vesk::tui
