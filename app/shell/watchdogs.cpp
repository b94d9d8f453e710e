// Diagnostics and watchdogs: the hang log, the UI stamp, the event-loop pulse, the stall
// watchdog with its busy-thread sampler, the radio watchdog and the network-service watchdog.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <thread>

#include "air_carrier/air_carrier.h"
#include "core/config.h"
#include "core/file_util.h"
#include "core/network_status.h"
#include "core/paths.h"
#include "frame_forge/deployment.h"
#include "app/shell/app.h"
#include "app/shell/app_log.h"
#include "app/shell/thread_dumps.h"

namespace vesk::shell {

// Hands one open file descriptor to the hang dumper for the rest of the run. _fault_file is set
// last, so it holds a value only when the header was written and the dumper armed, and
// _event_loop_pulse uses it as the sign that re-arming makes sense. Each failure leaves the
// program running without a hang log.
void MeshtasticVeskApp::_arm_hang_log() {
    try {
        // Stacks may hold fragments of mail and keys: owner-only, and a file
        // left wider by an earlier run is tightened.
        const int fd = core_detail::open_owner_only_append(paths::hang_log_file());
        if (fd < 0) return;
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&now, &tm);
        std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
        const std::string head = std::string("\n=== запуск ") + stamp + " ===\n";
        // A header that cannot be written means stacks could not be either, so the descriptor is
        // closed and nothing is armed.
        if (::write(fd, head.data(), head.size()) < 0) {
            ::close(fd);
            return;
        }
        ::fsync(fd);
        stacks::arm_hang_log(fd);
        // This first arming covers the time before the first pulse; after that _event_loop_pulse
        // re-arms with the same delay.
        stacks::rearm_hang_dump(FAULT_DUMP_AFTER_SEC);
        _fault_file = fd;
    } catch (const std::exception&) {
        _fault_file.reset();
    }
}

void MeshtasticVeskApp::_ui_tick() {
    // The stall watchdog reads this stamp from its own thread. It is set before the board link
    // work, so time spent there counts as UI lag too.
    _last_ui_tick.store(mono_now());
    _board_link_tick();
}

// Tells the user about changes of the board link, not about its state. For example, "up", "lost",
// "reconnecting", "up" gives one error at the first change, only a footer refresh at the second
// and one "back" notice at the third.
void MeshtasticVeskApp::_board_link_tick() {
    const auto st = network_status::get();
    // "none": no board (the demo device, a link that cannot drop); going there or from there is
    // no change of a board link.
    const std::string state = st && !st->is_mock && st->board_link ? st->board_link->state : "none";
    if (state == _board_link_told) return;
    // The new state is stored before anything is shown, so the next tick with the same state
    // returns early and the notice is not repeated.
    const std::string told = std::exchange(_board_link_told, state);
    const auto& link = st->board_link;
    const bool down = state == "lost" || state == "reconnecting";
    // A snapshot may fall between the drop and the first attempt: the drop is told from either.
    if (told == "up" && down) {
        ui_.notify(tr("notify_board_link_lost", {{"reason", link->dropped.empty() ? link->reason : link->dropped}}),
                   "Meshtastic", Severity::Error, 15.0);
    } else if (state == "up" && (told == "lost" || told == "reconnecting")) {
        ui_.notify(tr("notify_board_link_back"), "Meshtastic", Severity::Information, 10.0);
    }
    // The footer is refreshed on each change, also on those without a notice, such as going to or
    // from "none".
    if (auto* list = ui_.current_area_list()) list->update_footer();
}

// Runs on the event loop and measures how late it came. A blocked loop cannot report itself until
// it moves again, so this warning comes after the fact; _stall_watchdog_loop watches the same
// stamp from outside while the block lasts.
void MeshtasticVeskApp::_event_loop_pulse() {
    const double now = mono_now();
    const double gap = now - _last_pulse_monotonic.load();
    _last_pulse_monotonic.store(now);
    // Re-arming on each pulse keeps a living loop from being dumped: the dump is due only when no
    // pulse has come for FAULT_DUMP_AFTER_SEC.
    if (_fault_file) stacks::rearm_hang_dump(FAULT_DUMP_AFTER_SEC);
    const double expected = options_.timings.pulse_interval;
    if (gap > expected * PULSE_DRIFT_WARN_FACTOR) {
        applog()->warn("{}", tr("log_event_loop_stall", {{"elapsed", round1(gap)}, {"expected", round1(expected)}}));
    } else {
        applog()->debug("{}", tr("log_event_loop_pulse", {{"elapsed", round1(gap)}}));
    }
    if (_startup_connecting && _startup_connect_started_monotonic) {
        const double elapsed = now - *_startup_connect_started_monotonic;
        // The last notice is kept as seconds since the connect began, not as a clock time. If the
        // interval were 10 s, a pulse at 11 s would notify and the next notice would wait until at
        // least 21 s.
        if (elapsed - _startup_connect_last_progress_notify >= STARTUP_CONNECT_PROGRESS_INTERVAL) {
            _startup_connect_last_progress_notify = elapsed;
            ui_.notify(
                tr("msg_wizard_connecting_progress", {{"elapsed", std::to_string(static_cast<long long>(elapsed))}}),
                "Meshtastic", Severity::Information, 25.0);
        }
    }
}

