/*
 * Carries log records from any thread to a ring of recent lines in memory and, once set up, to one
 * log file. A logger puts each record on a bounded queue; a single listener thread takes them in
 * order, runs that logger's filters, builds the line and hands it to the shared outputs. Set-up
 * picks the level and the file and attaches it; until then lines reach the ring only. Repeated
 * messages are counted before the queue, so a burst becomes a few lines and a summary. Flushing is
 * final: it switches the loggers off, queues a marker behind the waiting records and blocks until
 * the listener reaches it.
 */
#include "core/logging.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/sink.h>

#include "core/config.h"
#include "core/file_util.h"
#include "core/internet_probe.h"
#include "core/locale_manager.h"
#include "core/paths.h"
#include "platform/bus/bus.h"
#include "platform/text/utf8.h"
#include "platform/text/time_text.h"

namespace vesk::logging {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Trace and debug share one name, so a line does not tell them apart; "off" and unknown values
// fall to NOTSET.
std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

// Gives for example "14:05:09 [WARNING] name: text". The line holds no date and no newline; the
// file writer adds the newline itself.
std::string format_line(std::time_t t, spdlog::level::level_enum level, std::string_view logger,
                        std::string_view message) {
    std::string line = vesk::text::local_time_text(t, "%H:%M:%S");
    line += " [";
    line += level_name(level);
    line += "] ";
    line += logger;
    line += ": ";
    line += message;
    return line;
}

// The cap applies to the escaped text, and the notice about the cut is added after it, so a cut
// result is somewhat longer than `cap`. The notice gives the full size of the message in raw
// bytes, before escaping.
std::string bounded_message(std::string_view message, std::size_t cap) {
    std::string out;
    // Escaping at most quadruples a byte: looking at 4 * cap bytes is enough
    // to fill `cap`, so a huge message costs no more than a short one.
    const std::size_t looked_at = std::min(message.size(), cap * 4 + 4);
    out.reserve(std::min<std::size_t>(looked_at, cap) + 64);
    text::append_escaped_controls(message.substr(0, looked_at), out, true);
    // Returned uncut only if the whole message was looked at and its escaped form fits. With a cap
    // of 100, at most 404 bytes are looked at.
    if (out.size() <= cap && looked_at == message.size()) return out;
    out.resize(text::utf8_cut_point(out, cap));
    // An escape cut in two would read as other text: drop its start.
    if (const auto bs = out.rfind('\\'); bs != std::string::npos) {
        // Counts the bytes from the last backslash to the end. A lone "\" (1) or "\x1" (3) is
        // incomplete and goes; "\x1b" (4) and "\n" (2) are whole and stay.
        const std::size_t tail = out.size() - bs;
        if (tail == 1 || (out[bs + 1] == 'x' && tail < 4)) out.resize(bs);
    }
    out += locale::LocaleManager::tr("log_text_cut", {{"count", std::to_string(message.size())}});
    return out;
}

// Appends the text of the error and of the errors nested in it, outermost first, each on its own
// indented line. Without `error` it takes the exception being handled; outside a catch block there
// is none, and the message comes back unchanged.
std::string with_trace(std::string_view message, std::exception_ptr error) {
    if (!error) error = std::current_exception();
    std::string out(message);
    int depth = 0;
    // The limit of 16 levels bounds the length of the text, however deep the nesting goes.
    while (error && depth < 16) {
        std::exception_ptr next;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            out += "\n  ";
            out += e.what();
            try {
                // Throws the inner error if there is one, and the handler below keeps it for the
                // next round. If nothing is nested the call just returns, `next` stays null and
                // the loop ends.
                std::rethrow_if_nested(e);
            } catch (...) {
                next = std::current_exception();
            }
        } catch (...) {
            // Such an error cannot be asked for a nested one, so the chain ends here.
            out += "\n  (an error that is no std::exception)";
        }
        error = next;
        ++depth;
    }
    return out;
}

