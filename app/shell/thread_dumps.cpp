/*
 * Reads the stacks of this process's threads by signalling them, and writes them to the hang log.
 * A requester names a thread in a shared slot and sends it the capture signal; the handler runs on
 * that thread, fills the slot and raises its ready flag, and the requester then turns the
 * addresses into frames. A crash follows the same exchange through a second slot and writes raw
 * symbols straight to the descriptor. Stall dumps come from a detached thread that polls a
 * deadline, and they use the ordinary path with its mutex and strings. The signal handler must be
 * in place before a thread is signalled, so both capturing and arming the log install it first.
 */
#include "app/shell/thread_dumps.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace vesk::shell::stacks {

namespace {

// Deeper stacks are cut here: backtrace stores the innermost frames first, so the outermost ones
// are lost.
constexpr int kMaxFrames = 64;

// One capture at a time: the requester fills `target`, the handler of that thread fills the
// frames and sets `ready`.
struct Slot {
    // Zero means nobody is being asked; no thread has that id, so a handler that runs then matches
    // nothing.
    std::atomic<pid_t> target{0};
    std::atomic<int> count{0};
    std::atomic<bool> ready{false};
    void* frames[kMaxFrames];
};
Slot g_slot;
std::mutex g_capture_mu;  // requesters only; never taken in a signal handler

// A function and not a constant because SIGRTMIN is a run-time value in glibc.
int capture_signal() { return SIGRTMIN + 3; }

// The crash dump's own slot: the crashing thread cannot take g_capture_mu (a requester may hold
// it), so it asks the other threads through this one.
Slot g_crash_slot;

// Runs on the thread being asked. The crash slot is checked first, so a crash dump wins when both
// slots name the same thread. The count is stored before the ready flag, so a reader that sees the
// flag also sees the finished frames. errno is put back because the interrupted code may be about
// to read it.
void on_capture_signal(int) {
    const int saved = errno;
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    if (self == g_crash_slot.target.load()) {
        const int n = ::backtrace(g_crash_slot.frames, kMaxFrames);
        g_crash_slot.count.store(n);
        g_crash_slot.ready.store(true);
    } else if (self == g_slot.target.load()) {
        const int n = ::backtrace(g_slot.frames, kMaxFrames);
        g_slot.count.store(n);
        g_slot.ready.store(true);
    }
    errno = saved;
}

std::atomic<int> g_hang_fd{-1};
// In seconds of mono(); zero means no dump is due.
std::atomic<double> g_dump_deadline{0.0};
std::atomic<bool> g_dump_thread_started{false};

// Real time, never an injected clock: the dumps watch for a process that hangs in real time,
// and the dump thread outlives every owner of a clock.
double mono() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Goes on after a partial write. An error or a zero-length write ends it and drops the rest, so a
// bad descriptor cannot make it loop.
void write_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// ---- the crash dump: async-signal-safe pieces only (raw system calls, no allocation) ---------

void put(int fd, const char* text) { (void)!::write(fd, text, std::strlen(text)); }

// Fills the buffer from its end, since the digits come out lowest first: -42 stores '2', '4', then
// '-', and the last three bytes are written. The do loop makes zero print as "0".
void put_number(int fd, long v) {
    char buf[24];
    int i = sizeof(buf);
    const bool negative = v < 0;
    unsigned long u = negative ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
    do {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0 && i > 1);
    if (negative) buf[--i] = '-';
    (void)!::write(fd, buf + i, sizeof(buf) - static_cast<std::size_t>(i));
}

// Gives -1 for an empty name or one with a non-digit, which is how the directory entries "." and
// ".." are dropped; "123" builds up 1, 12, 123.
long parse_tid(const char* s) {
    long v = 0;
    if (*s == '\0') return -1;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return -1;
        v = v * 10 + (*s - '0');
    }
    return v;
}