// ---- stall watchdog (its own thread) --------------------------------------------------------

void MeshtasticVeskApp::_stall_watchdog_loop(std::stop_token stop) {
    // Each mark holds the stamp of the stall already dumped. A stuck thread leaves its stamp
    // unchanged, so it is dumped once; a fresh stamp followed by a new stall differs from the mark
    // and is dumped again.
    double lag_mark = 0.0, dump_mark = 0.0;
    while (!stop.stop_requested()) {
        // The sleep is not cut short by a stop request, so ending this thread can take one poll
        // interval plus the round in progress.
        std::this_thread::sleep_for(std::chrono::duration<double>(options_.timings.stall_poll));
        if (_shutting_down.load()) continue;
        try {
            const double now = mono_now();
            const double tick = _last_ui_tick.load();
            // A stamp of zero means that no tick has come yet, so a slow start is not taken for a
            // stuck UI.
            if (tick > 0.0 && now - tick > UI_LAG_DUMP_SEC && tick != lag_mark) {
                lag_mark = tick;
                const pid_t ui = static_cast<pid_t>(ui_tid_.load());
                if (ui > 0) {
                    if (auto frames = stacks::capture(ui)) {
                        applog()->warn("{}", tr("log_ui_thread_stuck", {{"secs", round1(UI_LAG_DUMP_SEC)},
                                                                        {"stack", stacks::format(*frames, 14)}}));
                        // When the UI stack shows only a wait, the cause may be another thread
                        // that keeps the processor busy, so the other threads are sampled as well.
                        // This holds the watchdog for at least a second.
                        _sample_busy_threads();
                    }
                }
            }
            // The time in now was taken before the sampling above. A pulse that came meanwhile is
            // newer than now, the difference turns negative and no false dump follows.
            const double pulse = _last_pulse_monotonic.load();
            if (pulse > 0.0 && now - pulse > STALL_DUMP_AFTER_SEC && pulse != dump_mark) {
                dump_mark = pulse;
                std::string blocks;
                for (const auto& t : stacks::list_threads()) {
                    // The watchdog's own stack would show only this dump being made.
                    if (t.tid == stacks::current_tid()) continue;
                    auto frames = stacks::capture(t.tid);
                    if (!blocks.empty()) blocks += "\n";
                    blocks += "--- поток " + (t.name.empty() ? std::to_string(t.tid) : t.name) + " ---";
                    // A thread whose stack could not be captured keeps its heading, so the log
                    // still shows that it exists.
                    if (frames) blocks += "\n" + stacks::format(*frames, 12);
                }
                applog()->warn("{}", tr("log_event_loop_stack_dump",
                                        {{"secs", round1(STALL_DUMP_AFTER_SEC)}, {"stacks", blocks}}));
            }
        } catch (...) {
            // A failed round is skipped.
        }
    }
}

