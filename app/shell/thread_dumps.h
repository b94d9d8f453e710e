#pragma once
// Stacks of the process's threads, for the stall watchdog and the hang log.
//
// A thread's stack is read by sending it a real-time signal whose handler stores the return
// addresses (backtrace) into a slot of its own; the reader waits a short bound for the slot and
// then turns the addresses into (file, function, line): file is the shared object (or program)
// that holds the code, function the demangled symbol, line the offset into the function (no
// debug line tables are read). Reading a stack never stops the thread for longer than its
// handler runs and takes no lock that the thread may hold.
//
// The hang log: `arm_hang_log(fd)` installs the fatal-signal handler (the crashing thread's
// stack, then every other thread's, asked in turn with the capture signal under a bound, go to
// the file with async-signal-safe calls only; then the signal's default action) and starts
// the dump thread; `rearm_hang_dump(seconds)` sets the one-shot dump's deadline, after which the
// stacks of every thread are written once with plain write calls.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vesk::shell::stacks {

struct Frame {
    std::string file;      // shared object's base name
    std::string function;  // demangled, or "??"
    long line = 0;         // offset into the function
};

struct ThreadInfo {
    pid_t tid = 0;
    std::string name;  // from the kernel; empty when unknown
};

pid_t current_tid();
std::vector<ThreadInfo> list_threads();
// Innermost frame first; nothing when the thread did not answer in time.
std::optional<std::vector<Frame>> capture(pid_t tid, double timeout = 0.2);
// "file:function:line" lines, innermost first, at most `limit`.
std::string format(const std::vector<Frame>& frames, std::size_t limit);
// Whether the frame is a waiting primitive (poll, futex waits, sleeps, reads, accepts, the
// event loops' idle waits).
bool is_waiting_frame(const Frame& frame);

// Installs the capture handler once (idempotent).
void install();

void arm_hang_log(int fd);
void rearm_hang_dump(double seconds);
// Writes every thread's stack to the hang log now (also what the one-shot dump does).
void dump_all_to_hang_log(const char* reason);

}  // namespace vesk::shell::stacks