// The thread's name from /proc, written straight to `fd` without its newline.
void put_thread_name(int fd, long tid) {
    char path[64] = "/proc/self/task/";
    std::size_t len = std::strlen(path);
    char digits[24];
    int i = sizeof(digits);
    unsigned long u = static_cast<unsigned long>(tid);
    do {
        digits[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0 && i > 0);
    // Leaves six bytes free for "/comm" and its terminating null, which the copy below includes.
    // Thread 4711 gives /proc/self/task/4711/comm.
    for (; i < static_cast<int>(sizeof(digits)) && len < sizeof(path) - 6; ++i) path[len++] = digits[i];
    std::memcpy(path + len, "/comm", 6);
    const int cfd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (cfd < 0) return;
    char name[32];
    const ssize_t n = ::read(cfd, name, sizeof(name));
    ::close(cfd);
    // Stays zero or below on an empty or failed read, and then nothing is written.
    ssize_t end = n;
    while (end > 0 && (name[end - 1] == '\n' || name[end - 1] == '\0')) --end;
    if (end > 0) (void)!::write(fd, name, static_cast<std::size_t>(end));
}

void put_thread_header(int fd, long tid, const char* note) {
    put(fd, "--- ");
    put_thread_name(fd, tid);
    put(fd, " (");
    put_number(fd, tid);
    put(fd, ")");
    put(fd, note);
    put(fd, " ---\n");
}

void sleep_briefly() {
    timespec ts{0, 1000000};  // 1 ms
    ::nanosleep(&ts, nullptr);
}

// Every other thread's stack: each is asked in turn through the capture signal and given a
// short bound to answer; the whole walk has a bound of its own, so a crash in a process whose
// threads cannot answer still ends.
void dump_other_threads(int fd, long self) {
    const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    constexpr int kPerThreadMs = 100;
    constexpr int kTotalMs = 3000;
    // Shared by all threads and counted in 1 ms sleeps, not read from a clock. Thirty silent
    // threads at 100 each use up the 3000, and later ones get only their header and the "not
    // asked" line.
    int spent_ms = 0;
    alignas(8) char buf[4096];
    for (;;) {
        // Reads the directory with the raw call because opendir allocates, and the crash may have
        // happened inside the allocator. One call returns many records; zero marks the end.
        const long n = ::syscall(SYS_getdents64, dir, buf, sizeof(buf));
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            // linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            unsigned short reclen = 0;
            std::memcpy(&reclen, buf + off + 16, sizeof(reclen));
            const char* name = buf + off + 19;
            // Moved on before any continue below, or a skipped entry would be read again for ever.
            off += reclen;
            const long tid = parse_tid(name);
            if (tid <= 0 || tid == self) continue;
            put_thread_header(fd, tid, "");
            if (spent_ms >= kTotalMs) {
                put(fd, "(not asked: the dump ran out of time)\n");
                continue;
            }
            // Clears the old answer before naming the new target, so the previous thread's ready
            // flag cannot pass for this one's.
            g_crash_slot.ready.store(false);
            g_crash_slot.count.store(0);
            g_crash_slot.target.store(static_cast<pid_t>(tid));
            bool answered = false;
            if (::syscall(SYS_tgkill, ::getpid(), tid, capture_signal()) == 0) {
                for (int waited = 0; waited < kPerThreadMs && spent_ms < kTotalMs; ++waited, ++spent_ms) {
                    if (g_crash_slot.ready.load()) {
                        answered = true;
                        break;
                    }
                    sleep_briefly();
                }
                // One last look, for an answer that came during the final sleep.
                answered = answered || g_crash_slot.ready.load();
            }
            g_crash_slot.target.store(0);
            if (answered) {
                ::backtrace_symbols_fd(g_crash_slot.frames, g_crash_slot.count.load(), fd);
            } else {
                put(fd, "(no answer)\n");
            }
        }
    }
    ::close(dir);
}