// Finds busy threads by repeated snapshots: a thread seen often at the same running line is likely
// spending its time there. The 40 rounds with 25 ms pauses take at least one second, plus the time
// for the captures.
void MeshtasticVeskApp::_sample_busy_threads() {
    constexpr int rounds = 40;
    struct Key {
        std::string thread, file, function;
        long line;
        bool operator<(const Key& o) const {
            // The map needs one consistent order over all four fields; leaving one out would merge
            // different places into one count.
            return std::tie(thread, file, function, line) < std::tie(o.thread, o.file, o.function, o.line);
        }
    };
    std::map<Key, int> counts;
    std::vector<Key> order;
    int pool = 0, timers = 0;
    const pid_t self = stacks::current_tid();
    for (int r = 0; r < rounds; ++r) {
        const auto threads = stacks::list_threads();
        if (r == rounds - 1) {
            pool = 0;
            timers = 0;
        }
        for (const auto& t : threads) {
            if (t.tid == self) continue;
            auto frames = stacks::capture(t.tid, 0.05);
            if (!frames || frames->empty()) continue;
            const auto& top = frames->front();
            // The pool and timer threads are counted in the last round only, so a thread counts
            // once and not 40 times. This stands before the waiting test, so idle threads are
            // included.
            if (r == rounds - 1) {
                if (t.name.rfind("tvesk-exec", 0) == 0) ++pool;
                if (t.name == "tvesk-timers") ++timers;
            }
            if (stacks::is_waiting_frame(top)) continue;
            // Threads that share a name share a key, so one line can be counted more than 40
            // times.
            Key k{t.name.empty() ? std::to_string(t.tid) : t.name, top.file, top.function, top.line};
            if (counts[k]++ == 0) order.push_back(k);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Equal counts keep the order in which they were first seen: counts of 12, 30 and 12 become
    // 30, the first 12, then the second 12.
    std::stable_sort(order.begin(), order.end(), [&](const Key& a, const Key& b) { return counts[a] > counts[b]; });
    std::string top;
    for (std::size_t i = 0; i < order.size() && i < 8; ++i) {
        if (!top.empty()) top += ", ";
        const auto& k = order[i];
        top += k.thread + " " + k.file + ":" + k.function + ":" + std::to_string(k.line) + " x" +
               std::to_string(counts[k]);
    }
    if (top.empty()) top = tr("log_none");
    applog()->warn("{}", tr("log_busy_threads", {{"total", std::to_string(rounds)},
                                                 {"pool", std::to_string(pool)},
                                                 {"timers", std::to_string(timers)},
                                                 {"top", top}}));
}

// ---- radio watchdog -------------------------------------------------------------------------

void MeshtasticVeskApp::_radio_watchdog_tick() {
    if (!config::get(config::ConfigManager::load_config(), config::settings::RADIO_WATCHDOG_ENABLED)) return;
    auto dev = device_mgr();
    if (!dev || dev->is_mock() || !dev->interface() || _startup_connecting) return;
    const auto idle = dev->seconds_since_radio_activity();
    if (!idle || *idle < RADIO_WATCHDOG_TIMEOUT) return;
    const double now = mono_now();
    // The start time doubles as the sign that a rescan is running. While it is set, no second
    // rescan starts: each tick with a silent radio only warns, until the age reaches the limit and
    // the process is restarted.
    if (_radio_watchdog_reconnect_started_monotonic) {
        const double age = now - *_radio_watchdog_reconnect_started_monotonic;
        if (age >= RADIO_WATCHDOG_RECONNECT_STUCK_TIMEOUT) {
            applog()->error("{}", tr("log_radio_watchdog_reconnect_stuck_restart", {{"elapsed", round1(age)}}));
            _force_restart_process();
        } else {
            applog()->warn("{}", tr("log_radio_watchdog_reconnect_still_running", {{"elapsed", round1(age)}}));
        }
        return;
    }
    applog()->warn("{}", tr("log_radio_watchdog_triggered",
                            {{"idle", round1(*idle)}, {"timeout", round1(RADIO_WATCHDOG_TIMEOUT)}}));
    // Set before the rescan is asked for, because the callback clears it. Set afterwards, it could
    // outlive a rescan that finished at once and lead to a needless restart.
    _radio_watchdog_reconnect_started_monotonic = now;
    rescan_device("watchdog", [this](bool found, const std::optional<std::string>& reason) {
        _on_radio_watchdog_reconnect_done(found, reason);
    });
}

void MeshtasticVeskApp::_on_radio_watchdog_reconnect_done(bool found, const std::optional<std::string>& reason) {
    // Cleared on success and failure alike. After a failure, a radio that is still silent gets a
    // new rescan on a later tick.
    _radio_watchdog_reconnect_started_monotonic.reset();
    if (found) {
        // The rescan has started the services again already.
        auto dev = device_mgr();
        applog()->info("{}", tr("log_radio_watchdog_reconnect_ok",
                                {{"role", dev ? dev->role() : ""}, {"node_id", dev ? dev->node_id() : ""}}));
    } else {
        applog()->warn("{}", tr("log_radio_watchdog_reconnect_failed",
                                {{"reason", reason && !reason->empty() ? *reason : std::string("-")}}));
    }
    if (auto* list = ui_.current_area_list()) list->update_footer();
}

// ---- network-service watchdog ---------------------------------------------------------------

void MeshtasticVeskApp::_net_watchdog_tick() {
    if (!net_ || _startup_connecting) return;
    const auto intent = net_->current_intent();
    // Without a current intent the service has nothing to do, and a long time without progress is
    // no sign of a hang.
    if (!intent) return;
    // A board resting at its duty cycle holds the intent's sends back by design: each send
    // waits for the rest at most its own time-out. The rest is progress, never a hang.
    if (air_carrier::radio_resting_until()) {
        // This restarts the progress clock, so the whole time-out is available again once the
        // board's rest is over.
        net_->note_progress();
        return;
    }
    const double stuck = net_->seconds_since_progress();
    if (stuck <= options_.timings.mail_poll_stuck_timeout) return;
    applog()->error(
        "{}", tr("log_net_service_stuck_restart", {{"intent", *intent}, {"elapsed", ordered_json(stuck).dump()}}));
    _force_restart_process();
}

// ---- deployment -------------------------------------------------------------------------------

void MeshtasticVeskApp::_tell_relay_problem() {
    if (_relay_problem_told) return;
    std::optional<std::string> problem;
    try {
        problem = frame_forge::RELAY_PROBLEM();
    } catch (const std::exception&) {
        return;  // the deployment file as a whole is unusable: the device link names it
    }
    if (!problem) return;
    // Set only once a problem was found. A call that finds none, or that fails to read the
    // deployment, leaves the question open for the next call.
    _relay_problem_told = true;
    const std::string text = tr("notify_relay_off", {{"problem", *problem}});
    applog()->warn("{}", text);
    ui_.notify(text, "tk-vesk", Severity::Warning, 30.0);
}

}  // namespace vesk::shell
