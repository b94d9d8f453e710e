/*
 * Delivers messages synchronously to listeners kept in a topic table of shared entries. A publish
 * copies the matching entries under the table lock, releases it, then calls them one by one.
 * Listener exceptions go to the sink or to rate-limited stderr lines, except the first one under
 * publish_checked, which is rethrown after the loop. Subscription ties one registration to an
 * object's lifetime and holds a plain pointer, so the bus must outlive it.
 */
#include "platform/bus/bus.h"

#include "platform/text/exception_text.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <exception>
#include <stdexcept>

namespace vesk::bus {
namespace {

// At most `cap` bytes of `text`, every control character as '?', and "..." where it was cut.
std::string printable(std::string_view text, std::size_t cap) {
    std::string out;
    const std::size_t n = std::min(text.size(), cap);
    out.reserve(n + 3);
    for (std::size_t i = 0; i < n; ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, compare
        // below 0x20, and turn UTF-8 text into question marks.
        const auto c = static_cast<unsigned char>(text[i]);
        out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    }
    if (text.size() > cap) out += "...";
    return out;
}

}  // namespace

Bus::Bus() = default;

Bus& Bus::global() {
    static Bus* bus = new Bus();  // never destroyed: listeners may publish during exit
    return *bus;
}

// Walks the segments and refuses an empty one, which shows as end == start. For "a." the second
// segment starts at 2, the size of the topic, so it is refused; "a..b" fails at the second dot.
// The characters inside a segment are not checked.
bool Bus::valid_topic(std::string_view topic) {
    if (topic.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = topic.find('.', start);
        std::size_t end = dot == std::string_view::npos ? topic.size() : dot;
        if (end == start) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

ListenerId Bus::subscribe(std::string_view topic, Listener listener) {
    if (!valid_topic(topic)) throw std::invalid_argument("malformed bus topic: " + std::string(topic));
    if (!listener) throw std::invalid_argument("empty bus listener");
    // The table and running snapshots share ownership of the entry, so a listener removed during a
    // delivery keeps its function object until the last snapshot lets go.
    auto entry = std::make_shared<Entry>();
    entry->fn = std::move(listener);
    std::lock_guard lock(mutex_);
    // The id is taken under the same lock as the insertion; otherwise two threads could append in
    // the opposite order of their ids.
    entry->id = next_id_++;
    auto it = topics_.find(topic);
    if (it == topics_.end()) it = topics_.emplace(std::string(topic), std::vector<EntryPtr>{}).first;
    // Within a topic, listeners stand in the order they subscribed.
    assert((it->second.empty() || it->second.back()->id < entry->id) && "listener ids only grow");
    it->second.push_back(entry);
    return entry->id;
}

bool Bus::unsubscribe(std::string_view topic, ListenerId id) {
    std::lock_guard lock(mutex_);
    auto it = topics_.find(topic);
    if (it == topics_.end()) return false;
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end(); ++e) {
        if ((*e)->id == id) {
            assert((*e)->active.load() && "a listener in the table is active");
            (*e)->active.store(false);
            // Erasing cannot reach snapshots taken earlier; they still hold the entry, and its
            // cleared flag is what makes deliver() skip it.
            list.erase(e);
            // Keeps the rule that snapshot() asserts: a topic in the table has at least one
            // listener.
            if (list.empty()) topics_.erase(it);
            return true;
        }
    }
    return false;
}

std::size_t Bus::listener_count(std::string_view topic) const {
    std::lock_guard lock(mutex_);
    auto it = topics_.find(topic);
    return it == topics_.end() ? 0 : it->second.size();
}

void Bus::set_error_sink(ErrorSink sink) {
    std::shared_ptr<const ErrorSink> next;
    // The sink is held by shared pointer so that report() can go on using the old one while
    // another thread replaces it.
    if (sink) next = std::make_shared<const ErrorSink>(std::move(sink));
    std::lock_guard lock(mutex_);
    sink_ = std::move(next);
}

// Collects from the most specific topic upwards by cutting the last segment each round: "a.b.c",
// then "a.b", then "a". One lock covers the whole walk, so all levels reflect the same state of
// the table.
std::vector<Bus::EntryPtr> Bus::snapshot(std::string_view topic) const {
    assert(valid_topic(topic));
    std::vector<EntryPtr> out;
    std::lock_guard lock(mutex_);
    std::string_view t = topic;
    while (true) {
        auto it = topics_.find(t);
        // A topic whose last listener left is no longer in the table.
        assert(it == topics_.end() || !it->second.empty());
        if (it != topics_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
        std::size_t dot = t.rfind('.');
        if (dot == std::string_view::npos) break;
        t = t.substr(0, dot);
    }
    return out;
}

void Bus::report(std::string_view topic, std::string_view error) const {
    std::shared_ptr<const ErrorSink> sink;
    {
        // Only the pointer is copied under the lock. The sink runs without it, because a sink that
        // called back into the bus would deadlock on this non-recursive mutex.
        std::lock_guard lock(mutex_);
        sink = sink_;
    }
    try {
        if (sink) {
            (*sink)(topic, error);
            return;
        }
    } catch (...) {
        // A failing sink must not turn a reported error into a thrown one.
        return;
    }
    report_to_stderr(topic, error);
}

void Bus::report_to_stderr(std::string_view topic, std::string_view error) const {
    std::uint64_t held_back = 0;
    {
        std::lock_guard lock(stderr_mutex_);
        const auto now = std::chrono::steady_clock::now();
        // A window opens with the first error after the previous one expired, not at fixed times.
        // If eight errors arrive in one window, five are written and three counted; the next error
        // after it ends prints that count, then its own line. Until another error comes, the count
        // stays unprinted.
        if (stderr_written_ == 0 || now - stderr_window_start_ >= kStderrWindow) {
            stderr_window_start_ = now;
            stderr_written_ = 0;
            held_back = stderr_held_back_;
            stderr_held_back_ = 0;
        }
        assert(stderr_written_ <= kStderrAllowance);
        if (stderr_written_ >= kStderrAllowance) {
            ++stderr_held_back_;
            return;
        }
        ++stderr_written_;
    }
    if (held_back > 0) {
        std::fprintf(stderr, "bus: %llu more listener errors were not shown in the last %lld s\n",
                     static_cast<unsigned long long>(held_back), static_cast<long long>(kStderrWindow.count()));
    }
    const std::string t = printable(topic, kStderrErrorCap);
    const std::string e = printable(error, kStderrErrorCap);
    // Passing c_str() to %s loses nothing, since printable() has already replaced any NUL byte,
    // which would otherwise end the text early.
    std::fprintf(stderr, "bus: listener on %s failed: %s\n", t.c_str(), e.c_str());
}

void Bus::deliver(std::string_view topic, const Kwargs& kwargs, bool rethrow) {
    if (!valid_topic(topic)) throw std::invalid_argument("malformed bus topic: " + std::string(topic));
    std::exception_ptr first;
    for (const auto& entry : snapshot(topic)) {
        // Checked right before each call rather than once up front, as an earlier listener in this
        // same loop may have unsubscribed this one.
        if (!entry->active.load()) continue;
        try {
            entry->fn(kwargs);
        } catch (...) {
            if (rethrow && !first) {
                first = std::current_exception();
            } else {
                report(topic, text::current_exception_text());
            }
        }
    }
    if (first) std::rethrow_exception(first);
}

void Bus::publish(std::string_view topic, const Kwargs& kwargs) { deliver(topic, kwargs, false); }

void Bus::publish_checked(std::string_view topic, const Kwargs& kwargs) { deliver(topic, kwargs, true); }

// If subscribe() throws, the object was never constructed and its destructor does not run, so
// there is no registration to undo.
Subscription::Subscription(Bus& bus, std::string_view topic, Listener listener)
    : bus_(&bus), topic_(topic), id_(bus.subscribe(topic, std::move(listener))) {
    assert(id_ != 0 && "ids start at 1");
}

Subscription::Subscription(Subscription&& other) noexcept
    : bus_(other.bus_), topic_(std::move(other.topic_)), id_(other.id_) {
    // A null bus_ disarms the source; otherwise its destructor would remove the listener that now
    // belongs to this object.
    other.bus_ = nullptr;
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // The current registration must go before its topic and id are overwritten, or nothing
        // could remove it any more. The self-assignment test keeps this from dropping the object's
        // own listener.
        reset();
        bus_ = other.bus_;
        topic_ = std::move(other.topic_);
        id_ = other.id_;
        other.bus_ = nullptr;
    }
    return *this;
}

Subscription::~Subscription() { reset(); }

// Clearing bus_ makes repeated calls harmless. The result of unsubscribe() is ignored, so a
// listener already removed by its id is no error.
void Subscription::reset() {
    if (bus_ != nullptr) {
        bus_->unsubscribe(topic_, id_);
        bus_ = nullptr;
    }
}

}  // namespace vesk::bus