// Without a descriptor the dump is skipped, but the process still dies of the signal. The signal
// stays blocked while this handler runs, so the one raised at the end takes its default action on
// return, and the parent sees the real cause of death.
void on_fatal_signal(int sig) {
    const int fd = g_hang_fd.load();
    if (fd >= 0) {
        put(fd, "\n=== fatal signal ");
        put_number(fd, sig);
        put(fd, " ===\n");
        const long self = static_cast<long>(::syscall(SYS_gettid));
        put_thread_header(fd, self, " crashed");
        // On this thread's own stack, not in a slot, so it is independent of a capture in
        // progress.
        void* frames[kMaxFrames];
        const int n = ::backtrace(frames, kMaxFrames);
        ::backtrace_symbols_fd(frames, n, fd);
        dump_other_threads(fd, self);
        ::fsync(fd);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::string demangle(const char* name) {
    if (!name) return "??";
    int status = 0;
    // The result is allocated with malloc and must be freed here. Plain C names such as "poll" are
    // not mangled, so the call fails and the name is returned as it is.
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && out) {
        std::string s(out);
        std::free(out);
        return s;
    }
    return name;
}

std::string base_name(const char* path) {
    if (!path) return "??";
    std::string p(path);
    const auto pos = p.find_last_of("/\\");
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

}  // namespace

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        // backtrace loads its unwinder on first use; do that here, not in a handler.
        void* warm[2];
        (void)::backtrace(warm, 2);
        struct sigaction sa {};
        sa.sa_handler = on_capture_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(capture_signal(), &sa, nullptr);
    });
}

// A snapshot: threads may start or end during the walk. One that ends before its name is read
// stays in the list with an empty name.
std::vector<ThreadInfo> list_threads() {
    std::vector<ThreadInfo> out;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return out;
    while (auto* ent = ::readdir(dir)) {
        if (ent->d_name[0] == '.') continue;
        ThreadInfo t;
        t.tid = static_cast<pid_t>(std::atoi(ent->d_name));
        std::ifstream comm(std::string("/proc/self/task/") + ent->d_name + "/comm");
        std::getline(comm, t.name);
        out.push_back(std::move(t));
    }
    ::closedir(dir);
    return out;
}