namespace {

// The ring of the latest lines; appended by the listener, copied by readers.
class Ring {
public:
    // At least one line is kept: with a capacity of 0, `push` would call pop_front on an empty
    // deque.
    explicit Ring(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
    void push(std::string line) {
        std::lock_guard lock(mu_);
        if (lines_.size() == capacity_) lines_.pop_front();
        lines_.push_back(std::move(line));
    }
    // Copies under the lock, oldest line first, so the caller can read the result while the
    // listener goes on appending.
    std::vector<std::string> snapshot() const {
        std::lock_guard lock(mu_);
        return {lines_.begin(), lines_.end()};
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::deque<std::string> lines_;
};

// Both outputs. Called only on the listener thread, except that the set-up
// attaches the file under `file_mu_` before the listener can use it.
class OutputSink final : public spdlog::sinks::sink {
public:
    OutputSink(std::size_t ring_capacity, std::size_t message_cap, std::uintmax_t file_cap)
        : ring_(ring_capacity), message_cap_(message_cap), file_cap_(file_cap) {}
    // The sink owns the stream from `attach_file` on and closes it here.
    ~OutputSink() override {
        if (file_ != nullptr) std::fclose(file_);
    }

    // The ring takes records of every level, while the file takes only those at or above its own
    // level.
    void log(const spdlog::details::log_msg& msg) override {
        if (closed_) return;
        const std::time_t t = std::chrono::system_clock::to_time_t(msg.time);
        const std::string_view logger(msg.logger_name.data(), msg.logger_name.size());
        std::string line =
            format_line(t, msg.level, logger,
                        bounded_message(std::string_view(msg.payload.data(), msg.payload.size()), message_cap_));
        {
            // The file write has to come before the push, which moves the line away.
            std::lock_guard lock(file_mu_);
            if (file_ != nullptr && msg.level >= file_level_) write_bounded(t, logger, line);
        }
        ring_.push(std::move(line));
    }
    void flush() override {
        std::lock_guard lock(file_mu_);
        if (file_ != nullptr) std::fflush(file_);
    }
    // The layout is fixed by `format_line`, so spdlog patterns and formatters are ignored here and
    // in the other sinks.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    // Takes ownership of `f`. `size_before` is what the file already holds, so the cap covers the
    // whole file and not just this run. Set-up runs only once, so there is no earlier stream to
    // close.
    void attach_file(std::FILE* f, spdlog::level::level_enum level, std::uintmax_t size_before) {
        std::lock_guard lock(file_mu_);
        file_ = f;
        file_level_ = level;
        file_bytes_ = size_before;
    }
    std::vector<std::string> ring_snapshot() const { return ring_.snapshot(); }
    // Called on the listener thread by the flush marker: later records are
    // dropped.
    void close() {
        flush();
        closed_ = true;
    }

private:
    // Room kept below the cap for the final note.
    static constexpr std::uintmax_t kNoteRoom = 512;

    // Under file_mu_. Past the cap (less the room of the note) the file takes
    // the note once and nothing after it.
    void write_bounded(std::time_t t, std::string_view logger, const std::string& line) {
        if (file_full_) return;
        // With a cap of 10000 the lines may fill 9488 bytes. A cap of 512 or less leaves no room,
        // so the first line already brings the note instead.
        const std::uintmax_t room = file_cap_ > kNoteRoom ? file_cap_ - kNoteRoom : 0;
        // The extra 1 is the newline. With 9400 bytes written and room for 9488, a line of 87
        // bytes still fits and one of 88 does not.
        if (file_bytes_ + line.size() + 1 > room) {
            file_full_ = true;
            // The note carries the time and logger of the line that no longer fitted, and that
            // line itself is not written to the file. The note's text is cut at 448 bytes to leave
            // space for the prefix and the newline.
            std::string note = format_line(
                t, spdlog::level::warn, logger,
                bounded_message(
                    locale::LocaleManager::tr("log_file_cap_reached", {{"bytes", std::to_string(file_cap_)}}),
                    kNoteRoom - 64));
            std::fwrite(note.data(), 1, note.size(), file_);
            std::fputc('\n', file_);
            std::fflush(file_);
            file_bytes_ += note.size() + 1;
            return;
        }
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fputc('\n', file_);
        // Flushed after each line, so the lines written so far have left the process's own buffer
        // if it ends abruptly.
        std::fflush(file_);
        file_bytes_ += line.size() + 1;
    }

    Ring ring_;
    const std::size_t message_cap_;
    const std::uintmax_t file_cap_;
    bool closed_ = false;  // listener thread only
    std::mutex file_mu_;
    std::FILE* file_ = nullptr;
    spdlog::level::level_enum file_level_ = spdlog::level::warn;
    std::uintmax_t file_bytes_ = 0;
    bool file_full_ = false;
};

// The filters of one logger, copied on write: `add` builds a new vector and swaps the pointer, and
// `pass` takes the pointer under the lock but runs the filters without it. A slow filter thus does
// not hold up `add`, and a vector in use never changes.
class FilterList {
public:
    void add(LogFilter f) {
        std::lock_guard lock(mu_);
        auto next = std::make_shared<std::vector<LogFilter>>(*filters_);
        next->push_back(std::move(f));
        filters_ = std::move(next);
    }
    bool pass(std::string_view message) const {
        std::shared_ptr<const std::vector<LogFilter>> fs;
        {
            std::lock_guard lock(mu_);
            fs = filters_;
        }
        // The first filter that returns false drops the line from both the ring and the file; an
        // empty list lets everything pass.
        for (const LogFilter& f : *fs) {
            try {
                if (!f(message)) return false;
            } catch (...) {
                // A failing filter never loses the line.
            }
        }
        return true;
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<const std::vector<LogFilter>> filters_ = std::make_shared<const std::vector<LogFilter>>();
};

// The sink of one logger: its own filters, then the shared outputs.
class LoggerSink final : public spdlog::sinks::sink {
public:
    // The list is shared with the log system, so filters added after the logger was made also take
    // effect.
    LoggerSink(std::shared_ptr<FilterList> filters, std::shared_ptr<OutputSink> out)
        : filters_(std::move(filters)), out_(std::move(out)) {}
    void log(const spdlog::details::log_msg& msg) override {
        // Filters run on the listener thread and see the raw message, before escaping, cutting and
        // the prefix.
        if (filters_->pass(std::string_view(msg.payload.data(), msg.payload.size()))) out_->log(msg);
    }
    void flush() override { out_->flush(); }
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::shared_ptr<FilterList> filters_;
    std::shared_ptr<OutputSink> out_;
};

// Receives the flush marker: the listener takes records in order, so when the
// marker arrives every record queued before it has been written.
class MarkerSink final : public spdlog::sinks::sink {
public:
    MarkerSink(std::shared_ptr<OutputSink> out, std::shared_ptr<std::promise<void>> done)
        : out_(std::move(out)), done_(std::move(done)) {}
    // The record's content does not matter, only its place in the queue. The outputs are closed
    // before the promise is set, so whoever waits on it finds them finished.
    void log(const spdlog::details::log_msg&) override {
        out_->close();
        done_->set_value();
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::shared_ptr<OutputSink> out_;
    std::shared_ptr<std::promise<void>> done_;
};

// The full name is the key of both the logger map and the filter map, so both must be looked up
// through this function.
std::string logger_name(std::string_view module) {
    if (module.empty()) return ROOT_LOGGER;
    return std::string(ROOT_LOGGER) + "." + std::string(module);
}

}  // namespace

// Holds the owning pointer to the pool; the loggers have only weak ones, so a logger kept by a
// caller does not keep the listener thread alive.
struct LogSystem::State {
    LogOptions opts;
    std::mutex mu;  // loggers, filters, pool, set-up and flush
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<OutputSink> out;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::map<std::string, std::shared_ptr<FilterList>, std::less<>> filters;
    bool set_up = false;
    bool flushed = false;
    std::optional<fs::path> file;
    spdlog::level::level_enum file_level = spdlog::level::warn;

    // Repeat counts of log_repeated, under repeat_mu (taken with `mu` never).
    struct Repeat {
        double window_start = 0.0;  // monotonic seconds
        int written = 0;
        std::size_t held_back = 0;
        std::shared_ptr<spdlog::logger> logger;
        spdlog::level::level_enum level = spdlog::level::warn;
        std::string key;
        locale::Vars last_vars;  // of the last line held back
    };
    // A count taken out of its `Repeat`, so that it can be written after `repeat_mu` is released.
    struct Summary {
        std::shared_ptr<spdlog::logger> logger;
        spdlog::level::level_enum level;
        std::string key;
        locale::Vars vars;
        std::size_t count;
    };
    std::mutex repeat_mu;
    std::map<std::string, Repeat, std::less<>> repeats;
    static constexpr std::size_t kRepeatKeys = 256;

    double monotonic() const { return opts.clock->now(); }
    double window_seconds() const { return std::chrono::duration<double>(opts.repeat_window).count(); }
    // Resets the count as it takes it, so each held-back line is reported once. The window and the
    // number of lines written stay as they are.
    static Summary take_summary(Repeat& r) {
        Summary s{r.logger, r.level, r.key, std::move(r.last_vars), r.held_back};
        r.held_back = 0;
        r.last_vars.clear();
        return s;
    }
    // Under repeat_mu: the counts of every key whose window has passed.
    void collect_due(double now, std::vector<Summary>& due) {
        for (auto& [name, r] : repeats) {
            if (r.held_back > 0 && now - r.window_start >= window_seconds()) due.push_back(take_summary(r));
        }
    }
    void write_summaries(const std::vector<Summary>& due) {
        for (const Summary& s : due) {
            if (!s.logger->should_log(s.level)) continue;
            // The text goes in as an argument of "{}", so braces in it are not read as format
            // fields. The sample line is looked up now, in the language current at this moment,
            // with the values of the last line held back.
            s.logger->log(
                s.level, "{}",
                locale::LocaleManager::tr(
                    "log_repeated_held_back",
                    {{"count", std::to_string(s.count)},
                     {"seconds",
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(opts.repeat_window).count())},
                     {"line", locale::LocaleManager::tr(s.key, s.vars)}}));
        }
    }

    // The caller holds `mu`. The list is created on first use, whether a filter or the logger asks
    // for it first.
    std::shared_ptr<FilterList> filters_for(const std::string& name) {
        auto it = filters.find(name);
        if (it == filters.end()) it = filters.emplace(name, std::make_shared<FilterList>()).first;
        return it->second;
    }
};

LogSystem::LogSystem(LogOptions options) : state_(std::make_shared<State>()) {
    state_->opts = std::move(options);
    if (!state_->opts.clock) state_->opts.clock = clock::system_clock();
    state_->out =
        std::make_shared<OutputSink>(state_->opts.ring_capacity, state_->opts.message_cap, state_->opts.file_cap_bytes);
    // Exactly one worker thread: the order of the lines, and the flush marker coming last, depend
    // on it. The queue has at least 16 places.
    state_->pool =
        std::make_shared<spdlog::details::thread_pool>(std::max<std::size_t>(state_->opts.queue_capacity, 16), 1,
                                                       [] { ::pthread_setname_np(::pthread_self(), "tvesk-log"); });
}

LogSystem::~LogSystem() {
    // Has to come while the listener still runs, since it waits for the marker to be handled
    // there.
    flush();
    // The pool's destructor joins the listener.
    state_->pool.reset();
}

// Makes one logger per name and returns the same one afterwards; the lock covers both lookup and
// creation, so two threads cannot make two.
std::shared_ptr<spdlog::logger> LogSystem::get_logger(std::string_view module) {
    const std::string name = logger_name(module);
    std::lock_guard lock(state_->mu);
    auto it = state_->loggers.find(name);
    if (it != state_->loggers.end()) return it->second;
    auto sink = std::make_shared<LoggerSink>(state_->filters_for(name), state_->out);
    // With the block policy a full queue makes the caller wait for a free place instead of losing
    // a record.
    auto logger = std::make_shared<spdlog::async_logger>(name, std::move(sink),
                                                         std::weak_ptr<spdlog::details::thread_pool>(state_->pool),
                                                         spdlog::async_overflow_policy::block);
    // After the flush every logger is switched off: records are dropped
    // before they reach the queue.
    logger->set_level(state_->flushed ? spdlog::level::off : spdlog::level::trace);
    // No record triggers a flush through spdlog, as the file writer flushes each line itself.
    logger->flush_on(spdlog::level::off);
    // Replaces spdlog's default handler, which prints its errors to stderr.
    logger->set_error_handler([](const std::string&) {});
    state_->loggers.emplace(name, logger);
    return logger;
}

// Works before the logger exists: the list is stored under the name, and the logger picks it up
// when it is made.
void LogSystem::add_filter(std::string_view module, LogFilter filter) {
    std::shared_ptr<FilterList> list;
    {
        std::lock_guard lock(state_->mu);
        list = state_->filters_for(logger_name(module));
    }
    list->add(std::move(filter));
}

// Writes the first `repeat_allowance` lines of a logger and key in each window and only counts the
// rest. With an allowance of 3, ten calls in one window give three lines and later a summary of 7.
// The values in `vars` do not separate the counts.
void LogSystem::log_repeated(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                             std::string_view key, const locale::Vars& vars) {
    if (!logger || !logger->should_log(level)) return;
    State& st = *state_;
    std::vector<State::Summary> due;
    bool write = false;
    {
        std::lock_guard lock(st.repeat_mu);
        const double now = st.monotonic();
        st.collect_due(now, due);
        std::string id = logger->name();
        // The NUL keeps name and key apart, so two different pairs cannot join into the same id.
        id += '\0';
        id += key;
        auto it = st.repeats.find(id);
        if (it == st.repeats.end()) {
            if (st.repeats.size() >= State::kRepeatKeys) {
                // Keys are texts of the code, so this bound is only a guard:
                // the stalest key goes, its count written first.
                auto oldest = std::min_element(st.repeats.begin(), st.repeats.end(), [](const auto& a, const auto& b) {
                    return a.second.window_start < b.second.window_start;
                });
                if (oldest->second.held_back > 0) due.push_back(State::take_summary(oldest->second));
                st.repeats.erase(oldest);
            }
            it = st.repeats
                     .emplace(std::move(id),
                              State::Repeat{.window_start = now, .logger = logger, .key = std::string(key)})
                     .first;
        }
        State::Repeat& r = it->second;
        // A new window starts without clearing `held_back`; `collect_due` above has already taken
        // the count of the old one, so it must run first.
        if (now - r.window_start >= st.window_seconds()) {
            r.window_start = now;
            r.written = 0;
        }
        if (r.written < st.opts.repeat_allowance) {
            ++r.written;
            write = true;
        } else {
            // Level and values are overwritten each time, so the summary shows those of the latest
            // line held back.
            ++r.held_back;
            r.level = level;
            r.last_vars = vars;
        }
    }
    // Written after `repeat_mu` is released, because a full queue can block here and would stall
    // other callers. Summaries go before the new line, as they concern earlier ones.
    st.write_summaries(due);
    if (write) logger->log(level, "{}", locale::LocaleManager::tr(key, vars));
}

// Takes effect once; a second call, or one after the flush, does nothing. `mu` is held while the
// settings are loaded and the network is probed, so those callbacks must not ask this system for a
// logger or add a filter.
void LogSystem::setup() {
    std::unique_lock lock(state_->mu);
    if (state_->set_up || state_->flushed) return;
    state_->set_up = true;
    const LogOptions& o = state_->opts;
    const fs::path base = o.base_dir.empty() ? paths::base_dir() : o.base_dir;
    const ordered_json settings = o.load_settings ? o.load_settings() : config::ConfigManager::load_config();
    const std::time_t now = static_cast<std::time_t>(o.clock->wall());
    const spdlog::level::level_enum level = file_level_for(settings);

    fs::path file;
    // Trace stands for the DEBUG setting, which gets a file named after the run's circumstances.
    // Other levels use the fixed file name, after moving the previous log away.
    if (level == spdlog::level::trace) {
        const bool internet = o.internet_probe ? o.internet_probe() : debug_check_internet(settings);
        file = debug_log_file_path(base, settings, internet, now);
    } else {
        // Must precede the open, which appends: otherwise the new lines would go on in the old
        // file.
        rotate_previous_log(base, now);
        file = base / paths::kLogFileName;
    }
    std::error_code ec;
    fs::create_directories(base, ec);
    // Log lines name nodes, areas and peers: owner-only from the first byte.
    const int fd = core_detail::open_owner_only_append(file);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    // Saved at once, since `close` and later calls may change errno before the message is built.
    const int open_errno = errno;
    // When `fdopen` fails, the descriptor still belongs to this function.
    if (f == nullptr && fd >= 0) ::close(fd);
    state_->file_level = level;
    if (f != nullptr) {
        state_->file = file;
        const std::uintmax_t size_before = fs::file_size(file, ec);
        state_->out->attach_file(f, level, ec ? 0 : size_before);
    }
    // `get_logger` locks `mu` too, and the mutex is not recursive, so reporting the failure under
    // the lock would deadlock.
    lock.unlock();
    if (f == nullptr) {
        get_logger("app")->error(locale::LocaleManager::tr(
            "log_file_open_failed", {{"path", file.string()}, {"error", std::strerror(open_errno)}}));
    }
}

// Counts held back are written first, whether or not their window has passed, because the loggers
// must still be on for that. After this call no logger writes again.
void LogSystem::flush() {
    {
        std::vector<State::Summary> due;
        {
            std::lock_guard lock(state_->repeat_mu);
            for (auto& [name, r] : state_->repeats) {
                if (r.held_back > 0) due.push_back(State::take_summary(r));
            }
        }
        state_->write_summaries(due);
    }
    auto done = std::make_shared<std::promise<void>>();
    // The future has to be taken before the promise is moved into the marker's sink.
    std::future<void> written = done->get_future();
    std::shared_ptr<spdlog::async_logger> marker;
    {
        std::lock_guard lock(state_->mu);
        if (state_->flushed) return;
        state_->flushed = true;
        // Switched off before the marker is queued. A record that passed its level check just
        // earlier may still land behind the marker, where the closed output drops it.
        for (auto& [name, logger] : state_->loggers) logger->set_level(spdlog::level::off);
        // A logger of its own, outside the map, so the loop above does not switch it off and no
        // filter can drop the marker.
        marker = std::make_shared<spdlog::async_logger>(
            "flush", std::make_shared<MarkerSink>(state_->out, std::move(done)),
            std::weak_ptr<spdlog::details::thread_pool>(state_->pool), spdlog::async_overflow_policy::block);
        marker->set_level(spdlog::level::trace);
        marker->set_error_handler([](const std::string&) {});
    }
    marker->critical("");
    // Waits without holding `mu`, so a filter on the listener thread that needs that lock can
    // finish.
    written.wait();
}

// Records still in the queue are not in the result yet. The ring stays readable after the flush.
std::vector<std::string> LogSystem::buffer() const { return state_->out->ring_snapshot(); }

// Empty until set-up has opened a file, and still empty if opening it failed.
std::optional<fs::path> LogSystem::log_file() const {
    std::lock_guard lock(state_->mu);
    return state_->file;
}

spdlog::level::level_enum LogSystem::file_level() const {
    std::lock_guard lock(state_->mu);
    return state_->file_level;
}

// ---- process-wide -----------------------------------------------------------

namespace {
// As the destructor never runs here, queued records are drained only by an explicit
// `flush_logging`.
LogSystem& process_log() {
    // Never destroyed: threads may log while the process exits.
    static LogSystem* system = new LogSystem();
    return *system;
}
}  // namespace

std::shared_ptr<spdlog::logger> get_logger(std::string_view module) { return process_log().get_logger(module); }
void add_filter(std::string_view module, LogFilter filter) { process_log().add_filter(module, std::move(filter)); }
void log_repeated(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level, std::string_view key,
                  const locale::Vars& vars) {
    process_log().log_repeated(logger, level, key, vars);
}
void setup_logging() {
    process_log().setup();
    // A listener on the bus that fails does so mostly on input from outside (a frame that does
    // not decode): into the log, counted past a few lines, never onto stderr line by line.
    bus::Bus::global().set_error_sink([](std::string_view topic, std::string_view error) {
        const auto logger = get_logger("bus");
        // The topic is only a value, not part of the key, so failures on all topics share one
        // allowance.
        log_repeated(logger, spdlog::level::warn, "log_bus_listener_failed",
                     {{"topic", std::string(topic)}, {"error", std::string(error)}});
    });
}
void flush_logging() { process_log().flush(); }
std::vector<std::string> log_buffer() { return process_log().buffer(); }
std::optional<fs::path> current_log_file() { return process_log().log_file(); }

// ---- set-up parts ---------------------------------------------------------------

spdlog::level::level_enum file_level_for(const ordered_json& settings) {
    const std::optional<std::string> v = config::get_string(settings, config::settings::LOG_LEVEL.key);
    if (v == "DEBUG") return spdlog::level::trace;
    if (v == "INFO") return spdlog::level::info;
    return spdlog::level::warn;
}

// Gives nothing when there is no log to move. The name is the time of the move down to the minute,
// for example 202608211405, not the time the old lines were written.
std::optional<fs::path> rotate_previous_log(const fs::path& base_dir, std::time_t now) {
    const fs::path logs = base_dir / paths::kLogsDirName;
    std::error_code ec;
    fs::create_directories(logs, ec);
    const fs::path current = base_dir / paths::kLogFileName;
    if (!fs::exists(current, ec)) return std::nullopt;
    return core_detail::move_no_replace(current, logs, vesk::text::local_time_text(now, "%Y%m%d%H%M"), ".log");
}

std::string debug_platform_prefix() {
#if defined(_WIN32)
    return "win_";
#elif defined(__linux__)
    return "lin_";
#else
    return "";
#endif
}

// The stored setting wins over the fallback. "sequential" gets "_B" when its window is enabled and
// "_A" otherwise.
std::string debug_pacing_name(const ordered_json& settings) {
    std::string pacing = config::settings::RADIO_FRAGMENT_PACING.fallback;
    if (const ordered_json* stored = config::stored(settings, config::settings::RADIO_FRAGMENT_PACING.key)) {
        if (std::optional<std::string> t = config::json_scalar_text(*stored)) pacing = *t;
    }
    if (pacing == "sequential") {
        pacing += config::get(settings, config::settings::RADIO_SEQUENTIAL_WINDOW_ENABLED) ? "_B" : "_A";
    }
    // The name becomes part of a file name, so other bytes, path separators among them, turn into
    // "_": "a/b" gives "a_b".
    for (char& c : pacing) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) c = '_';
    }
    return pacing;
}

// On Linux with internet, on the 21st at 14:05, this gives "lin_internet_sequential_B_211405.log".
// The stamp has no month or year, so a name can return; set-up then appends to that file and
// counts its old size towards the cap.
fs::path debug_log_file_path(const fs::path& base_dir, const ordered_json& settings, bool internet, std::time_t now) {
    std::string name = debug_platform_prefix();
    if (internet) name += "internet_";
    name += debug_pacing_name(settings);
    name += "_";
    name += vesk::text::local_time_text(now, "%d%H%M");
    name += ".log";
    return base_dir / name;
}

// Set-up uses this check when the options bring no probe of their own, and only for the debug file
// name.
bool debug_check_internet(const ordered_json& settings, double timeout_sec) {
    return internet_probe::internet_reachable(settings, timeout_sec);
}

}  // namespace vesk::logging