std::optional<std::vector<Frame>> capture(pid_t tid, double timeout) {
    // Comes before the signal is sent, because the default action of an unhandled real-time signal
    // ends the whole process.
    install();
    std::lock_guard lock(g_capture_mu);
    g_slot.ready.store(false);
    g_slot.count.store(0);
    // Set after the slot is cleared and before the signal goes out; the handler ignores a thread
    // that is not the target.
    g_slot.target.store(tid);
    // Fails when no such thread exists any more, so there is no point in waiting.
    if (::syscall(SYS_tgkill, ::getpid(), tid, capture_signal()) != 0) {
        g_slot.target.store(0);
        return std::nullopt;
    }
    const double until = mono() + timeout;
    while (!g_slot.ready.load()) {
        if (mono() > until) {
            g_slot.target.store(0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    g_slot.target.store(0);
    const int n = g_slot.count.load();
    std::vector<Frame> frames;
    // Skip the handler's own frame and the signal trampoline.
    int start = 0;
    // Looks at frames 0 to 4 and starts after the last match. With the handler at 0 and the
    // trampoline at 1, start becomes 2.
    for (int i = 0; i < n; ++i) {
        Dl_info info{};
        if (::dladdr(g_slot.frames[i], &info) && info.dli_sname &&
            (std::strstr(info.dli_sname, "restore_rt") || std::strstr(info.dli_sname, "on_capture_signal"))) {
            start = i + 1;
        }
        if (i > 3) break;
    }
    // dladdr often finds no name for these two, as it knows only exported symbols; then two frames
    // are skipped by count. A stack of one or two frames is kept whole.
    if (start == 0 && n > 2) start = 2;
    for (int i = start; i < n; ++i) {
        Dl_info info{};
        Frame f;
        if (::dladdr(g_slot.frames[i], &info)) {
            f.file = base_name(info.dli_fname);
            f.function = info.dli_sname ? demangle(info.dli_sname) : "??";
            // The offset of the address in its function: 0x1040 in a function that starts at
            // 0x1000 gives 64. Without a symbol it stays 0.
            if (info.dli_saddr)
                f.line = static_cast<long>(static_cast<char*>(g_slot.frames[i]) - static_cast<char*>(info.dli_saddr));
        } else {
            f.file = "??";
            f.function = "??";
        }
        frames.push_back(std::move(f));
    }
    return frames;
}

std::string format(const std::vector<Frame>& frames, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < frames.size() && i < limit; ++i) {
        if (!out.empty()) out += "\n";
        out += frames[i].file + ":" + frames[i].function + ":" + std::to_string(frames[i].line);
    }
    return out;
}

bool is_waiting_frame(const Frame& frame) {
    // Matched as case-sensitive substrings, so "sem_" also covers "sem_timedwait". The array size
    // must equal the number of entries: a larger one leaves null pointers at the end, which the
    // search below cannot take.
    static const std::array<const char*, 24> waits = {"poll",
                                                      "select",
                                                      "epoll_wait",
                                                      "futex",
                                                      "pthread_cond",
                                                      "nanosleep",
                                                      "sleep",
                                                      "lll_lock",
                                                      "pthread_join",
                                                      "recv",
                                                      "read",
                                                      "accept",
                                                      "wait",
                                                      "sem_",
                                                      "sigtimedwait",
                                                      "sigwait",
                                                      "pause",
                                                      "condition_variable",
                                                      "scheduler::run",
                                                      "do_run_one",
                                                      "io_context::run",
                                                      "clock_nanosleep",
                                                      "syscall",
                                                      "_stall_watchdog_loop"};
    for (const char* w : waits)
        if (frame.function.find(w) != std::string::npos) return true;
    return false;
}

void dump_all_to_hang_log(const char* reason) {
    const int fd = g_hang_fd.load();
    if (fd < 0) return;
    // Gathered in memory and written at the end, so nothing reaches the file until every thread
    // has been asked. Each silent thread adds up to 0.2 seconds.
    std::string out = std::string("\n=== ") + reason + " ===\n";
    for (const auto& t : list_threads()) {
        out += "--- " + (t.name.empty() ? std::to_string(t.tid) : t.name) + " (" + std::to_string(t.tid) + ") ---\n";
        if (t.tid == current_tid()) {
            out += "(dump thread)\n";
            continue;
        }
        auto frames = capture(t.tid, 0.2);
        out += frames ? format(*frames, 64) + "\n" : std::string("(no answer)\n");
    }
    write_all(fd, out);
    ::fsync(fd);
}

void arm_hang_log(int fd) {
    // Also loads the unwinder now, since the crash handler calls backtrace too.
    install();
    // Stored before the fatal handlers go in, so they find it. Nothing here closes the descriptor,
    // which must stay open while the log is armed; a later call replaces it.
    g_hang_fd.store(fd);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction sa {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        // The handler is removed on its first delivery, so a repeat of the same signal does not
        // enter it again.
        sa.sa_flags = SA_RESETHAND;
        ::sigaction(sig, &sa, nullptr);
    }
    // The exchange lets only the first caller start the thread, however often the log is armed.
    if (!g_dump_thread_started.exchange(true)) {
        // Not joined: the dump thread is the watchdog of a stalled or hung main thread, so it
        // must run whatever the other threads do, for the life of the process. It captures
        // nothing and uses only process-wide state (the hang log's descriptor and the dump
        // deadline, both atomics), which lives as long as the process.
        std::thread([] {
            pthread_setname_np(pthread_self(), "tvesk-hang-dump");
            for (;;) {
                // The deadline is checked four times a second, so a dump starts up to about 250 ms
                // late.
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                const double deadline = g_dump_deadline.load();
                if (deadline > 0.0 && mono() >= deadline) {
                    // One dump per arming; the next pulse arms it again.
                    g_dump_deadline.store(0.0);
                    dump_all_to_hang_log("stall dump");
                }
            }
        }).detach();
    }
}

// Each call pushes the deadline on, so a dump comes only when the calls stop. At mono() 100 with 5
// seconds it is due at 105.
void rearm_hang_dump(double seconds) { g_dump_deadline.store(mono() + seconds); }

}  // namespace vesk::shell::stacks
